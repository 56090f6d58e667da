// Whole files: a file that both tools write is seen under its name whole or not at all,
// however the run ends. The one component that makes, fills and puts such files in place.
//
// Calling sequence:
//
//   whole_file file;
//   whole_outcome outcome = whole_file_open_new(&file, path, mode);
//     or  = whole_file_open_replacement(&file, path, mode, follow_links, keep);
//   if (outcome != whole_ok) { report outcome: nothing was made, nothing was opened }
//   write the bytes to file.fd, never closing it (whole_file_stream gives a stream);
//   if every byte went:  outcome = whole_file_commit(&file, &guard);   report it
//   else                 outcome = whole_file_abort(&file);    whole_ok unless it lingers
//   ... the next file ...
//   whole_file_end();    before another program runs, and when the last file is done
//
// Several threads may open, fill and commit files at once: the first writer is the
// caller's own thread, every other one is started by whole_file_start_writer and joined
// before whole_file_end.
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
//   that whole_file_start_writer starts block these signals, so that the caller's thread
//   takes them and waits for no lock of theirs. SIGXFSZ is ignored, so that a write
//   past the file-size limit fails with EFBIG as any other write does. A signal that the
//   caller ignores stays ignored.
#ifndef WHOLEFILE_WHOLE_FILE_H_
#define WHOLEFILE_WHOLE_FILE_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

// What tells one file from another, also from a later file that reuses its inode number:
// its generation, which the file system draws anew for each file it makes, where it keeps
// one, and its birth time (a coarse clock may give two files one birth).
struct whole_file_id {
  uint64_t device;
  uint64_t inode;
  int64_t birth_seconds;
  uint32_t birth_nanoseconds;
  int birth_known;
  uint32_t generation;
  int generation_known;
};

// How an open or a commit ended. Each caller turns it into its own words through one table;
// whole_file.error holds the errno behind it.
enum whole_outcome {
  whole_ok,              // opened; or in place, whole
  whole_no_place,        // no file can be made there: a missing or unwritable directory, a
                         // name the file system refuses, an old file the process may not write
  whole_not_regular,     // something other than a regular file has the name (a directory,
                         // FIFO, device, socket, a dangling link or one not to be followed)
  whole_keep_refused,    // the old file has what the process may not give the new one
  whole_mode_refused,    // the mode asked for could not be set
  whole_write_failed,    // the last bytes were lost when the file was closed
  whole_name_taken,      // a new file whose name something took meanwhile; left to it
  whole_guarded,         // the rename would replace a file that the guard holds
  whole_put_refused,     // the directory refuses the rename (or link) that puts it in place
  whole_left_temporary,  // a temporary could not be removed: whole_file_temporary names it
  whole_outcomes         // how many there are, for the callers' tables
};

// Files that a commit must not replace, each with the path it is known by: a set by
// identity. All zero is an empty guard; whole_guard_clear empties it again.
struct whole_guard_slot {
  whole_file_id id;
  const char *path;  // null in an empty slot
  int recorded;      // put in place by a commit, and closed since: it may be gone
};
struct whole_guard {
  whole_guard_slot *slots;
  size_t slot_count;
  size_t used;
  int record;  // 1: each commit adds the file it put in place
};

// Adds the file open on fd, known as path (which must outlive the guard); 0 when fstat fails.
int whole_guard_hold_fd(whole_guard *guard, int fd, const char *path);
void whole_guard_clear(whole_guard *guard);

struct whole_file;
// What a replacement keeps of the file it replaces; 0, or -1 with errno.
typedef int (*whole_keep_fn)(whole_file *file);

// The mode that keeps what the file would have anyway: the replaced file's, or for a new
// one 0666 less the umask (or as the directory's default access list says).
const mode_t whole_keep_mode = static_cast<mode_t>(-1);

