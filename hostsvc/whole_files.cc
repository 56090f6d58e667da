// Host services for files put in place whole: temporaries, renames that replace nothing,
// and what a replacement carries over from the file that it replaces.
#include <acl/libacl.h>
#include <attr/libattr.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "hostsvc.h"

namespace {

// Tells the names that host_create_temporary tries apart, within a process and across.
uint64_t name_state;

// The next six characters of a temporary's name.
void fill_name(char *x) {
  if (name_state == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    name_state = (uint64_t(getpid()) << 32) ^ uint64_t(now.tv_nsec) ^ uint64_t(now.tv_sec) << 20;
  }
  // A step of a 64-bit linear congruential generator; its high bits are well mixed.
  name_state = name_state * 6364136223846793005u + 1442695040888963407u;
  uint64_t bits = name_state >> 16;
  for (int i = 0; i < 6; i++, bits /= 62)
    x[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[bits % 62];
}

// How this process names an unnamed file: through the descriptor itself, which later
// kernels allow to any process, or through its link in /proc, or not at all.
enum naming_way { naming_unknown, naming_by_descriptor, naming_by_proc_link, naming_refused };
naming_way naming = naming_unknown;

// /proc's link to the file open on fd.
void proc_link_of(int fd, char *link, size_t size) {
  snprintf(link, size, "/proc/self/fd/%d", fd);
}

// Learns how the unnamed file open on fd could be named, without naming it: a link to "."
// fails with EEXIST only once the file itself was found and may be linked.
naming_way learn_naming(int fd) {
  if (linkat(fd, "", AT_FDCWD, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST)
    return naming_by_descriptor;
  char link[64];
  proc_link_of(fd, link, sizeof link);
  if (linkat(AT_FDCWD, link, AT_FDCWD, ".", AT_SYMLINK_FOLLOW) != 0 && errno == EEXIST)
    return naming_by_proc_link;
  return naming_refused;
}

// The inode flags that a replacement takes over: none of them limits who may write the
// file or how (immutable and append-only do, and stay with the old file).
const int kCarriedFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_NOCOW_FL | FS_COMPR_FL |
                          FS_NOCOMP_FL | FS_NOTAIL_FL;

// Gives to the flags of from that a replacement takes over; 0, or -1 with errno. A file
// system that keeps no flags at all has none to carry.
int copy_flags(int from, int to) {
  int old_flags = 0, new_flags = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &old_flags) != 0) {
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL ? 0 : -1;
  }
  if ((old_flags & kCarriedFlags) == 0) return 0;
  if (ioctl(to, FS_IOC_GETFLAGS, &new_flags) != 0) return -1;
  int wanted = (new_flags & ~kCarriedFlags) | (old_flags & kCarriedFlags);
  if (wanted == new_flags) return 0;
  return ioctl(to, FS_IOC_SETFLAGS, &wanted);
}

}  // namespace

int host_create_temporary(const char *dir, const char *pattern, int mode, char **path) {
  size_t dir_length = strlen(dir), pattern_length = strlen(pattern);
  char *name = static_cast<char *>(malloc(dir_length + pattern_length + 2));
  *path = NULL;
  if (!name || pattern_length < 6 || strcmp(pattern + pattern_length - 6, "XXXXXX") != 0) {
    free(name);
    errno = name ? EINVAL : ENOMEM;
    return -1;
  }
  memcpy(name, dir, dir_length);
  name[dir_length] = '/';
  memcpy(name + dir_length + 1, pattern, pattern_length + 1);
  char *x = name + dir_length + 1 + pattern_length - 6;
  for (int attempt = 0; attempt < 100; attempt++) {
    fill_name(x);
    int fd =
        open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      *path = name;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  int error = errno;
  free(name);
  errno = error;
  return -1;
}

int host_create_unnamed(const char *dir, int mode) {
  if (naming == naming_refused) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int fd = open(dir, O_WRONLY | O_TMPFILE | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return -1;
  if (naming == naming_unknown) naming = learn_naming(fd);
  if (naming != naming_refused) return fd;
  close(fd);
  errno = EOPNOTSUPP;
  return -1;
}

int host_link_unnamed(int fd, const char *path) {
  if (naming == naming_by_descriptor) {
    if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
    // The kernel lets a descriptor be linked only with the credentials that opened it.
    if (errno != ENOENT) return -1;
  }
  char link[64];
  proc_link_of(fd, link, sizeof link);
  return linkat(AT_FDCWD, link, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

int host_rename_noreplace(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system that cannot rename so: a link fails as well when the name is taken.
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
}

int host_copy_file_attributes(int from, const struct stat *from_st, int to,
                              const struct stat *to_st) {
  mode_t mode = from_st->st_mode & 07777;
  // Most files carry no extended attribute, and so no access list: then the mode alone is
  // set. A new file may have taken a list from its directory, which the old file lacks.
  ssize_t listed = flistxattr(from, NULL, 0);
  if (listed < 0 && errno != ENOTSUP) return -1;
  if (listed <= 0) listed = flistxattr(to, NULL, 0);
  if (listed < 0 && errno != ENOTSUP) return -1;
  if (listed > 0) {
    // The attributes that xattr.conf lets pass, then the access list with the permission
    // bits; the set-id and sticky bits, which no list holds, after them.
    errno = 0;
    if (attr_copy_fd(NULL, from, NULL, to, NULL, NULL) != 0 ||
        perm_copy_fd(NULL, from, NULL, to, NULL) != 0) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    if ((mode & 07000) != 0 && fchmod(to, mode) != 0) return -1;
  } else if ((to_st->st_mode & 07777) != mode && fchmod(to, mode) != 0) {
    return -1;
  }
  return copy_flags(from, to);
}
