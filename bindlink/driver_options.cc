// druxbindlink's command-line scan: option state, include options, tools named there.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bindlink.h"
#include "hostsvc/hostsvc.h"

char *binder_path;
char *linker_path;
const char *binder_include_list[BINDER_INCLUDE_MAX];
int binder_include_last = -1;
int verbose_flag;
int output_named_flag;
int debug_flag;
const char *prefix_option;
int link_only_flag;

namespace {

// Takes count elements out of argv at index, moving the rest (its null included) down.
void remove_arguments(int *argc, char **argv, int index, int count) {
  memmove(&argv[index], &argv[index + count], (*argc - index - count + 1) * sizeof *argv);
  *argc -= count;
}

// The options that every argument is tested for, which stay in the list: -I and -B by
// their first two characters, -v, -o and -g whole.
scan_fault_kind note_passed_option(const char *arg) {
  if (strncmp(arg, "-I", 2) == 0) {
    if (binder_include_last + 1 >= BINDER_INCLUDE_MAX) return scan_too_many_includes;
    binder_include_list[++binder_include_last] = arg;
  }
  if (strncmp(arg, "-B", 2) == 0) prefix_option = arg;
  if (strcmp(arg, "-v") == 0) verbose_flag = 1;
  if (strcmp(arg, "-o") == 0) output_named_flag = 1;
  if (strcmp(arg, "-g") == 0) debug_flag = 1;
  return scan_ok;
}

}  // namespace

scan_fault_kind scan_driver_options_or_fault(int *argc, char **argv, const char **culprit) {
  int index = 1;
  while (index < *argc) {
    const char *arg = argv[index];
    scan_fault_kind fault = note_passed_option(arg);
    if (fault != scan_ok) return fault;
    int names_binder = strcmp(arg, "-druxbind") == 0;
    if (names_binder || strcmp(arg, "-druxlink") == 0) {
      if (index + 1 >= *argc)
        return names_binder ? scan_binder_value_missing : scan_linker_value_missing;
      char *found = locate_tool(argv[index + 1], ".");
      if (!found) {
        *culprit = argv[index + 1];
        return names_binder ? scan_binder_not_found : scan_linker_not_found;
      }
      char *&tool = names_binder ? binder_path : linker_path;
      free(tool);  // a tool named twice: the later name is the one used
      tool = found;
      remove_arguments(argc, argv, index, 2);
    } else if (strcmp(arg, "-linkonly") == 0) {
      link_only_flag = 1;
      remove_arguments(argc, argv, index, 1);
    } else {
      index++;
    }
  }
  return scan_ok;
}

void scan_driver_options(int *argc, char **argv) {
  const char *culprit = "";
  switch (scan_driver_options_or_fault(argc, argv, &culprit)) {
    case scan_ok:
      return;
    case scan_too_many_includes:
      fprintf(stderr, "Too many arguments to druxbind\n");
      tool_exit(-1);  // the binder's own limit, which its callers know as status 255
    case scan_binder_value_missing:
      tool_fail("Missing argument for -druxbind\n");
    case scan_linker_value_missing:
      tool_fail("Missing argument for -druxlink\n");
    case scan_binder_not_found:
      tool_fail("Could not locate binder: %s\n", culprit);
    case scan_linker_not_found:
      tool_fail("Could not locate linker: %s\n", culprit);
  }
  tool_exit(1);
}

char *locate_tool(const char *name, const char *path_list) {
  errno = 0;
  char *found = host_find_program(name, path_list);
  if (!found && errno == ENOMEM) driver_out_of_memory();
  return found;
}

void reset_driver(void) {
  free(binder_path);
  free(linker_path);
  binder_path = linker_path = NULL;
  memset(binder_include_list, 0, sizeof binder_include_list);
  binder_include_last = -1;
  verbose_flag = output_named_flag = debug_flag = link_only_flag = 0;
  prefix_option = NULL;
  reset_link_args();
}
