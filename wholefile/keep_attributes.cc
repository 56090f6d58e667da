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
int keep_flags(const whole_file *file) {
  if (file->old_flags_error != 0) {
    errno = file->old_flags_error;
    return -1;
  }
  if (file->old_flags == -1 || (file->old_flags & kCarriedFlags) == 0) return 0;
  int new_flags = 0;
  if (ioctl(file->fd, FS_IOC_GETFLAGS, &new_flags) != 0) return -1;
  int wanted = (new_flags & ~kCarriedFlags) | (file->old_flags & kCarriedFlags);
  if (wanted == new_flags) return 0;
  return ioctl(file->fd, FS_IOC_SETFLAGS, &wanted);
}

// Gives the new file the old one's owner where the process may, and its group, which a
// process that cannot change the owner may still set to one of its own groups.
int keep_owner(const whole_file *file) {
  const struct stat &old = file->old_st;
  if (file->made_uid == old.st_uid && file->made_gid == old.st_gid) return 0;
  if (fchown(file->fd, old.st_uid, old.st_gid) == 0) return 0;
  // Only root, or the owner's own files, change hands: the new file stays the process's.
  if (file->made_gid == old.st_gid) return 0;
  return fchown(file->fd, static_cast<uid_t>(-1), old.st_gid);
}

}  // namespace

int whole_file_keep_attributes(whole_file *file) {
  // First the owner, whose change would clear set-id bits and capabilities set before it.
  if (keep_owner(file) != 0) return -1;
  mode_t mode = file->old_st.st_mode & 07777;
  // Most files carry no extended attribute, and so no access list: then the mode alone is
  // set. A new file may have taken a list from its directory, which the old file lacks.
  if (file->old_list_error != 0) {
    errno = file->old_list_error;
    return -1;
  }
  if (file->old_listed > 0 || file->made_listed) {
    // The attributes that xattr.conf lets pass, then the access list with the permission
    // bits; the set-id and sticky bits, which no list holds, after them.
    errno = 0;
    if (attr_copy_fd(NULL, file->old, NULL, file->fd, NULL, NULL) != 0 ||
        perm_copy_fd(NULL, file->old, NULL, file->fd, NULL) != 0) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    if ((mode & 07000) != 0 && fchmod(file->fd, mode) != 0) return -1;
  } else if (file->made_mode != mode && fchmod(file->fd, mode) != 0) {
    return -1;
  }
  return keep_flags(file);
}
