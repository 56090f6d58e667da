// Host services: the one header of the library that both tools share for what the host
// does for them alike: opening and examining files, temporaries and what a replacement
// carries over, search along a path list, and starting programs. Where a step's own logic
// is about the file system (the splitter's last look at what it replaces, its renames, the
// links it follows), the tool calls the system itself, as it reads, writes and removes.
#ifndef HOSTSVC_HOSTSVC_H_
#define HOSTSVC_HOSTSVC_H_

#include <stdint.h>
#include <time.h>

struct stat;

// ---- Opening files (descriptor, or -1 on every failure; new files get 0666 less umask).

// Opens path for reading.
int host_open_readonly(const char *path);
// Opens an existing path for reading and writing; never creates.
int host_open_readwrite(const char *path);
// Opens path for writing, creating it when missing and emptying it when present.
int host_create_truncate(const char *path);
// Creates path for writing; fails when anything, even a dangling link, has that name.
int host_create_exclusive(const char *path);
// Opens path for reading when it is a regular file or a link to one; -1 for anything
// else, which is never opened, so the call never blocks on a FIFO.
int host_open_regular(const char *path);
// Creates path anew for writing, never opening or following what stands there: a regular
// file of that name is removed first; for anything else that has the name (a link, a FIFO,
// a device, a directory) -1 with errno EEXIST, and it is left as it is.
int host_replace_regular(const char *path);
// Gives every closed standard descriptor (0, 1, 2) to /dev/null, opened in the direction
// that fails as the closed descriptor would, so no later open takes its number.
void host_hold_standard_descriptors(void);

// ---- Files put in place whole.

// Creates a new file in dir named pattern, whose last six characters (XXXXXX) are made
// unique, with mode less the umask; the descriptor (closed on exec), or -1 with errno.
// *path receives the file's name, dir included, as a new malloc'd string.
int host_create_temporary(const char *dir, const char *pattern, int mode, char **path);
// Opens a new file in dir that has no name until host_link_unnamed gives it one, with mode
// less the umask (or as the directory's default access list says): a file that a run
// ending in any way leaves nowhere. The descriptor (closed on exec), or -1 with errno where
// the file system or the kernel makes no such file or could not name it later; a named
// temporary then serves.
int host_create_unnamed(const char *dir, int mode);
// Gives the file that host_create_unnamed opened on fd the name path, only when nothing has
// that name; 0, or -1 with errno, EEXIST when the name is taken.
int host_link_unnamed(int fd, const char *path);
// Renames from to to only when nothing has that name (a link then an unlink where the file
// system cannot rename so); 0, or -1 with errno, EEXIST when the name is taken.
int host_rename_noreplace(const char *from, const char *to);
// Gives the file open on to (which to_st describes) what the file open on from (which
// from_st describes) has beside its bytes, owner and times: its mode, the extended
// attributes that /etc/xattr.conf lets pass, the access list, and the inode flags that do
// not limit writing (nodump, noatime, sync, nocow, compression). 0, or -1 with the errno
// of what could not be carried over.
int host_copy_file_attributes(int from, const struct stat *from_st, int to,
                              const struct stat *to_st);

// ---- Queries on an open descriptor.

// Size of the regular file open on fd; 0 for anything else, for a failure, and for a
// file of 2 GiB or more, whose size an int cannot hold.
int host_regular_file_length(int fd);
// Size of the regular file open on fd in 64 bits; -1 when fd is not an open regular file.
int64_t host_regular_file_length64(int fd);
// st_mtime of the file open on fd; 0 when fstat fails.
time_t host_mtime_of_fd(int fd);

// ---- Predicates on a name (exactly 0 or 1; 0 whenever stat fails; links are followed).

int host_path_exists(const char *path);
int host_path_is_regular(const char *path);
int host_path_is_directory(const char *path);
// The owner-write bit alone decides; who asks plays no part.
int host_path_is_user_writable(const char *path);
// st_mtime of path; 0 when stat fails.
time_t host_mtime_of_path(const char *path);

