// Whole files: a file that both tools write is seen under its name whole or not at all,
// however the run ends. The one component that makes, fills and puts such files in place.
//
// Calling sequence:
//
//   whole_file_name_temporaries("tool");   once, before the first file
//   whole_file file;
//   whole_outcome outcome = whole_file_open_new(&file, path, mode);
//     or  = whole_file_open_replacement(&file, path, mode, follow_links, keep);
//   if (outcome != whole_ok) { report outcome: nothing was made, nothing was opened }
//   write the bytes to file.fd, never closing it, or through stream = whole_file_stream(&file);
//   outcome = whole_file_finish(&file, stream or NULL, every_byte_went, &guard);   report it
//     (or, to give the file up: outcome = whole_file_abort(&file): whole_ok unless it lingers)
//   ... the next file ...
//   whole_file_end();    before another program runs, and when the last file is done
//
// A handle is finished once: a second finish or abort of it, or one of a handle that no
// open succeeded on, ends the process with a message, as a fault of the caller.
//
// Several threads may open, fill and finish files at once: the first writer is the
// caller's own thread, every other one is started by whole_file_start_writer (or
// wholefile/fan_out.h) and joined before whole_file_end.
//
// How it keeps its promises:
// - A new file has no name until it is whole: it is made without one (O_TMPFILE) and
//   linked once whole, by its descriptor or through /proc; where the file system cannot,
//   under a temporary beside its name, renamed there by a rename that replaces nothing
//   (or a link and an unlink). A name that something took meanwhile is left to it.
// - A replacement is written under a temporary beside the file it replaces, made with no
//   more permissions than the old file has, and renamed over it once whole. What the old
//   file has beside its bytes is given to the new one after the bytes are written, so no
//   write takes it away again: write -> keep -> close -> last look -> rename.
// - The name is resolved once: the directory is held as a descriptor and every later step
//   (open, link, rename, unlink) works relative to it. A link is followed only as the
//   kernel follows it for this process; nothing but a regular file is opened for writing.
// - From the first open until whole_file_end, each signal that ends the process and comes
//   from outside it (a user, a limit, job control) removes the temporary that is being
//   written (by each writer thread) and then ends the process by that signal; the threads
//   that the component starts block these signals, so that the caller's thread takes them
//   and waits for no lock of theirs. SIGXFSZ is ignored, so that a write past the
//   file-size limit fails with EFBIG as any other write does. A signal that the caller
//   ignores stays ignored.
#ifndef WHOLEFILE_WHOLE_FILE_H_
#define WHOLEFILE_WHOLE_FILE_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

// How an open or a finish ended. Each caller turns it into its own words through one table;
// whole_file.error holds the errno behind it.
enum whole_outcome {
  whole_ok,              // opened; or in place, whole
  whole_no_place,        // no file can be made there: a missing or unwritable directory, a
                         // name the file system refuses, an old file the process may not write
  whole_not_regular,     // something other than a regular file has the name (a directory,
                         // FIFO, device, socket, a dangling link or one not to be followed)
  whole_keep_refused,    // the old file has what the process may not give the new one
  whole_mode_refused,    // the mode asked for could not be set
  whole_write_failed,    // bytes were lost: a write the caller saw fail, the stream, the close
  whole_name_taken,      // a new file whose name something took meanwhile; left to it
  whole_guarded,         // the rename would replace a file that the guard holds
  whole_put_refused,     // the directory refuses the rename (or link) that puts it in place
  whole_left_temporary,  // a temporary could not be removed: whole_file.left_temporary names it
  whole_outcomes         // how many there are, for the callers' tables
};

// Files that a finish must not replace, each with the path it is known by: a set by
// identity, the component's own. All zero is an empty guard; whole_guard_clear empties it
// again. With record set, each finish adds the file it put in place.
struct whole_guard_set;
struct whole_guard {
  whole_guard_set *set;
  int record;  // set before the first file, never while files are written
};

// Adds the file open on fd, known as path (which must outlive the guard); 0 when fstat fails
// or no memory is to be had.
int whole_guard_hold_fd(whole_guard *guard, int fd, const char *path);
void whole_guard_clear(whole_guard *guard);

// What a replacement keeps sees of the old file, read-only, and of the new one as it was
// made.
struct whole_old_file {
  int fd;           // the old file, open for reading
  struct stat st;   // what it is
  int flags;        // its inode flags, -1 where the file system keeps none
  int flags_error;  // errno when they could not be read for another reason, else 0
  ssize_t listed;   // the size of its list of extended attributes, -1 with list_error
  int list_error;   // errno when its attributes could not be listed, else 0
  uid_t made_uid;   // what the new file got when it was made
  gid_t made_gid;
  mode_t made_mode;
  int made_listed;  // the new file has extended attributes of its own (a default access list)
};
// What a replacement keeps of the file it replaces, given to the new file open on fd;
// 0, or -1 with errno.
typedef int (*whole_keep_fn)(const whole_old_file *old, int fd);

// The mode that keeps what the file would have anyway: the replaced file's, or for a new
// one 0666 less the umask (or as the directory's default access list says).
const mode_t whole_keep_mode = static_cast<mode_t>(-1);

