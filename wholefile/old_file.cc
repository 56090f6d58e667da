// Inside the whole-file component: the old file of a replacement, examined. What the
// process may write is judged as the kernel would judge a rewrite in place, and a link is
// taken only where the chain read afterwards leads where the kernel's own walk went.
#include "wholefile/old_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include "hostsvc/hostsvc.h"
#include "wholefile/file_identity.h"
#include "wholefile/file_state.h"
#include "wholefile/locking.h"
#include "wholefile/unnamed_files.h"

namespace {

// The process's effective user and groups, learned once; a process in more groups than
// this holds leaves every judgement to the kernel. Written once under the lock, before
// known is set; read without it after.
struct credentials {
  uid_t uid;
  gid_t gid;
  int group_count;  // -1: too many to hold
  gid_t groups[64];
  mode_t umask;
};
whole_mutex learning;
credentials process;
std::atomic<int> known;

// Whether the mode bits of st let this process write the file, as the kernel judges a
// file without an access list: root always, else the owner's, group's or others' bit.
int mode_lets_write(const struct stat &st) {
  if (process.uid == 0) return 1;
  if (process.group_count < 0) return 0;
  if (st.st_uid == process.uid) return (st.st_mode & S_IWUSR) != 0;
  int member = st.st_gid == process.gid;
  for (int i = 0; i < process.group_count && !member; i++) member = st.st_gid == process.groups[i];
  return (st.st_mode & (member ? S_IWGRP : S_IWOTH)) != 0;
}

// Whether the link name in dir may be followed by this process, by the kernel's rule for
// links in sticky world-writable directories (such as /tmp), applied whatever the kernel is
// set to: there only a link of the directory's owner or of the process itself is followed,
// so that another user's link never leads a write elsewhere.
int link_may_be_followed(int dir, const char *name) {
  struct stat dir_st, link_st;
  if (fstat(dir, &dir_st) != 0) return 0;
  if ((dir_st.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 1;
  if (fstatat(dir, name, &link_st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return link_st.st_uid == dir_st.st_uid || link_st.st_uid == process.uid;
}

// Finds the entry that the link at the file's name leads to, as a directory and a name in
// it, where that entry is the file open on target: the chain is read link by link relative
// to held directories, and judged by what the kernel's own walk found. 1 when it is; 0 when
// it is not; -1 when a link of the chain is one that may not be followed.
int entry_behind_link(whole_file_state *state, int target) {
  whole_file_id wanted, found;
  if (!identity_at(target, "", 0, &wanted, NULL)) return 0;
  int dir = state->dir, own = 0;
  char *name = NULL;
  const char *current = state->name;
  for (int hops = 0; hops <= host_most_link_hops; hops++) {
    int is_link = 0;
    if (!identity_at(dir, current, 1, &found, &is_link)) break;
    if (!is_link) {
      if (!same_inode(found, wanted)) break;  // target is held: its number is its own
      state->dir = dir;
      state->own_dir = own;
      state->own_name = name;
      state->name = name ? name : state->name;
      return 1;
    }
    if (!link_may_be_followed(dir, current)) {
      if (own) close(dir);
      free(name);
      return -1;
    }
    char text[PATH_MAX];
    ssize_t length = readlinkat(dir, current, text, sizeof text - 1);
    if (length <= 0) break;
    text[length] = '\0';
    char *next_name = strdup(text + host_last_component(text));
    size_t dir_length = host_directory_length(text);
    int next = dir;
    if (next_name && dir_length > 0) {
      text[dir_length] = '\0';
      next = openat(dir, text, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (next < 0) {
      free(next_name);
      break;
    }
    if (next != dir) {
      if (own) close(dir);
      own = 1;
      dir = next;
    }
    free(name);
    name = next_name;
    if (!name) break;
    current = name;
  }
  if (own) close(dir);
  free(name);
  return 0;
}

// Learns what a replacement keeps of the old file open on old->fd; whole_put_refused where
// a rename over it would be refused.
whole_outcome learn_old(whole_file *file, whole_old_file *old) {
  if (ioctl(old->fd, FS_IOC_GETFLAGS, &old->flags) != 0) {
    // A file system that keeps no flags at all has none to carry.
    if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL) old->flags_error = errno;
    old->flags = -1;
  }
  // A rename over an append-only or immutable file is refused: found before anything is made.
  if (old->flags != -1 && (old->flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)))
    return fail(file, whole_put_refused, EPERM);
  old->listed = flistxattr(old->fd, NULL, 0);
  if (old->listed < 0 && errno != ENOTSUP) old->list_error = errno;
  // Only a file that the process may write is replaced, as a rewrite in place could. A
  // file without extended attributes has no access list: its mode bits tell, and the
  // kernel is asked only where they say no (a process may have the privilege to override
  // them) or where a list may say otherwise.
  if ((old->listed != 0 || !mode_lets_write(old->st)) &&
      faccessat(old->fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) != 0)
    return fail(file, whole_no_place, errno);
  return whole_ok;
}

}  // namespace

void learn_process(void) {
  if (known.load(std::memory_order_acquire)) return;
  whole_lock held(learning);
  if (known.load(std::memory_order_relaxed)) return;
  process.uid = geteuid();
  process.gid = getegid();
  process.group_count = getgroups(64, process.groups);
  process.umask = umask(0);
  umask(process.umask);
  known.store(1, std::memory_order_release);
}

mode_t process_umask(void) {
  return process.umask;
}

whole_outcome open_old(whole_file *file, int follow_links, int *absent) {
  whole_file_state *state = file->state;
  whole_old_file *old = &state->old;
  // The name is looked at without opening what it names: a FIFO or a device there is never
  // opened, and only a regular file is.
  struct statx at;
  int looked = statx(state->dir, state->name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &at);
  int error = errno;
  step(whole_step_examined, file);
  *absent = looked != 0 && error == ENOENT;
  if (*absent) return whole_no_place;
  if (looked != 0) return fail(file, whole_no_place, error);
  if (S_ISREG(at.stx_mode)) {
    old->fd =
        openat(state->dir, state->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    error = errno;
  } else if (S_ISLNK(at.stx_mode) && follow_links) {
    error = ELOOP;
  } else {
    return fail(file, whole_not_regular, EEXIST);
  }
  if (old->fd < 0 && (error == ELOOP || error == EACCES)) {
    // A link, or a file the process may not read: the kernel follows the name (a link as it
    // would for this process), and nothing is opened but a path to what it finds.
    int target = openat(state->dir, state->name,
                        O_PATH | O_CLOEXEC | (error == ELOOP && follow_links ? 0 : O_NOFOLLOW));
    if (target < 0) return fail(file, errno == ENOENT ? whole_not_regular : whole_no_place, errno);
    struct stat st;
    step(whole_step_followed, file);
    int found = fstat(target, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    if (found && error == ELOOP) found = entry_behind_link(state, target);
    if (found > 0) {
      // The file itself, which the path's descriptor holds, opened again through /proc.
      char link[64];
      proc_link_of(target, link, sizeof link);
      old->fd = open(link, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (old->fd < 0 && errno == EACCES) old->fd = open(link, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      error = errno;
    }
    close(target);
    if (found < 0) return fail(file, whole_no_place, EACCES);
    if (found == 0) return fail(file, whole_not_regular, EEXIST);
    if (old->fd < 0) return fail(file, whole_no_place, error);
  } else if (old->fd < 0) {
    return fail(file, whole_no_place, error);
  }
  // What was opened is what was looked at, or a file that took its name since: a FIFO or
  // device that did was opened without waiting, and is turned away.
  if (fstat(old->fd, &old->st) != 0) return fail(file, whole_no_place, errno);
  if (!S_ISREG(old->st.st_mode)) return fail(file, whole_not_regular, EEXIST);
  return learn_old(file, old);
}
