// druxchop's output files: each one whole or not at all, put where it belongs, and removed
// again when a failure or a signal leaves it unfinished.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include "hostsvc/hostsvc.h"
#include "splitter.h"

namespace {

// The unfinished file that a signal must take away: set and cleared only while a file
// change is under way, so that the handler never removes a file that this run did not make.
const char *volatile unfinished_path;
// Non-zero while a file is made, put in place or removed: a signal then waits for the end
// of the change (two stores instead of two sigprocmask calls).
volatile sig_atomic_t changing_files;
// The signal that came during a change, acted on when it ends; 0 for none.
volatile sig_atomic_t waiting_signal;

const int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
const int kCaughtCount = sizeof kCaughtSignals / sizeof kCaughtSignals[0];
// What each caught signal did before the write step, given back after it.
struct sigaction saved_actions[kCaughtCount];
int handlers_installed;

// The files this run has written, which no later file may replace.
struct written_file {
  host_file_id id;
  const char *path;
};
written_file written_files[UNIT_TABLE_ROWS + 1];
int written_count;
// The source, which no output file may replace.
host_file_id source_id;
int source_known;

// The old file that the last replacement displaced, kept under a temporary name beside it:
// the next replacement in that directory writes into its pages and cuts it to length, for
// one file freed and another filled cost more than the copy itself. Null when none is
// kept; the signal handler removes it too.
char *volatile spare_path;
char *spare_dir;        // the directory that spare_path lies in
host_file_id spare_id;  // the identity it had when it was kept
// Tells the names that link_as_spare tries apart.
unsigned long spare_names_tried;
// Spares are reused only for files that this process would give the same owner anyway.
uid_t effective_uid;
// Spares are not kept once a file system has shown that it cannot lend them (no leases,
// labels on every file): keeping one would only cost calls.
int spares_off;
// This process's id, which the names of spares begin from.
unsigned long own_pid;

// A blank keeps every listed name (which has none) from ever meeting a temporary.
const char kTemporaryName[] = ".druxchop temporary XXXXXX";
// A chain of links longer than this is a loop; the open then fails as the kernel's would.
const int kMaxLinks = 40;

void remove_unfinished_and_end(int signal_number) {
  if (changing_files) {
    waiting_signal = signal_number;
    return;
  }
  const char *path = unfinished_path;
  if (path) unlink(path);
  const char *spare = spare_path;
  if (spare) unlink(spare);
  // With the default action back, and SA_NODEFER, the signal acts at once: the process
  // ends by it, as its parent should see.
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigaction(signal_number, &fallback, NULL);
  raise(signal_number);
}

// A link's target as a path from the current directory: relative targets are read
// from the link's own directory.
char *link_target(const char *link) {
  char target[PATH_MAX];
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return NULL;
  int relative = target[0] != '/' && strchr(link, '/');
  char *dir = relative ? directory_of(link) : NULL;
  char *joined = make_output_path(dir, target, static_cast<size_t>(length));
  free(dir);
  return joined;
}

int same_as_written(const host_file_id &id, const char **path) {
  for (int i = 0; i < written_count; i++) {
    if (!host_same_file(&id, &written_files[i].id)) continue;
    *path = written_files[i].path;
    return 1;
  }
  return 0;
}

// dir joined to a temporary's name with XXXXXX still to be filled in; a new heap string.
char *temporary_name(const char *dir) {
  size_t dir_length = strlen(dir);
  char *name = static_cast<char *>(splitter_alloc(dir_length + sizeof kTemporaryName + 1));
  memcpy(name, dir, dir_length);
  name[dir_length] = '/';
  memcpy(name + dir_length + 1, kTemporaryName, sizeof kTemporaryName);
  return name;
}

// Gives a file made to replace one like old that file's owner and group where the process
// may set them, and the mode it is to have; made is what fstat said of it.
void set_owner_and_mode(output_file *out, int fd, const struct stat &made, const struct stat &old) {
  int same_owner = made.st_uid == old.st_uid && made.st_gid == old.st_gid;
  if (!same_owner && fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Only the owner's own files, or root, may change hands: the new file stays ours.
  }
  mode_t wanted = out->mode == kKeepMode ? old.st_mode & 07777 : out->mode;
  // A change of owner clears the set-id bits, so the mode is set after it.
  int same_mode = same_owner && (made.st_mode & 07777) == wanted;
  if (!same_mode && fchmod(fd, wanted) != 0) out->mode_failed = 1;
}

// Removes the spare's name; the file goes with it.
void drop_spare() {
  if (!spare_path) return;
  char *spare = spare_path;
  begin_file_change();
  unlink(spare);
  spare_path = NULL;
  end_file_change();
  free(spare);
  free(spare_dir);
  spare_dir = NULL;
}

// Whether the spare open on fd may take the bytes of a file that replaces one like old:
// the same owner and group as a new file would get, no extended attributes (an access
// list, a label) for the new file to inherit, and no one else to see its bytes change: no
// other name, no other open file (a write lease is granted only then; it is given back at
// once, and a break of it would send SIGURG, ignored by default, instead of SIGIO).
int spare_fits(int fd, const struct stat &st, const struct stat &old) {
  if (st.st_uid != old.st_uid || st.st_gid != old.st_gid) return 0;
  if (effective_uid != 0 && old.st_uid != effective_uid) return 0;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return 0;
  if (flistxattr(fd, NULL, 0) != 0) {
    spares_off = 1;
    return 0;
  }
  if (fcntl(fd, F_SETSIG, SIGURG) != 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    if (errno != EAGAIN && errno != EBUSY) spares_off = 1;
    return 0;
  }
  fcntl(fd, F_SETLEASE, F_UNLCK);
  return 1;
}

// Opens the spare, cut to size bytes, to take the bytes of a file in dir that replaces one
// like old; -1 when there is none that fits.
int take_spare(output_file *out, const char *dir, const struct stat &old, int64_t size) {
  if (!spare_path) return -1;
  if (size < 0 || strcmp(spare_dir, dir) != 0) {
    drop_spare();
    return -1;
  }
  int fd = open(spare_path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  int ours = fd >= 0 && fstat(fd, &st) == 0;
  if (ours) {
    host_file_id id = host_file_id_of_stat(&st);
    ours = host_same_file(&id, &spare_id);
  }
  // Only what lies past size is cut: the writes make the rest.
  int fits = ours && spare_fits(fd, st, old) && (st.st_size <= size || ftruncate(fd, size) == 0);
  if (!fits) {
    if (fd >= 0) close(fd);
    drop_spare();
    return -1;
  }
  begin_file_change();
  out->temporary = spare_path;
  unfinished_path = out->temporary;
  spare_path = NULL;
  end_file_change();
  free(spare_dir);
  spare_dir = NULL;
  out->id = spare_id;
  out->id_known = 1;
  set_owner_and_mode(out, fd, st, old);
  return fd;
}

// Creates a temporary beside target, with mode, and owner and group where the process
// may set them, in the spare where it can be had for a file of size bytes; -1 when it
// cannot be made.
int create_temporary(output_file *out, const struct stat &old, int64_t size) {
  char *dir = directory_of(out->target);
  int fd = take_spare(out, dir, old, size);
  if (fd >= 0) {
    free(dir);
    return fd;
  }
  out->temporary = temporary_name(dir);
  free(dir);
  begin_file_change();
  fd = mkstemp(out->temporary);
  if (fd >= 0) unfinished_path = out->temporary;
  end_file_change();
  if (fd < 0) return -1;
  struct stat made;
  out->id_known = fstat(fd, &made) == 0;
  if (!out->id_known) {
    made = old;
    made.st_uid = static_cast<uid_t>(-1);  // unknown: owner and mode are set
  }
  out->id = host_file_id_of_stat(&made);
  set_owner_and_mode(out, fd, made, old);
  return fd;
}

// Links target to name, a temporary's name still to be filled in, to keep its file as the
// spare once it is replaced; answers name, or null when no name would take the link (and
// then frees it). Called during a file change.
char *link_as_spare(const char *target, char *name) {
  char *x = name + strlen(name) - 6;
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned long bits = (own_pid << 20) ^ ++spare_names_tried * 2654435761u;
    for (int i = 0; i < 6; i++, bits /= 62)
      x[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[bits % 62];
    if (link(target, name) == 0) return name;
    if (errno != EEXIST) break;
  }
  free(name);
  return NULL;
}

}  // namespace

char *directory_of(const char *path) {
  const char *slash = strrchr(path, '/');
  size_t length = !slash ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
  char *dir = static_cast<char *>(splitter_alloc(length + 2));
  if (length == 0) {
    memcpy(dir, ".", 2);
  } else {
    memcpy(dir, path, length);
    dir[length] = '\0';
  }
  return dir;
}

void begin_output_step(int source_fd) {
  effective_uid = geteuid();
  spares_off = 0;
  own_pid = static_cast<unsigned long>(getpid());
  source_known = host_file_id_of_fd(source_fd, &source_id);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = remove_unfinished_and_end;
  action.sa_flags = SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kCaughtCount; i++) {
    sigaction(kCaughtSignals[i], NULL, &saved_actions[i]);
    // A signal that the caller ignores (nohup, a background job) stays ignored.
    if (saved_actions[i].sa_handler != SIG_IGN) sigaction(kCaughtSignals[i], &action, NULL);
  }
  handlers_installed = 1;
}

