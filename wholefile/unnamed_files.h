// Inside the whole-file component: files without a name (O_TMPFILE), and how one takes
// its name once whole.
#ifndef WHOLEFILE_UNNAMED_FILES_H_
#define WHOLEFILE_UNNAMED_FILES_H_

#include <stddef.h>

#include "wholefile/whole_file.h"

// Makes the file without a name that takes the bytes of a new file into file->fd, or,
// where none can be had in its directory, a named temporary.
whole_outcome make_new(whole_file *file);
// Gives the file without a name open on fd the entry name in dir; 0, or -1 with errno
// (EEXIST: something has the name).
int link_unnamed(int fd, int dir, const char *name);
// The path of fd's link in /proc, into link (64 bytes are enough).
void proc_link_of(int fd, char *link, size_t size);
// Forgets how files without a name are named here, to be learned again: the process's
// credentials may change.
void forget_naming(void);

#endif  // WHOLEFILE_UNNAMED_FILES_H_
