/* A library that tests preload into a program: fdopen fails as it does when the memory
   for the stream runs out. */
#include <errno.h>
#include <stdio.h>

FILE *fdopen(int fd, const char *mode) {
  (void)fd;
  (void)mode;
  errno = ENOMEM;
  return NULL;
}