void begin_file_change(void) {
  changing_files = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void end_file_change(void) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  changing_files = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // A signal from here on acts at once; one that came before is acted on now.
  if (waiting_signal) remove_unfinished_and_end(waiting_signal);
}

void end_output_step(void) {
  drop_spare();
  if (!handlers_installed) return;
  for (int i = 0; i < kCaughtCount; i++) sigaction(kCaughtSignals[i], &saved_actions[i], NULL);
  handlers_installed = 0;
  written_count = 0;
  source_known = 0;
}

char *resolve_links(const char *path) {
  char *current = splitter_copy(path);
  struct stat st;
  for (int hops = 0; hops < kMaxLinks && lstat(current, &st) == 0 && S_ISLNK(st.st_mode); hops++) {
    char *next = link_target(current);
    if (!next) break;
    free(current);
    current = next;
  }
  return current;
}

int open_output(output_file *out, const char *path, int may_replace, mode_t mode, int64_t size) {
  memset(out, 0, sizeof *out);
  out->path = path;
  out->mode = mode;
  out->fd = -1;
  struct stat st;
  if (!may_replace || lstat(path, &st) != 0) {
    // Nothing has the name (or nothing may): the file is made new, so no link is followed
    // and nothing that stands there is opened.
    begin_file_change();
    out->fd = host_create_exclusive(path);
    if (out->fd >= 0) unfinished_path = path;
    end_file_change();
    if (out->fd < 0) return 0;
    out->id_known = host_file_id_of_fd(out->fd, &out->id);
    if (mode != kKeepMode && fchmod(out->fd, mode) != 0) out->mode_failed = 1;
    return 1;
  }
  // A regular file, directly or behind links, is replaced through a temporary beside the
  // file it replaces; a FIFO, device, directory, socket or dangling link is never opened.
  int is_link = S_ISLNK(st.st_mode);
  if (is_link && stat(path, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) return 0;
  out->target = is_link ? resolve_links(path) : splitter_copy(path);
  out->fd = create_temporary(out, st, size);
  return out->fd >= 0;
}

output_end finish_output(output_file *out, int whole, const char **other) {
  output_end end = output_whole;
  int closed = out->stream ? fclose(out->stream) == 0 : out->fd < 0 || close(out->fd) == 0;
  if (!closed) whole = 0;
  out->fd = -1;
  out->stream = NULL;
  if (!whole) end = output_failed;
  // What a rename would replace is looked at just before it: a link that now leads to the
  // source or to a file of this run keeps it.
  struct stat old = {};
  int replacing = end == output_whole && out->temporary && stat(out->target, &old) == 0;
  host_file_id replaced = host_file_id_of_stat(&old);
  if (replacing) {
    if (source_known && host_same_file(&replaced, &source_id)) end = output_replaces_source;
    if (end == output_whole && same_as_written(replaced, other)) end = output_replaces_written;
  }
  // The file displaced is kept as the next one's spare (take_spare passes over it when
  // another name shows its bytes).
  char *spare_name = NULL;
  char *dir = NULL;
  if (end == output_whole && replacing && !spare_path && !spares_off && S_ISREG(old.st_mode)) {
    dir = directory_of(out->target);
    spare_name = temporary_name(dir);
  }
  char *kept = NULL;
  begin_file_change();
  if (spare_name) kept = spare_path = link_as_spare(out->target, spare_name);
  const char *unfinished = out->temporary ? out->temporary : out->path;
  if (end == output_whole && out->temporary && rename(out->temporary, out->target) != 0)
    end = output_failed;
  if (end != output_whole) {
    unlink(unfinished);
    if (kept) {  // a spare kept before this file stays for the next one
      unlink(kept);
      spare_path = NULL;
    }
  }
  unfinished_path = NULL;
  end_file_change();
  if (kept && end == output_whole) {
    spare_dir = dir;
    spare_id = replaced;
  } else {
    free(kept);
    free(dir);
  }
  if (end == output_whole && out->id_known && written_count <= UNIT_TABLE_ROWS)
    written_files[written_count++] = written_file{out->id, out->path};
  free(out->target);
  free(out->temporary);
  out->target = out->temporary = NULL;
  return end;
}