// A file while it is written, and how it ended. The caller writes to fd and reads the rest
// after an outcome; the component keeps everything else behind state.
struct whole_file_state;
struct whole_file {
  int fd;                      // where the bytes go; -1 once finished
  int error;                   // errno of the last outcome that was not whole_ok
  const char *guarded;         // with whole_guarded: the path the guard holds the file by
  const char *left_temporary;  // with whole_left_temporary: the temporary's path (directory
                               // as the caller spelled it), valid until this thread's next
                               // outcome of that kind
  whole_outcome cause;         // with whole_left_temporary: why the file was given up, with
  int cause_error;             // its errno (whole_ok: an abort, or the file is in place)
  whole_file_state *state;     // the component's; null once finished
};

// Names the temporaries of this process ".TOOL temporary XXXXXX", so that one that a
// SIGKILL leaves tells who left it; tool is at most 24 bytes and outlives the run.
void whole_file_name_temporaries(const char *tool);
// Opens a new file that takes path's name once whole, and only where nothing has that
// name by then; it is made with mode's permission bits less the umask (no more than it is
// to have, also while it has a temporary's name), and mode is set after the bytes
// (whole_keep_mode: 0666 less the umask).
whole_outcome whole_file_open_new(whole_file *file, const char *path, mode_t mode);
// Opens the replacement of the regular file at path (where follow_links is 1, also of the
// one that a link there leads to, as the kernel follows it). When nothing has the name, a
// new file is opened instead, as whole_file_open_new does. keep (null for nothing) gives
// the new file what the old has; mode, unless whole_keep_mode, is set after it.
whole_outcome whole_file_open_replacement(whole_file *file, const char *path, mode_t mode,
                                          int follow_links, whole_keep_fn keep);
// A stream on a copy of file's descriptor, for writing through the C library, which
// whole_file_finish flushes and closes. Null with errno when none can be had.
FILE *whole_file_stream(whole_file *file);
// Finishes the file: closes stream (null where the bytes went to fd) and, where written is
// 1 and the stream held every byte, puts the file in place: keeps what a replacement keeps,
// closes it, looks once more at what the rename would replace (nothing that the guard
// holds, links followed) and puts it there. Else the file is removed, and the answer is
// whole_write_failed (error: the stream's errno, or EIO for the caller's own failure)
// unless its temporary stays. On anything but whole_ok, no piece of it is left under its
// name and an old file stays as it was. A guard with record set then holds the file too.
whole_outcome whole_file_finish(whole_file *file, FILE *stream, int written, whole_guard *guard);
// Removes what was written, without a word to write; whole_ok, or whole_left_temporary.
whole_outcome whole_file_abort(whole_file *file);
// The most files that one thread may have open at once (opened, not finished yet); beyond
// it an open may be refused with whole_no_place and EMFILE.
const int whole_files_per_thread = 16;
// Starts a thread that writes whole files beside the calling one, as many as the caller
// likes, the caller's own among them: every call of this component is safe from all of
// them at once. The thread has a small stack (whole_thread_stack) and blocks the signals
// that end the run, so that the caller's thread always takes them and removes what every
// writer had unfinished. The caller joins it (pthread_join) before whole_file_end; 0 with
// errno when it cannot start.
int whole_file_start_writer(pthread_t *thread, void *(*run)(void *), void *argument);
const size_t whole_thread_stack = 256 * 1024;
// Waits until the files that replacements put out of place are freed, which a thread of
// the component does after a while; 1 when any still held room, or was freed since the
// last call. A write that found the device full (ENOSPC, EDQUOT) may then succeed when
// tried again.
int whole_file_settle(void);
// Frees what replacements put out of place, gives every signal back the action it had,
// and lets the held directories go.
void whole_file_end(void);

// What a replacement of druxchop keeps (a whole_keep_fn): the owner where the process may
// set it, the group (else the old file is kept: -1 with EPERM), the extended attributes that
// /etc/xattr.conf lets pass (file capabilities among them), the access list, the mode with
// its set-id bits, and the inode flags that do not limit writing (nodump, noatime, sync,
// nocow, compression, notail). Lives apart, with libacl and libattr.
int whole_file_keep_attributes(const whole_old_file *old, int fd);

// ---- For the component's tests.

// The steps at which a test may act on the file system, as another process could.
enum whole_step {
  whole_step_examined,      // the name was looked at once, before a link there is followed
  whole_step_followed,      // the kernel followed the link, before its chain is read
  whole_step_before_close,  // the bytes and what is kept are there
  whole_step_before_look,   // closed, before the last look
  whole_step_before_put,    // after the last look, before the rename or link
  whole_step_before_link    // a rename that replaces nothing was refused, before the link
};
// Called at each step with the file; null (the default) for none.
extern void (*whole_file_test_hook)(whole_step step, whole_file *file);
// Whether the file is written under a named temporary (not as a file without a name).
int whole_file_has_temporary(const whole_file *file);

#endif  // WHOLEFILE_WHOLE_FILE_H_
