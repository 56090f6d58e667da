// What both tools do alike: one way out of the run, failing with a message, allocating.
#include "common/tool_support.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

int standard_output_lost;  // a write to standard output failed, and was reported

}  // namespace

int tool_standard_output_ok(void) {
  // The plan, the echo and the usage go to standard output; a user who asked for them
  // must learn that they were lost, and a run that lost them has not fully succeeded.
  if (!standard_output_lost && (fflush(stdout) != 0 || ferror(stdout))) {
    standard_output_lost = 1;
    fprintf(stderr, "error writing standard output\n");
  }
  return !standard_output_lost;
}

void tool_exit(int status) {
  int ok = tool_standard_output_ok();
  // Some file systems report a failed write only when the file is closed.
  if (ok && fclose(stdout) != 0) {
    standard_output_lost = 1;
    fprintf(stderr, "error writing standard output\n");
    ok = 0;
  }
  if (!ok && status == 0) status = 1;
  exit(status);
}

void tool_fail(const char *format, ...) {
  // What was printed comes before the message, also when both streams go to one file.
  fflush(stdout);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  tool_exit(1);
}

void *tool_alloc(size_t size, const char *out_of_memory) {
  void *block = malloc(size);
  if (!block) tool_fail("%s", out_of_memory);
  return block;
}
