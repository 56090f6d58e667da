// What both tools do alike: one way out of the run, failing with a message, allocating.
#ifndef COMMON_TOOL_SUPPORT_H_
#define COMMON_TOOL_SUPPORT_H_

#include <stddef.h>

// Flushes standard output and answers whether all that was written to it arrived; the
// first time it did not, says so on standard error ("error writing standard output").
int tool_standard_output_ok(void);
// Ends the run with status after tool_standard_output_ok: standard output that was lost
// turns a status of 0 into 1. Every end of either tool, error or normal, comes here.
[[noreturn]] void tool_exit(int status);
// Prints a message on standard error and ends the run with status 1.
[[noreturn]] void tool_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// malloc that ends the run with out_of_memory (a whole line) when no memory is to be had.
void *tool_alloc(size_t size, const char *out_of_memory);

#endif  // COMMON_TOOL_SUPPORT_H_
