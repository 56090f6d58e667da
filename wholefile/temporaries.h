// Inside the whole-file component: named temporaries, made beside the name that the file
// takes, where a replacement is written and where no file without a name can be had.
#ifndef WHOLEFILE_TEMPORARIES_H_
#define WHOLEFILE_TEMPORARIES_H_

#include <sys/types.h>

#include "wholefile/whole_file.h"

// Makes the named temporary that takes the bytes into file->fd, with mode less the umask;
// a signal from here on removes it.
whole_outcome make_temporary(whole_file *file, mode_t mode);
// Removes the file's named temporary (1 when it has none); 0 with errno when it stays.
int remove_temporary(whole_file *file);
// The temporary's path as the caller spelled its directory, for a message: a buffer of
// the thread's, valid until its next call.
const char *temporary_path(const whole_file *file);

#endif  // WHOLEFILE_TEMPORARIES_H_
