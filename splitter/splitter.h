// druxchop: run settings, the unit table and the steps of a split.
#ifndef SPLITTER_SPLITTER_H_
#define SPLITTER_SPLITTER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include "common/tool_support.h"
#include "hostsvc/hostsvc.h"
#include "wholefile/whole_file.h"

// ---- Run settings, filled from the command line.

extern int want_source_ref;      // -r given: head each unit file with a Source_Reference line
extern int want_script;          // -s given: write the compilation script
extern int want_overwrite;       // -w given: replace unit files that exist
extern int want_writers;         // -j N: the units are written by N threads; 0: as many as pay
extern const char *source_name;  // the source file, as the first operand spells it
extern char *target_dir;         // copy of the second operand, or null
extern char *script_name;        // the compilation script's name under -s, or null
extern int error_count;          // failures counted on the way; the exit status at the end
// The looks before writing (the names, the units' first bytes) are spread over as many
// threads as -j says, else one for each this many rows, up to the processors.
const int kRowsForParallelLooks = 256;

// ---- The unit table.

enum { LISTING_NAME_MAX = 10000 };

// Columns by row: rows 1 .. next_row - 1 hold units, row next_row the sentinel. The
// columns grow with the listing (grow_unit_table); row 0 is never used.
struct unit_columns {
  int32_t *offset;        // byte offset of the unit in the source
  int32_t *first_line;    // source line on which the unit begins
  char **output_path;     // file that receives the unit
  int64_t *listing_line;  // line of the listing, from 1, on which the unit's entry begins
  char *absent;           // 1 when the checks found nothing at all at the path: made new
  int rows;               // rows that each column has room for
};
extern unit_columns unit_table;
extern int next_row;  // first row not yet filled: the number of units plus one

// Gives every column room for row and the sentinel after it, new rows cleared; ends the
// run with "out of memory" when the table cannot grow.
void grow_unit_table(int row);
// Frees the columns and the paths that they hold, and empties the table.
void free_unit_table(void);

// ---- Reading and scanning the unit listing.

// What is wrong with a listing; listing_ok when nothing is.
enum listing_fault_kind {
  listing_ok,
  listing_no_offset,         // " line" with no "offset" after it
  listing_no_file_name,      // "offset" with no "file name" after it
  listing_no_line_number,    // no decimal number after " line" and the character after it
  listing_no_offset_number,  // no decimal number right after "offset"
  listing_number_too_large,  // a number outside the signed 32-bit range
  listing_negative_line,     // a line number below 0
  listing_negative_offset,   // an offset below 0
  listing_offset_decreases,  // an offset smaller than the one before it
  listing_no_name,           // "file name" with no name after it
  listing_name_too_long,     // a listed name of LISTING_NAME_MAX bytes or more
};

struct listing_fault {
  listing_fault_kind kind;
  int64_t line;  // line of the listing, from 1, on which the fault stands
};

// Reads all of standard input into a NUL-terminated heap buffer; null when the read
// fails. *length receives the number of bytes read.
char *read_unit_listing(size_t *length);
// The listing as the scan sees it: standard input mapped from its position on, where it is
// a regular file that can be, else read into a heap buffer (text is then NUL-terminated).
struct listing_text {
  char *text;
  size_t length;
  void *map;  // the mapping, or null for a heap buffer
  size_t map_length;
};
// Takes all of standard input; 0 when the read fails.
int take_unit_listing(listing_text *listing);
void free_unit_listing(listing_text *listing);
// Scans the listing into the table as scan_unit_listing does, *has_text set where it holds
// text but no entry; 0 when a mapped listing shrank under the scan, a read that failed.
int scan_taken_listing(const listing_text *listing, const char *dir, listing_fault *fault,
                       int *has_text);
// Fills unit_table from the listing text, each output path joined to dir (null for none).
// Stops at the first fault and answers it, printing nothing; the rows before it stay
// filled.
listing_fault scan_unit_listing(const char *text, size_t length, const char *dir);
// Whether the listing holds anything but white space: text without a single entry is no
// listing (a file given in its place), where an empty one lists no unit.
int listing_has_text(const char *text, size_t length);
// The line that tells the user what a listing fault is, without its newline.
const char *listing_fault_text(listing_fault_kind kind);
// dir (null for none) joined to the name_length bytes of a listed name with one '/'; a
// new heap string.
char *make_output_path(const char *dir, const char *name, size_t name_length);

