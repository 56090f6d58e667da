/* A library that tests preload into druxchop: fchmod refuses every mode with a set-id or
   sticky bit, as a file system or a security module can refuse them to a process. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

int fchmod(int fd, mode_t mode) {
  static int (*real)(int, mode_t);
  if (!real) real = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
  if (mode & 07000) {
    errno = EPERM;
    return -1;
  }
  return real(fd, mode);
}
