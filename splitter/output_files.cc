// druxchop's output files: each one whole or not at all, put where it belongs, and removed
// again when a failure or a signal leaves it unfinished.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostsvc/hostsvc.h"
#include "splitter.h"

namespace {

// The unfinished file that a signal must take away: set and cleared with the signals
// held, so that the handler never removes a file that this run did not make.
const char *volatile unfinished_path;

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

// A blank keeps every listed name (which has none) from ever meeting a temporary.
const char kTemporaryName[] = ".druxchop temporary XXXXXX";
// A chain of links longer than this is a loop; the open then fails as the kernel's would.
const int kMaxLinks = 40;

void remove_unfinished_and_end(int signal_number) {
  const char *path = unfinished_path;
  if (path) unlink(path);
  // SA_RESETHAND has given the signal its default action back, and SA_NODEFER lets it
  // act at once: the process ends by the signal, as its parent should see.
  raise(signal_number);
}

void hold_signals(sigset_t *old) {
  sigset_t held;
  sigemptyset(&held);
  for (int signal_number : kCaughtSignals) sigaddset(&held, signal_number);
  sigprocmask(SIG_BLOCK, &held, old);
}

void release_signals(const sigset_t *old) {
  sigprocmask(SIG_SETMASK, old, NULL);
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

// Creates a temporary beside target, with mode, and owner and group where the process
// may set them; -1 when it cannot be made.
int create_temporary(output_file *out, const struct stat &old) {
  char *dir = directory_of(out->target);
  size_t dir_length = strlen(dir);
  out->temporary = static_cast<char *>(splitter_alloc(dir_length + sizeof kTemporaryName + 1));
  memcpy(out->temporary, dir, dir_length);
  out->temporary[dir_length] = '/';
  memcpy(out->temporary + dir_length + 1, kTemporaryName, sizeof kTemporaryName);
  free(dir);
  sigset_t old_mask;
  hold_signals(&old_mask);
  int fd = mkstemp(out->temporary);
  if (fd >= 0) unfinished_path = out->temporary;
  release_signals(&old_mask);
  if (fd < 0) return -1;
  if (fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Only the owner's own files, or root, may change hands: the new file stays ours.
  }
  if (fchmod(fd, out->mode == kKeepMode ? old.st_mode & 07777 : out->mode) != 0) {
    out->mode_failed = 1;
  }
  return fd;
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
  source_known = host_file_id_of_fd(source_fd, &source_id);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = remove_unfinished_and_end;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kCaughtCount; i++) {
    sigaction(kCaughtSignals[i], NULL, &saved_actions[i]);
    // A signal that the caller ignores (nohup, a background job) stays ignored.
    if (saved_actions[i].sa_handler != SIG_IGN) sigaction(kCaughtSignals[i], &action, NULL);
  }
  handlers_installed = 1;
}

void end_output_step(void) {
  if (!handlers_installed) return;
  for (int i = 0; i < kCaughtCount; i++) sigaction(kCaughtSignals[i], &saved_actions[i], NULL);
  handlers_installed = 0;
  written_count = 0;
  source_known = 0;
}

char *resolve_links(const char *path) {
  size_t length = strlen(path);
  char *current = static_cast<char *>(splitter_alloc(length + 1));
  memcpy(current, path, length + 1);
  struct stat st;
  for (int hops = 0; hops < kMaxLinks && lstat(current, &st) == 0 && S_ISLNK(st.st_mode); hops++) {
    char *next = link_target(current);
    if (!next) break;
    free(current);
    current = next;
  }
  return current;
}

int open_output(output_file *out, const char *path, int may_replace, mode_t mode) {
  memset(out, 0, sizeof *out);
  out->path = path;
  out->mode = mode;
  out->fd = -1;
  struct stat st;
  if (!may_replace || lstat(path, &st) != 0) {
    // Nothing has the name (or nothing may): the file is made new, so no link is followed
    // and nothing that stands there is opened.
    sigset_t old_mask;
    hold_signals(&old_mask);
    out->fd = host_create_exclusive(path);
    if (out->fd >= 0) unfinished_path = path;
    release_signals(&old_mask);
    if (out->fd >= 0 && mode != kKeepMode && fchmod(out->fd, mode) != 0) out->mode_failed = 1;
    return out->fd >= 0;
  }
  // A regular file, directly or behind links, is replaced through a temporary beside the
  // file it replaces; a FIFO, device, directory, socket or dangling link is never opened.
  if (S_ISLNK(st.st_mode) && stat(path, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) return 0;
  out->target = resolve_links(path);
  out->fd = create_temporary(out, st);
  return out->fd >= 0;
}

output_end finish_output(output_file *out, int whole, const char **other) {
  output_end end = output_whole;
  host_file_id id;
  int id_known = out->fd >= 0 && host_file_id_of_fd(out->fd, &id);
  int closed = out->stream ? fclose(out->stream) == 0 : out->fd < 0 || close(out->fd) == 0;
  if (!closed) whole = 0;
  out->fd = -1;
  out->stream = NULL;
  if (!whole) end = output_failed;
  host_file_id replaced;
  // What a rename would replace is looked at just before it: a link that now leads to the
  // source or to a file of this run keeps it.
  if (end == output_whole && out->temporary && host_file_id_of_path(out->target, &replaced)) {
    if (source_known && host_same_file(&replaced, &source_id)) end = output_replaces_source;
    if (end == output_whole && same_as_written(replaced, other)) end = output_replaces_written;
  }
  sigset_t old_mask;
  hold_signals(&old_mask);
  const char *unfinished = out->temporary ? out->temporary : out->path;
  if (end == output_whole && out->temporary && rename(out->temporary, out->target) != 0)
    end = output_failed;
  if (end != output_whole) unlink(unfinished);
  unfinished_path = NULL;
  release_signals(&old_mask);
  if (end == output_whole && id_known && written_count <= UNIT_TABLE_ROWS)
    written_files[written_count++] = written_file{id, out->path};
  free(out->target);
  free(out->temporary);
  out->target = out->temporary = NULL;
  return end;
}
