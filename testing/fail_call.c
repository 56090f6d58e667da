/* A library that tests preload into druxchop: one call fails with EIO, as a network or
   FUSE file system can make it fail, chosen by DRUX_FAIL_CALL:
     fchown    every fchown;
     unlinkat  every removal of a temporary (a name that holds " temporary ");
     fstat     each fstat of the file at the absolute path DRUX_FAIL_PATH but the first;
     ioctl     every read of a file's inode flags;
     flistxattr  every listing of a file's extended attributes;
   or, with DRUX_FAIL_CALL=copy_file_range, the first copy in the kernel fails with ENOSPC,
   as a file system that shares the blocks of a copy may once find no room for its records;
   or, with DRUX_FAIL_CALL=write, every write to a descriptor above standard error stores
   nothing and answers 0, as no file system should. Nothing else changes. */
#undef _FILE_OFFSET_BITS /* the names are defined here as themselves */
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

typedef int (*stat_call)(int, void *);
static int (*real_fchown)(int, uid_t, gid_t);
static int (*real_unlinkat)(int, const char *, int);
static stat_call real_fstat, real_fstat64, real_fstat64_time64;
static int (*real_ioctl)(int, unsigned long, void *),
    (*real_ioctl_time64)(int, unsigned long, void *);
static ssize_t (*real_flistxattr)(int, char *, size_t);
static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_copy_file_range)(int, off64_t *, int, off64_t *, size_t, unsigned);
static const char *failing = "";
static const char *failing_path = "";

/* Looked up once, as the library is loaded: before the program runs and starts threads,
   which then only read what is found here. */
__attribute__((constructor)) static void find_real_calls(void) {
  real_fchown = (int (*)(int, uid_t, gid_t))dlsym(RTLD_NEXT, "fchown");
  real_unlinkat = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
  real_fstat = (stat_call)dlsym(RTLD_NEXT, "fstat");
  real_fstat64 = (stat_call)dlsym(RTLD_NEXT, "fstat64");
  /* Only a 32-bit C library has it. */
  real_fstat64_time64 = (stat_call)dlsym(RTLD_NEXT, "__fstat64_time64");
  real_ioctl = (int (*)(int, unsigned long, void *))dlsym(RTLD_NEXT, "ioctl");
  real_ioctl_time64 = (int (*)(int, unsigned long, void *))dlsym(RTLD_NEXT, "__ioctl_time64");
  real_flistxattr = (ssize_t(*)(int, char *, size_t))dlsym(RTLD_NEXT, "flistxattr");
  real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  real_copy_file_range = (ssize_t(*)(int, off64_t *, int, off64_t *, size_t, unsigned))dlsym(
      RTLD_NEXT, "copy_file_range");
  const char *call = getenv("DRUX_FAIL_CALL"), *path = getenv("DRUX_FAIL_PATH");
  if (call) failing = call;
  if (path) failing_path = path;
}

int fchown(int fd, uid_t owner, gid_t group) {
  if (strcmp(failing, "fchown") == 0) {
    errno = EIO;
    return -1;
  }
  return real_fchown(fd, owner, group);
}

int unlinkat(int dir, const char *name, int flags) {
  if (strcmp(failing, "unlinkat") == 0 && strstr(name, " temporary ")) {
    errno = EIO;
    return -1;
  }
  return real_unlinkat(dir, name, flags);
}

/* Whether this fstat of fd is one to fail: fd is open on the failing path, looked at
   before. */
static int fails(int fd) {
  static atomic_int looked;
  if (strcmp(failing, "fstat") != 0) return 0;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return 0;
  target[length] = '\0';
  return strcmp(target, failing_path) == 0 && atomic_fetch_add(&looked, 1) > 0;
}

static int fstat_through(stat_call real, int fd, void *st) {
  if (!fails(fd)) return real ? real(fd, st) : -1;
  errno = EIO;
  return -1;
}

int fstat(int fd, struct stat *st) {
  return fstat_through(real_fstat, fd, st);
}

int fstat64(int fd, struct stat64 *st) {
  return fstat_through(real_fstat64, fd, st);
}

/* A 32-bit program built with 64-bit times calls this name instead. */
int __fstat64_time64(int fd, void *st) {
  return fstat_through(real_fstat64_time64, fd, st);
}

static int ioctl_through(int (*real)(int, unsigned long, void *), int fd, unsigned long request,
                         void *argument) {
  if (strcmp(failing, "ioctl") == 0 && request == FS_IOC_GETFLAGS) {
    errno = EIO;
    return -1;
  }
  return real ? real(fd, request, argument) : -1;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list rest;
  va_start(rest, request);
  void *argument = va_arg(rest, void *);
  va_end(rest);
  return ioctl_through(real_ioctl, fd, request, argument);
}

/* A 32-bit program built with 64-bit times calls this name instead. */
int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list rest;
  va_start(rest, request);
  void *argument = va_arg(rest, void *);
  va_end(rest);
  return ioctl_through(real_ioctl_time64, fd, request, argument);
}

ssize_t flistxattr(int fd, char *list, size_t size) {
  if (strcmp(failing, "flistxattr") == 0) {
    errno = EIO;
    return -1;
  }
  return real_flistxattr(fd, list, size);
}

ssize_t write(int fd, const void *bytes, size_t count) {
  if (strcmp(failing, "write") == 0 && fd > 2) return 0;
  return real_write(fd, bytes, count);
}

ssize_t copy_file_range(int in, off64_t *in_offset, int out, off64_t *out_offset, size_t count,
                        unsigned flags) {
  static atomic_int copies;
  if (strcmp(failing, "copy_file_range") == 0 && atomic_fetch_add(&copies, 1) == 0) {
    errno = ENOSPC;
    return -1;
  }
  return real_copy_file_range(in, in_offset, out, out_offset, count, flags);
}
