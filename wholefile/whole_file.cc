// Whole files: the states of one file from its open to its finish, and the calls that move
// it on. What each state rests on lives beside this file: the held directories
// (held_dirs.cc), the old file's examination (old_file.cc), files without a name
// (unnamed_files.cc), named temporaries (temporaries.cc), identities and the guard
// (file_identity.cc), the closer of replaced files (closer.cc), the component's share of
// the descriptors (descriptors.cc) and the signals that end a run (ending_signals.cc).
//
// The states of a handle, and what holds in each:
//
//   CLOSED  state is null, fd is -1. Nothing of the file exists. Every handle starts and
//           ends here; a finish or an abort of a CLOSED handle ends the process.
//     | whole_file_open_new, whole_file_open_replacement (on a failure: back to CLOSED,
//     v  with nothing made; one that found no descriptor waits for the closer, once)
//   OPEN    fd takes the bytes: a file without a name (a new file), or a named temporary
//           beside the name (a replacement, or a new file where the file system has no
//           files without a name). With a replacement, the old file is held read-only and
//           stays as it was. A signal that ends the run removes the temporary; a file
//           without a name goes with the process.
//     | whole_file_finish with every byte written
//     v
//   KEPT    a replacement has been given what it keeps of the old file, and the mode is
//           set. A signal still removes the temporary.
//     | close: a late write error ends it as whole_write_failed
//     v
//   CLOSED-BYTES  the bytes are on the file system under the temporary (or no name at all).
//     | the last look: nothing that the guard holds stands at the name, links followed
//     v
//   PUT     one rename (over the old file, or one that replaces nothing) or one link gives
//           the file its name, as one file change: a signal that comes during it waits
//           until it is done, so that it finds either the temporary or the file in place.
//     |
//     v  CLOSED again: whole_ok, the guard records the file where it records.
//
// From OPEN, KEPT, CLOSED-BYTES and the last look, any failure (and whole_file_abort, and
// a finish whose bytes did not all go) removes the temporary and goes back to CLOSED; an
// old file stays as it was. A temporary that cannot be removed is whole_left_temporary.
#include "wholefile/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include "hostsvc/hostsvc.h"
#include "wholefile/closer.h"
#include "wholefile/ending_signals.h"
#include "wholefile/file_identity.h"
#include "wholefile/file_state.h"
#include "wholefile/old_file.h"
#include "wholefile/temporaries.h"
#include "wholefile/unnamed_files.h"

void (*whole_file_test_hook)(whole_step step, whole_file *file);

