// Inside the whole-file component: named temporaries, ".TOOL temporary XXXXXX" beside the
// name they are renamed to. The blank keeps every name a listing can hold (which has none)
// from ever meeting one.
#include "wholefile/temporaries.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "hostsvc/hostsvc.h"
#include "wholefile/ending_signals.h"
#include "wholefile/file_state.h"
#include "wholefile/locking.h"

namespace {

whole_mutex naming_lock;
const char *tool_name GUARDED_BY(naming_lock) = "whole-file";
// Tells the names of temporaries apart, within a process and across.
uint64_t name_state GUARDED_BY(naming_lock);

// Writes the temporary's name for its next try into state->temporary.
void fill_name(whole_file_state *state) {
  whole_lock held(naming_lock);
  if (name_state == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    name_state = (uint64_t(getpid()) << 32) ^ uint64_t(now.tv_nsec) ^ uint64_t(now.tv_sec) << 20;
  }
  // A step of a 64-bit linear congruential generator; its high bits are well mixed.
  name_state = name_state * 6364136223846793005u + 1442695040888963407u;
  uint64_t bits = name_state >> 16;
  char x[7];
  for (int i = 0; i < 6; i++, bits /= 62)
    x[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[bits % 62];
  x[6] = '\0';
  snprintf(state->temporary, sizeof state->temporary, ".%s temporary %s", tool_name, x);
}

}  // namespace

void whole_file_name_temporaries(const char *tool) {
  whole_lock held(naming_lock);
  if (strlen(tool) <= static_cast<size_t>(kMostToolName)) tool_name = tool;
}

whole_outcome make_temporary(whole_file *file, mode_t mode) {
  whole_file_state *state = file->state;
  // An append-only directory would let the temporary in and never out again.
  // (A directory reached through links is not held: there the rename itself tells.)
  if (!state->own_dir && directory_refuses_removal(state->held))
    return fail(file, whole_put_refused, EPERM);
  for (int attempt = 0; attempt < 100; attempt++) {
    fill_name(state);
    begin_file_change();
    file->fd = openat(state->dir, state->temporary,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    int error = errno;
    if (file->fd >= 0 &&
        (state->unfinished = add_unfinished_file(state->dir, state->temporary)) < 0) {
      // More unfinished files than a signal could remove: this one is not made.
      unlinkat(state->dir, state->temporary, 0);
      close(file->fd);
      file->fd = -1;
      error = EMFILE;
    }
    end_file_change();
    if (file->fd >= 0) return whole_ok;
    if (error != EEXIST) {
      state->temporary[0] = '\0';
      return fail(file, whole_no_place, error);
    }
  }
  state->temporary[0] = '\0';
  return fail(file, whole_no_place, EEXIST);
}

int remove_temporary(whole_file *file) {
  whole_file_state *state = file->state;
  if (!state->temporary[0]) return 1;
  begin_file_change();
  int removed = unlinkat(state->dir, state->temporary, 0) == 0 || errno == ENOENT;
  int error = errno;
  forget_unfinished_file(state->unfinished);
  state->unfinished = -1;
  end_file_change();
  errno = error;
  return removed;
}

const char *temporary_path(const whole_file *file) {
  const whole_file_state *state = file->state;
  static thread_local char path[PATH_MAX + 64];
  size_t length = state->own_dir ? 0 : host_last_component(state->path);
  snprintf(path, sizeof path, "%.*s%s", static_cast<int>(length), state->path, state->temporary);
  return path;
}
