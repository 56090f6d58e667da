/* A library that tests preload into druxchop: the first time the checks look at the path
   in DRUX_MOVE_ON_LOOK, the file at DRUX_MOVE_FROM is first renamed there and a new file
   made in its place, as another run's renames can do between two looks: the file that was
   seen under one name is then seen again under the other. DRUX_MOVE_FROM.moved tells that
   it was done. */
#undef _FILE_OFFSET_BITS /* the names are defined here as themselves */
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int (*real_lstat)(const char *, struct stat *);
static int (*real_lstat64)(const char *, struct stat64 *);
static int (*real_lstat64_time64)(const char *, void *);

/* Looked up once, as the library is loaded: before the program runs and starts the
   checks' threads, which then only read them (looked up at a first call, each would be
   written by every thread that makes one at once). */
__attribute__((constructor)) static void find_real_calls(void) {
  real_lstat = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "lstat");
  real_lstat64 = (int (*)(const char *, struct stat64 *))dlsym(RTLD_NEXT, "lstat64");
  /* Only a 32-bit C library has it. */
  real_lstat64_time64 = (int (*)(const char *, void *))dlsym(RTLD_NEXT, "__lstat64_time64");
}

static void move_once(const char *path) {
  /* Several of the checks' threads look at once: one alone moves. */
  static atomic_int moved;
  const char *on = getenv("DRUX_MOVE_ON_LOOK");
  const char *from = getenv("DRUX_MOVE_FROM");
  if (!on || !from || strcmp(path, on) != 0 || atomic_exchange(&moved, 1)) return;
  if (rename(from, on) != 0) _exit(98);
  int fd = open(from, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0 || write(fd, "new\n", 4) != 4) _exit(98);
  close(fd);
  /* The test's proof that the move was made. */
  char mark[4096];
  snprintf(mark, sizeof mark, "%s.moved", from);
  fd = open(mark, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) close(fd);
}

int lstat(const char *path, struct stat *st) {
  move_once(path);
  return real_lstat(path, st);
}

int lstat64(const char *path, struct stat64 *st) {
  move_once(path);
  return real_lstat64(path, st);
}

/* A 32-bit program built with 64-bit times calls this name instead. */
int __lstat64_time64(const char *path, void *st) {
  move_once(path);
  return real_lstat64_time64 ? real_lstat64_time64(path, st) : -1;
}
