/* A library that tests preload into druxchop and druxbindlink: each large write into a
   file (the kernel's copy, a write or an fwrite of 64 KiB or more) rests for a fifth of a
   second once its bytes are there, so that a test finds several units in flight at once,
   each holding bytes, or a file half written, however loaded the machine; for
   DRUX_SLOW_COPY_SECONDS seconds instead where that is set, for a test that holds every
   copy until its signal comes. The programs that the tool runs (the binder, the compiler)
   go at their own pace: the library takes itself out of the environment that they
   inherit (in the tool only: a wrapper such as valgrind, which it is loaded into first,
   must hand it on to the tool). */
#undef _FILE_OFFSET_BITS /* the names are defined here as themselves */
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/types.h>
#include <unistd.h>

static const size_t kLarge = 64 * 1024;
static struct timespec rest = {0, 200000000};

static ssize_t (*real_copy_file_range)(int, loff_t *, int, loff_t *, size_t, unsigned int);
static ssize_t (*real_write)(int, const void *, size_t);
static size_t (*real_fwrite)(const void *, size_t, size_t, FILE *);

/* Looked up once, as the library is loaded: before the program runs and starts its
   writers, which then only read them (looked up at a first call, each would be written by
   every writer that makes one at once). */
__attribute__((constructor)) static void find_real_calls(void) {
  real_copy_file_range = (ssize_t(*)(int, loff_t *, int, loff_t *, size_t, unsigned int))dlsym(
      RTLD_NEXT, "copy_file_range");
  real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  real_fwrite = (size_t(*)(const void *, size_t, size_t, FILE *))dlsym(RTLD_NEXT, "fwrite");
  const char *seconds = getenv("DRUX_SLOW_COPY_SECONDS");
  if (seconds) {
    rest.tv_sec = atoi(seconds);
    rest.tv_nsec = 0;
  }
  if (strncmp(program_invocation_short_name, "drux", 4) == 0) unsetenv("LD_PRELOAD");
}

ssize_t copy_file_range(int in, loff_t *in_offset, int out, loff_t *out_offset, size_t count,
                        unsigned int flags) {
  ssize_t copied = real_copy_file_range(in, in_offset, out, out_offset, count, flags);
  if (copied > 0 && count >= kLarge) nanosleep(&rest, NULL);
  return copied;
}

ssize_t write(int fd, const void *bytes, size_t count) {
  ssize_t written = real_write(fd, bytes, count);
  if (written > 0 && count >= kLarge) nanosleep(&rest, NULL);
  return written;
}

/* The C library's streams write through an inner call that no preload reaches: a large
   fwrite is the one that writes its bytes at once, past the stream's buffer. */
size_t fwrite(const void *bytes, size_t size, size_t count, FILE *stream) {
  size_t written = real_fwrite(bytes, size, count, stream);
  if (written > 0 && size * count >= kLarge) nanosleep(&rest, NULL);
  return written;
}