// What tells one file from another, whatever path names it.
struct host_file_id {
  uint64_t device;
  uint64_t inode;
};
// The identity of the file that st describes.
host_file_id host_file_id_of_stat(const struct stat *st);
// The identity of the file that path names, links followed; 0 when stat fails.
int host_file_id_of_path(const char *path, host_file_id *id);
// The identity of the file open on fd; 0 when fstat fails.
int host_file_id_of_fd(int fd, host_file_id *id);
// 1 when a and b name one file: both lead (links followed) to one existing file, or, when
// either is missing, both are the same entry of one directory.
int host_names_one_file(const char *a, const char *b);
// 1 when both identities are those of one file.
int host_same_file(const host_file_id *a, const host_file_id *b);
// A hash of the identity, well mixed in all its bits, for sets of files.
uint64_t host_file_id_hash(const host_file_id *id);

// ---- Environment and time.

// The value of an environment variable, borrowed from the environment: null and 0 when
// unset, a non-null pointer and 0 when set but empty. length may be null.
void host_env_value(const char *name, int *length, const char **value);
// gmtime of *t, fields unadjusted (year since 1900, month from 0); all six 0 on failure.
void host_utc_breakdown(const time_t *t, int *year, int *month, int *day, int *hour, int *minute,
                        int *second);

// ---- Constant queries on this host's conventions.

int host_constant_minus_one(void);   // -1
int host_option_char(void);          // '-', which begins a command-line option
int host_constant_one(void);         // 1
int host_constant_digit_one(void);   // '1'
int host_directory_separator(void);  // '/'
int host_path_list_separator(void);  // ':', between the entries of a path list
// The suffix of an object file: ".o".
void host_object_file_suffix(int *length, const char **text);
// A suffix that this host's file names do without, as other hosts need one: the empty text.
void host_empty_suffix_a(int *length, const char **text);
// A second such suffix, kept beside the first for the same reason: the empty text.
void host_empty_suffix_b(int *length, const char **text);
// What a program's file name carries on this host: the empty text.
extern const char host_executable_suffix[];

// ---- Processes. Each flushes every C library output stream before it forks.

// Runs argv[0] with argv and waits for that child: 0 when it exits with 0, else 4. A
// child whose execv fails ends at once with _exit(4), running nothing of the caller's.
int host_run_and_wait(char *const argv[]);
// What host_run_program learned of a run besides its result.
struct host_run_report {
  int start_error;  // errno of the fork or execv that failed; 0 when the program started
  int end_signal;   // the signal that ended the program; 0 when it exited
};
// host_run_and_wait that also tells why a program could not be started or how it ended.
int host_run_program(char *const argv[], host_run_report *report);
// 1 when no Linux kernel would start a program with argv and this process's environment
// under its stack limit: the strings alone pass the largest limit that the stack allows,
// or one of them passes the limit of a single argument. 0 when it may be started, and
// whenever that cannot be told ahead (an unlimited stack): the exec itself then decides.
int host_argv_surely_too_long(char *const argv[]);
// Starts argv[0] without waiting: the child's pid, or -1 (in the child when execv fails).
int host_start_process(char *const argv[]);
// Waits for any child; *status gets the low 16 bits of its status (0 when wait fails).
int host_wait_child(int *status);
// Ends the process through exit, so exit handlers run and streams are flushed.
[[noreturn]] void host_exit(int status);

// ---- Search along a path list (entries split at ':', empty entries skipped).
// Each returns a new malloc'd string owned by the caller, or null when nothing is found
// or no memory is to be had.

// A name with '/' is tested as written; otherwise the first regular file along list.
char *host_find_regular_file(const char *name, const char *path_list);
// As host_find_regular_file, after adding the executable suffix when name lacks it.
char *host_find_program(const char *name, const char *path_list);
// host_find_program along the value of PATH (a null list when PATH is unset).
char *host_find_program_on_path(const char *name);

#endif  // HOSTSVC_HOSTSVC_H_