// ---- Writing the unit files.

// Without -w: names every unit file that exists and ends the run if there is any.
void check_existing_outputs(void);
// Ends the run when a unit file would be the source, when two units name one file, or
// when the script would replace either: files are told apart by identity, not spelling.
void check_output_aliases(void);
// For the tests: where set, the checks' sets of rows take each key's hash through it, so
// that one answering a constant makes every key meet every other, as hashes that collide
// would, and what tells keys apart beyond their hashes is tried.
extern uint64_t (*checks_test_hash)(uint64_t hash);
// Frees what the two checks learned of the rows' files (the table's absent column stays).
void forget_output_identities(void);
// Copies each unit of the source into its file; counts failures in error_count.
void write_unit_files(void);
// Moves the count bytes at offset of the source into out: in the kernel where that
// measures faster in this run, else through buffer. Answers 0 when the source gave fewer;
// *write_ok turns 0 when a write fails.
int copy_unit_bytes(int source, int out, char *buffer, int64_t buffer_size, int64_t offset,
                    int64_t count, int *write_ok);
// Forgets what the copies of an earlier run measured.
void reset_unit_copy(void);
// Takes the kernel's copy for every later unit, where the kernel copies between these
// files; 1 when that changed the way. A file system that shares the blocks of a copy
// (reflink) needs no room for it, where the buffer's writes need all of it.
int prefer_kernel_copy(void);
// Writes all count bytes to fd, again after a short write; 0 when a write fails.
int write_all(int fd, const char *bytes, size_t count);
// Reads up to n bytes at offset of fd into buffer; answers how many it stored.
int64_t read_unit_bytes(int fd, char *buffer, int64_t offset, int64_t n);
// Writes the Source_Reference line for first_line and name to fd; 0 when a write fails.
int write_source_reference(int fd, int32_t first_line, const char *name);

// ---- Output files, each whole or not at all (wholefile/whole_file.h).

// What no output file may replace: the source, and once a file of the step may replace
// one, each file that the step wrote.
extern whole_guard output_guard;
// Starts the step that writes the output files: the guard holds nothing yet, and records
// each file put in place where may_replace is 1 (a file of the step may replace one). The
// signals that end the run are caught from the first file opened until end_output_step,
// which lets the component go.
void begin_output_step(int may_replace);
void end_output_step(void);
// Holds the identity of the source open on source_fd, which no output file may replace.
void hold_source_identity(int source_fd);

// ---- The compilation script.

// Writes the script script_name that compiles the split units and announces it.
void write_compile_script(void);
// The script's name: the last component of source with its extension replaced by sh; a
// heap string the caller may free.
char *make_script_name(const char *source);
// 1 when no unit's path equals path with its last character replaced by 'b'. The first
// call after the table was filled sorts its paths; forget_script_index lets them go.
int lacks_listed_body(const char *path);
void forget_script_index(void);
// path written so that the shell reads it as one word that is no option; a heap string.
char *shell_form(const char *path);

// ---- The run.

// Frees the table's paths and the target directory, and clears the settings and the
// table, as at process start.
void reset_splitter(void);
// The splitter's words when no memory is to be had, and the allocation that ends the
// run with them.
const char kSplitterOutOfMemory[] = "out of memory\n";
[[noreturn]] inline void splitter_out_of_memory(void) {
  tool_fail("%s", kSplitterOutOfMemory);
}
inline void *splitter_alloc(size_t size) {
  return tool_alloc(size, kSplitterOutOfMemory);
}
// A heap copy of text, from splitter_alloc.
inline char *splitter_copy(const char *text) {
  size_t size = strlen(text) + 1;
  return static_cast<char *>(memcpy(splitter_alloc(size), text, size));
}
// The whole run of druxchop; never returns.
[[noreturn]] void run_splitter(int argc, char **argv);

#endif  // SPLITTER_SPLITTER_H_
