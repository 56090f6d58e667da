// Host services: the one header of the library that both tools share for what the host
// does for them alike: opening and examining files, search along a path list, and starting
// programs; thin wrappers that keep no state. Files that the tools put in place whole are
// written through wholefile/whole_file.h instead.
#ifndef HOSTSVC_HOSTSVC_H_
#define HOSTSVC_HOSTSVC_H_

#include <stddef.h>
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
// else. A FIFO or device that took the name since it was examined is opened without
// blocking and turned away, so the call never waits for a writer.
int host_open_regular(const char *path);
// Gives every closed standard descriptor (0, 1, 2) to /dev/null, opened in the direction
// that fails as the closed descriptor would, so no later open takes its number.
void host_hold_standard_descriptors(void);

// What a file that a process makes for itself is found to be at its name, a link there
// never followed.
enum host_own_kind {
  host_own_absent,       // nothing has the name
  host_own_ok,           // a regular file of the process's user that has no other name
  host_own_link,         // a symbolic link, or a file that has another name as well
  host_own_foreign,      // something that another user owns
  host_own_not_regular,  // a directory, FIFO, device or socket of the process's user
  host_own_unknown,      // it cannot be examined (errno tells why)
};
// Judges what path names as host_own_kind says.
host_own_kind host_judge_own_file(const char *path);
// Opens path for reading where it is host_own_ok, judged on the descriptor itself, never
// following a link there nor waiting for a FIFO's writer; *fd gets the descriptor, or -1
// with any other answer.
host_own_kind host_open_own_file(const char *path, int *fd);
// Holds an exclusive lock on the directory at path, waiting while another process holds
// it, until the process ends (however it ends) or gives the descriptor back: the
// descriptor, which no child inherits, or -1 with errno where the directory cannot be
// opened or its file system keeps no such lock.
int host_lock_directory(const char *path);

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
// 1 when a and b name one file: both lead (links followed) to one existing file, or, when
// either is missing, both lead to the same entry of one directory, links followed to where
// they end, dangling or not.
int host_names_one_file(const char *a, const char *b);
// 1 when both identities are those of one file.
int host_same_file(const host_file_id *a, const host_file_id *b);
// A hash of the identity, well mixed in all its bits, for sets of files.
uint64_t host_file_id_hash(const host_file_id *id);

// ---- Paths, as text.

// A chain of links longer than this is a loop, as the kernel counts.
const int host_most_link_hops = 40;
// The length of path's directory part: 0 where it has no '/', 1 for an entry of the root
// directory ("/x"), else the bytes before its last '/'.
size_t host_directory_length(const char *path);
// Where path's last component begins: just after its last '/', else 0.
size_t host_last_component(const char *path);
// The chain of links at path followed to its last entry, which need not exist: a new
// malloc'd path, relative targets read from their link's directory; null without memory.
char *host_final_entry(const char *path);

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
// 1 when a Linux kernel would refuse to start a program with argv and this process's
// environment as too long, counted as kernels since 4.18 count (older ones take as much or
// more): the strings of both, the program's path, a pointer for each string and what the
// "#!" lines of a script add, against a quarter of the stack limit, at least 128 KiB and at
// most 6 MiB; or one string longer than 128 KiB. 0 when it may be started.
int host_argv_too_long(char *const argv[]);
// From here on, SIGHUP, SIGINT and SIGTERM (each that the caller does not ignore) are
// passed on to the child that host_run_program waits for, which then waits on until that
// child has ended; at any other time they end the process at once, by their default
// action. Only the first one that came is remembered.
void host_forward_signals(void);
// The first signal passed on since host_forward_signals; 0 for none.
int host_forwarded_signal(void);
// Flushes every output stream and ends the process by signal_number, its default action
// given back; never returns.
[[noreturn]] void host_end_by_signal(int signal_number);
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
