// Inside the whole-file component: the directories held for a run, the most recently used
// first, and what is known of each. A run writes into few of them; one that files are open
// in is never let go.
#include "wholefile/held_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <new>

#include "wholefile/descriptors.h"
#include "wholefile/locking.h"

namespace {
// The list and every learned field of its directories are touched under this lock, never
// across a file change, so that a signal's handler never waits for it.
whole_mutex held_lock;
}  // namespace

struct held_dir {
  // Fixed while held.
  char *path;      // the directory part of the paths that lead here, as spelled
  size_t length;   // of path
  int fd;          // read-only where the directory may be read, else O_PATH
  int no_removal;  // append-only (or immutable): a temporary made here could never go
  long name_max;   // the longest name the file system takes
  // Learned by the files made here, under held_lock.
  int unnamed GUARDED_BY(held_lock);     // files without a name: 1 they can be had, 0 not, -1
  int made_known GUARDED_BY(held_lock);  // made describes what a file made here gets
  made_file made GUARDED_BY(held_lock);
  int users GUARDED_BY(held_lock);   // files open in it now
  int cached GUARDED_BY(held_lock);  // 1 while it is among the held directories
  std::atomic<int> generations;      // files here have a generation: 1, 0, or -1 unknown
};

namespace {

const int kHeldDirs = 8;
held_dir *held[kHeldDirs] GUARDED_BY(held_lock);
int held_count GUARDED_BY(held_lock);

void let_go(held_dir *dir) {
  if (dir->fd >= 0) close(dir->fd);
  free(dir->path);
  delete dir;
}

// Opens the directory at path (a NUL-terminated copy of length bytes, which dir then owns)
// and learns what files made in it depend on; null with errno when it cannot be opened.
held_dir *hold(char *path, size_t length) {
  held_dir *dir = new (std::nothrow) held_dir{path, length, -1, 0, NAME_MAX, -1, 0, {}, 0, 1, {-1}};
  if (!dir) {
    free(path);
    errno = ENOMEM;
    return NULL;
  }
  dir->fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir->fd < 0 && errno == EACCES) dir->fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir->fd < 0) {
    int error = errno;
    let_go(dir);
    errno = error;
    return NULL;
  }
  int flags = 0;
  if (ioctl(dir->fd, FS_IOC_GETFLAGS, &flags) == 0)
    dir->no_removal = (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  struct statfs fs;
  if (fstatfs(dir->fd, &fs) == 0 && fs.f_namelen > 0) dir->name_max = fs.f_namelen;
  return dir;
}

}  // namespace

held_dir *use_directory(const char *spelled, size_t length) {
  whole_lock now(held_lock);
  int i = 0;
  while (i < held_count && (held[i]->length != length || memcmp(held[i]->path, spelled, length)))
    i++;
  held_dir *dir = i < held_count ? held[i] : NULL;
  if (!dir) {
    char *path = static_cast<char *>(malloc(length + 1));
    if (!path) {
      errno = ENOMEM;
      return NULL;
    }
    memcpy(path, spelled, length);
    path[length] = '\0';
    if (!(dir = hold(path, length))) return NULL;
    // As many as the descriptors that the writers leave spare allow, one at least.
    int most = spare_descriptors() / 4;
    most = most < 1 ? 1 : most > kHeldDirs ? kHeldDirs : most;
    if (held_count >= most) {
      int last = held_count - 1;
      while (last >= 0 && held[last]->users > 0) last--;
      if (last < 0) {
        // Every held directory has files open: this one is held for its file alone.
        dir->cached = 0;
        dir->users++;
        return dir;
      }
      let_go(held[last]);
      held[last] = held[--held_count];
    }
    i = held_count++;
  }
  memmove(held + 1, held, sizeof(held_dir *) * static_cast<size_t>(i));
  held[0] = dir;
  dir->users++;
  return dir;
}

void release_directory(held_dir *dir) {
  if (!dir) return;
  whole_lock now(held_lock);
  if (--dir->users == 0 && !dir->cached) let_go(dir);
}

void release_all_directories(void) {
  whole_lock now(held_lock);
  for (int i = 0; i < held_count; i++) {
    held[i]->cached = 0;
    if (held[i]->users == 0) let_go(held[i]);
  }
  held_count = 0;
}

int directory_fd(const held_dir *dir) {
  return dir->fd;
}

int directory_refuses_removal(const held_dir *dir) {
  return dir->no_removal;
}

long directory_name_max(const held_dir *dir) {
  return dir->name_max;
}

int directory_unnamed(held_dir *dir) {
  whole_lock now(held_lock);
  return dir->unnamed;
}

void directory_set_unnamed(held_dir *dir, int unnamed) {
  whole_lock now(held_lock);
  dir->unnamed = unnamed;
}

std::atomic<int> *directory_generations(held_dir *dir) {
  return &dir->generations;
}

int directory_made(held_dir *dir, made_file *made) {
  whole_lock now(held_lock);
  if (dir->made_known) *made = dir->made;
  return dir->made_known;
}

void directory_learn_made(held_dir *dir, const made_file &made) {
  whole_lock now(held_lock);
  dir->made = made;
  dir->made_known = 1;
}
