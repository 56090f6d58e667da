// Inside the whole-file component: what it keeps of a file while it is written, behind the
// caller's handle, and the two helpers every step uses.
#ifndef WHOLEFILE_FILE_STATE_H_
#define WHOLEFILE_FILE_STATE_H_

#include <sys/types.h>

#include "wholefile/held_dirs.h"
#include "wholefile/whole_file.h"

// The longest tool name that whole_file_name_temporaries takes.
const int kMostToolName = 24;

struct whole_file_state {
  const char *path;    // as the caller gave it
  mode_t mode;         // what the file gets, or whole_keep_mode
  whole_keep_fn keep;  // null: a replacement keeps nothing but the permission bits
  held_dir *held;      // the held directory of path, null until it is held
  int dir;             // where the file takes its name: held's descriptor, or own_dir's
  int own_dir;         // 1 when dir was opened for this file alone (reached through links)
  const char *name;    // the entry in dir that the file takes
  char *own_name;      // name, when following links made it
  char temporary[kMostToolName + 24];  // the temporary's name in dir; empty for none
  int unfinished;                      // the temporary's mark among the files that a signal removes
  whole_old_file old;  // with a replacement, the old file (old.fd); else old.fd is -1
};

// Answers outcome, with error as the file's errno.
inline whole_outcome fail(whole_file *file, whole_outcome outcome, int error) {
  file->error = error;
  return outcome;
}
// Lets a test act at the step.
inline void step(whole_step at, whole_file *file) {
  if (whole_file_test_hook) whole_file_test_hook(at, file);
}

#endif  // WHOLEFILE_FILE_STATE_H_
