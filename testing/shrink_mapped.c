/* A library that tests preload into druxchop: the file on standard input is cut to
   nothing as soon as it is mapped, as another process can truncate a listing while it is
   read; the pages of the map are gone then, and their first touch raises SIGBUS. */
#undef _FILE_OFFSET_BITS /* both names are defined here, each as itself */
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

static void *(*real_mmap64)(void *, size_t, int, int, int, off64_t);

/* Looked up once, as the library is loaded: before the program runs and starts threads,
   which then only read it (looked up at a first call, it would be written by every
   thread that makes one at once). */
__attribute__((constructor)) static void find_real_calls(void) {
  real_mmap64 = (void *(*)(void *, size_t, int, int, int, off64_t))dlsym(RTLD_NEXT, "mmap64");
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset) {
  void *map = real_mmap64(address, length, protection, flags, fd, offset);
  if (map != MAP_FAILED && fd == 0) {
    int writable = open("/proc/self/fd/0", O_WRONLY);
    if (writable >= 0) {
      if (ftruncate(writable, 0) != 0) _exit(99);
      close(writable);
    }
  }
  return map;
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  return mmap64(address, length, protection, flags, fd, offset);
}
