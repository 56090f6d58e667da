// Inside the whole-file component: files without a name. A new file is made in its
// directory without a name and linked there once whole, so that no signal, not even
// SIGKILL, can leave a piece of it under any name.
#include "wholefile/unnamed_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "wholefile/file_state.h"
#include "wholefile/locking.h"
#include "wholefile/temporaries.h"

namespace {

// How this process names a file without a name: through the descriptor itself, which
// later kernels allow to the credentials that opened the file, or through its link in
// /proc, or not at all. Learned by the first such file of a run.
// It is read during a file change, so with no lock: it is learned under naming_lock, which
// a signal's handler can then never wait for.
enum naming_way { naming_unknown, naming_by_descriptor, naming_by_proc_link, naming_refused };
whole_mutex naming_lock;
std::atomic<naming_way> naming(naming_unknown);

// Learns how the file without a name open on fd could be named, without naming it: a link
// to "." fails with EEXIST only once the file itself was found and may be linked.
naming_way learn_naming(int fd) {
  if (linkat(fd, "", AT_FDCWD, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST)
    return naming_by_descriptor;
  char link[64];
  proc_link_of(fd, link, sizeof link);
  if (linkat(AT_FDCWD, link, AT_FDCWD, ".", AT_SYMLINK_FOLLOW) != 0 && errno == EEXIST)
    return naming_by_proc_link;
  return naming_refused;
}

// The permissions a new file is made with, before the umask: no more than it is to have, so
// that a private file is private from the first byte.
mode_t made_mode(const whole_file_state *state) {
  return state->mode == whole_keep_mode ? 0666 : state->mode & 0777;
}

}  // namespace

void proc_link_of(int fd, char *link, size_t size) {
  snprintf(link, size, "/proc/self/fd/%d", fd);
}

int link_unnamed(int fd, int dir, const char *name) {
  if (naming.load() == naming_by_descriptor) {
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    // The kernel lets a descriptor be linked only with the credentials that opened it.
    if (errno != ENOENT) return -1;
  }
  char link[64];
  proc_link_of(fd, link, sizeof link);
  return linkat(AT_FDCWD, link, dir, name, AT_SYMLINK_FOLLOW);
}

void forget_naming(void) {
  naming.store(naming_unknown);
}

whole_outcome make_new(whole_file *file) {
  whole_file_state *state = file->state;
  if (directory_unnamed(state->held) != 0 && naming.load() != naming_refused) {
    file->fd =
        openat(state->dir, ".", O_WRONLY | O_TMPFILE | O_NOCTTY | O_CLOEXEC, made_mode(state));
    int error = errno;
    if (file->fd >= 0) {
      naming_way way;
      {
        whole_lock held(naming_lock);
        if (naming.load() == naming_unknown) naming.store(learn_naming(file->fd));
        way = naming.load();
      }
      if (way != naming_refused) {
        directory_set_unnamed(state->held, 1);
        return whole_ok;
      }
      close(file->fd);
      file->fd = -1;
    } else if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
      directory_set_unnamed(state->held, 0);  // the file system makes no such file
    } else {
      return fail(file, whole_no_place, error);
    }
  }
  return make_temporary(file, made_mode(state));
}
