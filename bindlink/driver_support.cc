// druxbindlink's ways out of the run, and allocation that ends the run when memory is gone.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "bindlink.h"

void driver_exit(int status) {
  // The echo and the usage go to standard output; a user who asked for them must learn
  // that they were lost, and a run that lost them has not fully succeeded.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "error writing standard output\n");
    if (status == 0) status = 1;
  }
  exit(status);
}

void driver_fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  driver_exit(1);
}

void driver_out_of_memory(void) {
  driver_fail("Out of memory\n");
}

void *driver_alloc(size_t size) {
  void *block = malloc(size);
  if (!block) driver_out_of_memory();
  return block;
}
