// druxbindlink: option state, the link argument list and the steps of a bind and link.
#ifndef BINDLINK_BINDLINK_H_
#define BINDLINK_BINDLINK_H_

#include <stdio.h>

#include "common/tool_support.h"

// ---- Option state, set by the command-line scan.

enum { BINDER_INCLUDE_MAX = 512 };

extern char *binder_path;  // the binder to run; null until located
extern char *linker_path;  // the compiler driver that compiles and links
extern const char *binder_include_list[BINDER_INCLUDE_MAX];  // "-I" options, in order
extern int binder_include_last;    // last used slot of binder_include_list, -1 when empty
extern int verbose_flag;           // "-v": echo each command before it runs
extern int output_named_flag;      // "-o": the user names the executable
extern int debug_flag;             // "-g": compile with -g and keep the intermediate files
extern const char *prefix_option;  // the last "-B" option, for the compile step
extern int link_only_flag;         // "-linkonly": the binder is neither located nor run

// What stopped the scan; scan_ok when nothing did.
enum scan_fault_kind {
  scan_ok,
  scan_too_many_includes,
  scan_binder_value_missing,
  scan_linker_value_missing,
  scan_binder_not_found,
  scan_linker_not_found,
};

// Clears the option state and the link arguments, as at process start.
void reset_driver(void);
// The scan itself: sets the option state and removes the tool options from argv. On a
// fault it stops and answers it, with *culprit the value that could not be located.
scan_fault_kind scan_driver_options_or_fault(int *argc, char **argv, const char **culprit);
// The scan as the driver runs it: a fault is reported and ends the process.
void scan_driver_options(int *argc, char **argv);

// ---- The link argument list: one growable argument vector that borrows its strings.

extern const char **link_args_items;  // the elements; null until the first append
extern int link_args_last;            // index of the last element, -1 while empty
extern int link_args_capacity;        // slots in link_args_items, -1 while there are none

void link_args_append(const char *element);
// Frees the element array (not the elements, which are borrowed) and empties the list.
void reset_link_args(void);

// What went wrong reading the binder's object list.
enum object_list_fault {
  object_list_ok,
  object_list_no_begin,  // end of file or a read error before the begin marker
  object_list_no_end,    // end of file or a read error before the end marker
  object_list_nul_byte,  // a list line holds a NUL byte, which no argument can carry
};

// Appends every list line of the binder output read from in to link_args.
object_list_fault append_binder_object_list(FILE *in);
// Appends the object list of the binder output open on fd, which it closes; a fault ends
// the process.
void read_binder_object_list(int fd);

// ---- The run.

// Names the run's files after the ALI argument ali: the binder's output, its object, the
// response file and, unless "-o" names it, the executable.
void name_run_files(const char *ali);
// The names that name_run_files gave; null before it.
const char *run_binder_output(void);
const char *run_response_file(void);
// Frees the run's derived names and clears them, and lets the binder output go.
void reset_pipeline(void);
// Clears everything of a run (reset_driver, then reset_pipeline), as at process start.
void reset_bindlink(void);
// Answers whether arg is the ALI argument: longer than ".ali" and ending in it.
int is_ali_argument(const char *arg);
// The ALI argument's base name without ".ali"; a new heap string.
char *ali_unit_name(const char *arg);
// The driver's words when no memory is to be had, and the allocation that ends the run
// with them.
const char kDriverOutOfMemory[] = "Out of memory\n";
[[noreturn]] inline void driver_out_of_memory(void) {
  tool_fail("%s", kDriverOutOfMemory);
}
inline void *driver_alloc(size_t size) {
  return tool_alloc(size, kDriverOutOfMemory);
}
// host_find_program, except that a search without memory for its result ends the run
// instead of reading as "not found".
char *locate_tool(const char *name, const char *path_list);
// The whole run of druxbindlink; never returns.
[[noreturn]] void run_bindlink(int argc, char **argv);

#endif  // BINDLINK_BINDLINK_H_