// A file while it is written. fd is the caller's to write to; the rest is the component's.
struct whole_file {
  int fd;               // where the bytes go; -1 once committed or aborted
  int error;            // errno of the last outcome that was not whole_ok
  const char *guarded;  // with whole_guarded: the path the guard holds the file by
  const char *path;     // as the caller gave it
  mode_t mode;          // what the file gets, or whole_keep_mode
  int dir;              // the held directory in which the file takes its name
  int own_dir;          // 1 when dir was opened for this file alone (reached through links)
  const char *name;     // the entry in dir that the file takes
  char *own_name;       // name, when following links made it
  char temporary[32];   // the temporary's name in dir; empty for a file without a name
  int unfinished;       // the temporary's mark among the files that a signal removes
  int old;              // with a replacement, the old file, read-only; else -1
  struct stat old_st;   // what old is
  int old_flags;        // old's inode flags, -1 where the file system keeps none
  int old_flags_error;  // errno when they could not be read for another reason, else 0
  ssize_t old_listed;   // the size of old's list of extended attributes, -1 with old_error
  int old_list_error;   // errno when old's attributes could not be listed, else 0
  uid_t made_uid;       // what the temporary got when it was made, for keep
  gid_t made_gid;
  mode_t made_mode;
  int made_listed;     // it has extended attributes of its own (a default access list)
  whole_keep_fn keep;  // null: a replacement keeps nothing but the permission bits
  void *dir_info;      // what the component knows of dir
};

// Opens a new file that takes path's name once whole, and only where nothing has that
// name by then; mode is set after the bytes (whole_keep_mode: 0666 less the umask).
whole_outcome whole_file_open_new(whole_file *file, const char *path, mode_t mode);
// Opens the replacement of the regular file at path (where follow_links is 1, also of the
// one that a link there leads to, as the kernel follows it). When nothing has the name, a
// new file is opened instead, as whole_file_open_new does. keep (null for nothing) gives
// the new file what the old has; mode, unless whole_keep_mode, is set after it.
whole_outcome whole_file_open_replacement(whole_file *file, const char *path, mode_t mode,
                                          int follow_links, whole_keep_fn keep);
// A stream on a copy of file's descriptor, for writing through the C library; the caller
// closes it (fclose) before the commit or the abort. Null when none can be had.
FILE *whole_file_stream(whole_file *file);
// Puts the file in place: keeps what a replacement keeps, closes it, looks once more at
// what the rename would replace (nothing that the guard holds, links followed) and puts it
// there. On anything but whole_ok, no piece of it is left under its name and an old file
// stays as it was. A guard with record set then holds the file too.
whole_outcome whole_file_commit(whole_file *file, whole_guard *guard);
// Removes what was written; whole_ok, or whole_left_temporary.
whole_outcome whole_file_abort(whole_file *file);
// The temporary's path (directory as the caller spelled it), for a message; a static
// buffer, valid until the next call.
const char *whole_file_temporary(const whole_file *file);
// The most files that one thread may have open at once (opened, neither committed nor
// aborted yet); beyond it an open may be refused with whole_no_place and EMFILE.
const int whole_files_per_thread = 16;
// Starts a thread that writes whole files beside the calling one, as many as the caller
// likes, the caller's own among them: every call of this component is safe from all of
// them at once. The signals that end the run are blocked in the thread, so that the
// caller's thread always takes them and removes what every writer had unfinished. The
// caller joins it (pthread_join) before whole_file_end; 0 with errno when it cannot start.
int whole_file_start_writer(pthread_t *thread, void *(*run)(void *), void *argument);
// Waits until the files that replacements put out of place are freed, which a thread of
// the component does after a while; 1 when any still held room. A write that found the
// device full (ENOSPC, EDQUOT) may then succeed when tried again.
int whole_file_settle(void);
// Frees what replacements put out of place, gives every signal back the action it had,
// and lets the held directories go.
void whole_file_end(void);

// What a replacement of druxchop keeps (a whole_keep_fn): the owner where the process may
// set it, the group (else the old file is kept: -1 with EPERM), the extended attributes that
// /etc/xattr.conf lets pass (file capabilities among them), the access list, the mode with
// its set-id bits, and the inode flags that do not limit writing (nodump, noatime, sync,
// nocow, compression, notail). Lives apart, with libacl and libattr.
int whole_file_keep_attributes(whole_file *file);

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

#endif  // WHOLEFILE_WHOLE_FILE_H_