namespace {

// A call on a handle in a state that does not take it: the caller's fault, never the
// file system's, so the process ends where it was made.
[[noreturn]] void misused(const char *call) {
  fprintf(stderr, "%s: no file is open on this handle\n", call);
  abort();
}

// Starts the file's state for path; whole_no_place with ENOMEM when no memory is to be had.
whole_outcome start_state(whole_file *file, const char *path, mode_t mode, whole_keep_fn keep) {
  *file = whole_file{-1, 0, NULL, NULL, whole_ok, 0, NULL};
  whole_file_state *state = static_cast<whole_file_state *>(calloc(1, sizeof(whole_file_state)));
  if (!state) return fail(file, whole_no_place, ENOMEM);
  state->path = path;
  state->mode = mode;
  state->keep = keep;
  state->dir = -1;
  state->unfinished = -1;
  state->old = whole_old_file{};
  state->old.fd = -1;
  state->old.flags = -1;
  state->old.listed = -1;
  file->state = state;
  return whole_ok;
}

// Lets go of everything the file holds, its state too (put: it went in place, and an old
// file was replaced); answers outcome.
whole_outcome end_state(whole_file *file, whole_outcome outcome, int put) {
  whole_file_state *state = file->state;
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
  if (state->old.fd >= 0 && put)
    retire_replaced(state->old.fd);
  else if (state->old.fd >= 0)
    close(state->old.fd);
  if (state->own_dir) close(state->dir);
  free(state->own_name);
  release_directory(state->held);
  free(state);
  file->state = NULL;
  return outcome;
}

// Holds the directory of the file's path and names its entry; catches the signals.
whole_outcome place(whole_file *file) {
  whole_file_state *state = file->state;
  size_t length = host_directory_length(state->path);
  state->name = state->path + host_last_component(state->path);
  catch_ending_signals();
  learn_process();
  state->held = length ? use_directory(state->path, length) : use_directory(".", 1);
  if (!state->held) return fail(file, whole_no_place, errno);
  state->dir = directory_fd(state->held);
  if (state->name[0] == '\0') return fail(file, whole_not_regular, EISDIR);
  if (static_cast<long>(strlen(state->name)) > directory_name_max(state->held))
    return fail(file, whole_no_place, ENAMETOOLONG);
  return whole_ok;
}

// Lets go of what an open that failed had taken: nothing was made.
whole_outcome undo_open(whole_file *file, whole_outcome outcome) {
  int error = file->error;
  if (file->state) end_state(file, outcome, 0);
  file->error = error;
  return outcome;
}

// Lets go of the file after a failure or an abort: its temporary removed; outcome, or
// whole_left_temporary when the temporary stays.
whole_outcome give_up(whole_file *file, whole_outcome outcome) {
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
  if (!remove_temporary(file)) {
    file->cause = outcome;
    file->cause_error = file->error;
    file->error = errno;
    file->left_temporary = temporary_path(file);
    outcome = whole_left_temporary;
  }
  file->state->temporary[0] = '\0';
  return end_state(file, outcome, 0);
}

// Learns what the temporary of a replacement got when it was made, for keep: once per
// directory, from the first one made there.
void learn_made(whole_file *file) {
  whole_file_state *state = file->state;
  whole_old_file &old = state->old;
  made_file made;
  if (!state->own_dir && directory_made(state->held, &made)) {
    old.made_uid = made.uid;
    old.made_gid = made.gid;
    old.made_listed = made.listed;
    old.made_mode = old.st.st_mode & 0777 & ~process_umask();
    return;
  }
  // Unknown, everything is given.
  old.made_uid = static_cast<uid_t>(-1);
  old.made_gid = static_cast<gid_t>(-1);
  old.made_mode = 0;
  old.made_listed = 1;
  struct stat st;
  if (fstat(file->fd, &st) != 0) return;
  old.made_uid = st.st_uid;
  old.made_gid = st.st_gid;
  old.made_listed = flistxattr(file->fd, NULL, 0) > 0;
  old.made_mode = st.st_mode & 07777;
  if (!state->own_dir)
    directory_learn_made(state->held, made_file{st.st_uid, st.st_gid, old.made_listed});
}

// The path by which the guard holds the file at name in the file's directory (links
// followed unless nofollow), or null. Its generation is asked for only where the guard
// holds a file of its inode number: from the old file where that is the one, else from the
// file opened for reading alone.
const char *guarded_path(whole_file *file, const whole_guard *guard, int nofollow, int *is_link) {
  whole_file_state *state = file->state;
  whole_file_id there;
  if (!identity_at(state->dir, state->name, nofollow, &there, is_link)) return NULL;
  guard_entry held = guard_lookup(guard, there);
  if (!held.path) return NULL;
  int fd = state->old.fd;
  whole_file_id old_id = {state->old.st.st_dev, state->old.st.st_ino, 0, 0, 0, 0, 0};
  if (!same_inode(there, old_id))
    fd = openat(state->dir, state->name,
                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
  if (fd >= 0) generation_of(fd, &there);
  if (fd >= 0 && fd != state->old.fd) close(fd);
  if (!same_file(there, held.id)) return NULL;
  // Where neither a birth nor a generation tells them apart (a coarse clock, a file system
  // that keeps no generation), a file of this run that another process replaced or removed
  // and a later file that took its number look alike: one that is no longer where it was
  // put is not the one there now.
  whole_file_id where_put;
  if (held.recorded &&
      (!identity_at(AT_FDCWD, held.path, 0, &where_put, NULL) || !same_inode(where_put, there)))
    return NULL;
  return held.path;
}

// What the rename would replace, looked at last: nothing that the guard holds, also where
// a link put there since leads.
whole_outcome last_look(whole_file *file, const whole_guard *guard) {
  if (!guard || !guard_holds_any(guard)) return whole_ok;
  int is_link = 0;
  const char *held_as = guarded_path(file, guard, 1, &is_link);
  if (!held_as && is_link) held_as = guarded_path(file, guard, 0, NULL);
  if (!held_as) return whole_ok;
  file->guarded = held_as;
  return fail(file, whole_guarded, EEXIST);
}

// Names the file without a name while it is still open; takes the name away again when
// its close (a late write error) fails.
whole_outcome put_unnamed(whole_file *file) {
  whole_file_state *state = file->state;
  step(whole_step_before_put, file);
  begin_file_change();
  whole_outcome outcome = whole_ok;
  int error = 0;
  if (link_unnamed(file->fd, state->dir, state->name) != 0) {
    error = errno;
    outcome = error == EEXIST ? whole_name_taken : whole_put_refused;
  }
  step(whole_step_before_close, file);
  if (close(file->fd) != 0 && outcome == whole_ok) {
    error = errno;
    outcome = whole_write_failed;
    if (unlinkat(state->dir, state->name, 0) != 0) {
      file->cause = outcome;
      file->cause_error = error;
      error = errno;
      outcome = whole_left_temporary;
      file->left_temporary = state->path;  // the file itself, under its name
    }
  }
  file->fd = -1;
  end_file_change();
  file->error = error;
  return end_state(file, outcome, outcome == whole_ok);
}

// Renames the named temporary to the file's name: over the old file, or only where nothing
// has the name (a link and an unlink where the file system cannot rename so).
whole_outcome put_named(whole_file *file) {
  whole_file_state *state = file->state;
  begin_file_change();
  whole_outcome outcome = whole_ok;
  int error = 0;
  int replaced = state->old.fd >= 0;
  int put =
      replaced ? renameat(state->dir, state->temporary, state->dir, state->name)
               : renameat2(state->dir, state->temporary, state->dir, state->name, RENAME_NOREPLACE);
  if (put != 0 && !replaced && (errno == EINVAL || errno == ENOSYS)) {
    // A file system that cannot rename so: a link fails as well when the name is taken.
    step(whole_step_before_link, file);
    put = linkat(state->dir, state->temporary, state->dir, state->name, 0);
    if (put == 0 && unlinkat(state->dir, state->temporary, 0) != 0) {
      error = errno;
      outcome = whole_left_temporary;
      file->left_temporary = temporary_path(file);
    }
  }
  if (put != 0) {
    error = errno;
    outcome = error == EEXIST && !replaced ? whole_name_taken : whole_put_refused;
  }
  if (put == 0) {
    // In place: the temporary's name is the file's now, and no signal may remove it.
    forget_unfinished_file(state->unfinished);
    state->unfinished = -1;
    state->temporary[0] = '\0';
  }
  end_file_change();
  if (put != 0) return give_up(file, fail(file, outcome, error));
  file->error = error;
  return end_state(file, outcome, 1);
}

// Gives a replacement what it keeps of the old file, and the file the mode asked for.
whole_outcome keep_old(whole_file *file) {
  whole_file_state *state = file->state;
  if (state->old.fd >= 0) {
    learn_made(file);
    mode_t old_mode = state->old.st.st_mode & 0777;
    if (state->keep) {
      if (state->keep(&state->old, file->fd) != 0) return fail(file, whole_keep_refused, errno);
    } else if (state->old.made_mode != old_mode && fchmod(file->fd, old_mode) != 0) {
      return fail(file, whole_keep_refused, errno);
    }
  }
  if (state->mode != whole_keep_mode && fchmod(file->fd, state->mode) != 0)
    return fail(file, whole_mode_refused, errno);
  return whole_ok;
}

// Moves the file from OPEN to its name, or back to CLOSED with nothing left.
whole_outcome commit(whole_file *file, whole_guard *guard) {
  whole_file_state *state = file->state;
  whole_outcome outcome = keep_old(file);
  if (outcome != whole_ok) return give_up(file, outcome);
  whole_file_id made = {};
  int record = guard && guard->record;
  std::atomic<int> unknown(-1);
  std::atomic<int> *generations = state->own_dir ? &unknown : directory_generations(state->held);
  if (record && !identity_of_fd(file->fd, &made, generations)) record = 0;
  const char *path = state->path;
  if (!state->temporary[0]) {
    outcome = put_unnamed(file);
  } else {
    step(whole_step_before_close, file);
    int closed = close(file->fd) == 0;
    file->fd = -1;
    if (!closed) return give_up(file, fail(file, whole_write_failed, errno));
    step(whole_step_before_look, file);
    if (state->old.fd >= 0 && (outcome = last_look(file, guard)) != whole_ok)
      return give_up(file, outcome);
    step(whole_step_before_put, file);
    outcome = put_named(file);
  }
  // No memory to record it: the run is judged by what the guard held before.
  if (outcome == whole_ok && record) guard_record(guard, made, path);
  return outcome;
}

// Opens the file, a new one or a replacement; the state CLOSED again on a failure.
whole_outcome open_file(whole_file *file, const char *path, mode_t mode, int replace,
                        int follow_links, whole_keep_fn keep) {
  whole_outcome outcome = start_state(file, path, mode, keep);
  if (!replace) {
    if (outcome == whole_ok) outcome = place(file);
    if (outcome == whole_ok) outcome = make_new(file);
    if (outcome != whole_ok) return undo_open(file, outcome);
    return whole_ok;
  }
  if (outcome == whole_ok) outcome = place(file);
  int absent = 0;
  if (outcome == whole_ok) outcome = open_old(file, follow_links, &absent);
  if (absent) {
    outcome = make_new(file);
  } else if (outcome == whole_ok) {
    // Never more permissions than the old file has, until it is whole.
    outcome = make_temporary(file, file->state->old.st.st_mode & 0777);
  }
  if (outcome != whole_ok) return undo_open(file, outcome);
  return whole_ok;
}

// An open that found every descriptor taken waits for the replaced files that the closer
// still holds, and is tried once more where that freed any.
whole_outcome open_or_wait(whole_file *file, const char *path, mode_t mode, int replace,
                           int follow_links, whole_keep_fn keep) {
  whole_outcome outcome = open_file(file, path, mode, replace, follow_links, keep);
  if (outcome == whole_no_place && (file->error == EMFILE || file->error == ENFILE) &&
      settle_replaced())
    outcome = open_file(file, path, mode, replace, follow_links, keep);
  return outcome;
}

}  // namespace

whole_outcome whole_file_open_new(whole_file *file, const char *path, mode_t mode) {
  return open_or_wait(file, path, mode, 0, 0, NULL);
}

whole_outcome whole_file_open_replacement(whole_file *file, const char *path, mode_t mode,
                                          int follow_links, whole_keep_fn keep) {
  return open_or_wait(file, path, mode, 1, follow_links, keep);
}

int whole_file_start_writer(pthread_t *thread, void *(*run)(void *), void *argument) {
  catch_ending_signals();
  learn_process();
  return start_writer(thread, run, argument);
}

FILE *whole_file_stream(whole_file *file) {
  int copy = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return NULL;
  FILE *stream = fdopen(copy, "w");
  if (!stream) {
    int error = errno;
    close(copy);
    errno = error;
  }
  return stream;
}

whole_outcome whole_file_finish(whole_file *file, FILE *stream, int written, whole_guard *guard) {
  if (!file->state) misused("whole_file_finish");
  int error = 0;
  if (stream) {
    errno = 0;
    if (fflush(stream) != 0 || ferror(stream)) error = errno ? errno : EIO;
    if (fclose(stream) != 0 && error == 0) error = errno ? errno : EIO;
  }
  if (!written && error == 0) error = EIO;
  if (error == 0) return commit(file, guard);
  whole_outcome outcome = give_up(file, whole_write_failed);
  if (outcome == whole_write_failed) file->error = error;
  return outcome;
}

whole_outcome whole_file_abort(whole_file *file) {
  if (!file->state) misused("whole_file_abort");
  return give_up(file, whole_ok);
}

int whole_file_has_temporary(const whole_file *file) {
  return file->state && file->state->temporary[0];
}

int whole_file_settle(void) {
  return settle_replaced();
}

void whole_file_end(void) {
  stop_closer();
  release_ending_signals();
  forget_naming();  // learned again, as the process's credentials may change
  release_all_directories();
}
