// Inside the whole-file component: the file that a replacement replaces, examined before
// anything is made: opened without being written, links walked as the kernel walks them,
// and judged by who may write it.
#ifndef WHOLEFILE_OLD_FILE_H_
#define WHOLEFILE_OLD_FILE_H_

#include <sys/types.h>

#include "wholefile/whole_file.h"

// Learns the process's credentials and umask, once per process; before any writer but the
// first runs, since the umask is read by setting it for a moment.
void learn_process(void);
// The umask that learn_process found.
mode_t process_umask(void);
// Opens the old file at the file's entry for reading into file->state->old (*absent set
// when nothing has the name), never following a link there but as the kernel does (and
// only where follow_links is 1), never opening anything for writing, and learns what a
// replacement keeps of it. whole_ok where it is a regular file that the process may write.
whole_outcome open_old(whole_file *file, int follow_links, int *absent);

#endif  // WHOLEFILE_OLD_FILE_H_
