/* A library that tests preload into druxchop: each read at an offset (pread, or the
   kernel's copy from an offset) that covers the byte at DRUX_FAIL_READ_AT fails with EIO,
   as a failing disk or a network file system can make one read fail. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

static ssize_t (*real_pread64)(int, void *, size_t, off64_t);
static ssize_t (*real_copy_file_range)(int, loff_t *, int, loff_t *, size_t, unsigned int);

/* Looked up once, as the library is loaded: before the program runs and starts its
   writers, which then only read them (looked up at a first call, each would be written by
   every writer that makes one at once). */
__attribute__((constructor)) static void find_real_calls(void) {
  real_pread64 = (ssize_t(*)(int, void *, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
  real_copy_file_range = (ssize_t(*)(int, loff_t *, int, loff_t *, size_t, unsigned int))dlsym(
      RTLD_NEXT, "copy_file_range");
}

static int covers(long long offset, size_t count) {
  const char *at = getenv("DRUX_FAIL_READ_AT");
  long long bad = at ? atoll(at) : -1;
  return bad >= offset && bad < offset + (long long)count;
}

ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset) {
  if (covers(offset, count)) {
    errno = EIO;
    return -1;
  }
  return real_pread64(fd, buffer, count, offset);
}

ssize_t copy_file_range(int in, loff_t *in_offset, int out, loff_t *out_offset, size_t count,
                        unsigned int flags) {
  if (in_offset && covers(*in_offset, count)) {
    errno = EIO;
    return -1;
  }
  return real_copy_file_range(in, in_offset, out, out_offset, count, flags);
}
