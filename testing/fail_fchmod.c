/* A library that tests preload into druxchop: fchmod refuses every mode with a set-id or
   sticky bit, as a file system or a security module can refuse them to a process. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

static int (*real_fchmod)(int, mode_t);

/* Looked up once, as the library is loaded: before the program runs and starts threads,
   which then only read it (looked up at a first call, it would be written by every
   thread that makes one at once). */
__attribute__((constructor)) static void find_real_calls(void) {
  real_fchmod = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
}

int fchmod(int fd, mode_t mode) {
  if (mode & 07000) {
    errno = EPERM;
    return -1;
  }
  return real_fchmod(fd, mode);
}
