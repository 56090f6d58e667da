// What a replacement keeps of the file it replaces, given to the new file once its bytes
// are written (a write would take capabilities and set-id bits away again): owner and
// group, extended attributes, access list, mode and inode flags. Apart from the rest of
// the component, so that only a program that keeps attributes links libacl and libattr.
#include <acl/libacl.h>
#include <attr/libattr.h>
#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wholefile/whole_file.h"

namespace {

// The inode flags that a replacement takes over: none of them limits who may write the
// file or how (immutable and append-only do, and stay with the old file).
const int kCarriedFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_NOCOW_FL | FS_COMPR_FL |
                          FS_NOCOMP_FL | FS_NOTAIL_FL;

// Gives the new file the old one's carried flags; 0, or -1 with errno.
int keep_flags(const whole_old_file *old, int fd) {
  if (old->flags_error != 0) {
    errno = old->flags_error;
    return -1;
  }
  if (old->flags == -1 || (old->flags & kCarriedFlags) == 0) return 0;
  int new_flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &new_flags) != 0) return -1;
  int wanted = (new_flags & ~kCarriedFlags) | (old->flags & kCarriedFlags);
  if (wanted == new_flags) return 0;
  return ioctl(fd, FS_IOC_SETFLAGS, &wanted);
}

// Gives the new file the old one's owner where the process may, and its group, which a
// process that cannot change the owner may still set to one of its own groups.
int keep_owner(const whole_old_file *old, int fd) {
  const struct stat &st = old->st;
  if (old->made_uid == st.st_uid && old->made_gid == st.st_gid) return 0;
  if (fchown(fd, st.st_uid, st.st_gid) == 0) return 0;
  // Only root, or the owner's own files, change hands: the new file stays the process's.
  // Any other failure (a file system's EIO or EINVAL) loses what the old file had.
  if (errno != EPERM) return -1;
  if (old->made_gid == st.st_gid) return 0;
  return fchown(fd, static_cast<uid_t>(-1), st.st_gid);
}

}  // namespace

int whole_file_keep_attributes(const whole_old_file *old, int fd) {
  // First the owner, whose change would clear set-id bits and capabilities set before it.
  if (keep_owner(old, fd) != 0) return -1;
  mode_t mode = old->st.st_mode & 07777;
  // Most files carry no extended attribute, and so no access list: then the mode alone is
  // set. A new file may have taken a list from its directory, which the old file lacks.
  if (old->list_error != 0) {
    errno = old->list_error;
    return -1;
  }
  if (old->listed > 0 || old->made_listed) {
    // The attributes that xattr.conf lets pass, then the access list with the permission
    // bits; the set-id and sticky bits, which no list holds, after them.
    errno = 0;
    if (attr_copy_fd(NULL, old->fd, NULL, fd, NULL, NULL) != 0 ||
        perm_copy_fd(NULL, old->fd, NULL, fd, NULL) != 0) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    if ((mode & 07000) != 0 && fchmod(fd, mode) != 0) return -1;
  } else if (old->made_mode != mode && fchmod(fd, mode) != 0) {
    return -1;
  }
  return keep_flags(old, fd);
}
