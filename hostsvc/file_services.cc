// Host file services: opens, the standard descriptors, lengths, predicates on names, the
// identities of files, times, environment, UTC and constants; thin wrappers without state.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostsvc.h"

namespace {

// The umask clears bits from this when a file is made: with umask 022 a new file gets 0644. An
// existing file that is truncated keeps its own mode.
const mode_t kNewFileMode = 0666;

int open_result(int fd) {
  return fd < 0 ? -1 : fd;
}

// Fills *st from stat(path); 0 when the path cannot be examined.
int stat_path(const char *path, struct stat *st) {
  // stat follows symbolic links, so a dangling link gives 0, and host_path_exists answers 0 for it
  // as well.
  return stat(path, st) == 0;
}

int mode_kind(const struct stat &st) {
  return st.st_mode & S_IFMT;
}

// Opens path with flags only when it is a regular file, which nothing else (a device, a
// FIFO) is opened to learn; -1 otherwise. O_NONBLOCK keeps a FIFO that took the place of
// the file since it was examined from blocking the open, and fstat turns it away.
int open_if_regular(const char *path, int flags) {
  struct stat st;
  if (!stat_path(path, &st) || mode_kind(st) != S_IFREG) return -1;
  int fd = open(path, flags | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || mode_kind(st) != S_IFREG) {
    close(fd);
    return -1;
  }
  // O_NONBLOCK served the open alone; the caller gets a descriptor with the ordinary blocking
  // mode.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The first test that matches decides, so another user's directory is foreign rather than not
// regular. A link shows up here only in what lstat filled in; fstat describes an opened file.
host_own_kind own_kind(const struct stat &st) {
  if (S_ISLNK(st.st_mode)) return host_own_link;
  if (st.st_uid != geteuid()) return host_own_foreign;
  if (!S_ISREG(st.st_mode)) return host_own_not_regular;
  // A second name could be anywhere, a file that another user reads or the process's own.
  if (st.st_nlink > 1) return host_own_link;
  return host_own_ok;
}

}  // namespace

int host_open_readonly(const char *path) {
  return open_result(open(path, O_RDONLY));
}

int host_open_readwrite(const char *path) {
  return open_result(open(path, O_RDWR));
}

int host_create_truncate(const char *path) {
  return open_result(open(path, O_WRONLY | O_CREAT | O_TRUNC, kNewFileMode));
}

// O_EXCL makes this fail with EEXIST when the name is taken, even by a dangling link, so success
// means that this call made the file.
int host_create_exclusive(const char *path) {
  return open_result(open(path, O_WRONLY | O_CREAT | O_EXCL, kNewFileMode));
}

int host_open_regular(const char *path) {
  return open_if_regular(path, O_RDONLY);
}

// lstat judges the name itself, so a link is reported as a link whatever it points to.
host_own_kind host_judge_own_file(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? host_own_absent : host_own_unknown;
  return own_kind(st);
}

// Only host_own_ok comes with an open descriptor, which the caller must close. The verdict comes
// from fstat on the opened file, so replacing the name afterwards cannot change what was judged.
host_own_kind host_open_own_file(const char *path, int *fd) {
  *fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (*fd < 0) {
    if (errno == ELOOP) return host_own_link;
    // What cannot be opened is judged by its name: a socket, another user's file.
    host_own_kind kind = host_judge_own_file(path);
    // A name that looks fine but would not open, such as the user's own file with mode 0200, must
    // not come out as ok, since there is no descriptor to go with it.
    return kind == host_own_ok ? host_own_unknown : kind;
  }
  struct stat st;
  host_own_kind kind = fstat(*fd, &st) == 0 ? own_kind(st) : host_own_unknown;
  if (kind != host_own_ok) {
    // close may overwrite the errno that the caller is to see.
    int error = errno;
    close(*fd);
    *fd = -1;
    errno = error;
    return kind;
  }
  fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  return kind;
}

// Waits until the exclusive lock is granted and returns the descriptor that holds it; closing that
// descriptor gives the lock up. The lock is advisory: it holds back only those who also call
// flock.
int host_lock_directory(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int locked;
  do {
    locked = flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void host_hold_standard_descriptors(void) {
  // Standard input is held write-only and the outputs read-only: a read of the one or a
  // write to the others then fails, as it would on the closed descriptor.
  const int directions[] = {O_WRONLY, O_RDONLY, O_RDONLY};
  // Going upwards matters: open returns the lowest free number, so once 0 is taken a closed 1 is
  // normally filled by open itself, and dup2 is needed only when another number came back.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", directions[fd]);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

int64_t host_regular_file_length64(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || mode_kind(st) != S_IFREG) return -1;
  return static_cast<int64_t>(st.st_size);
}

// 0 stands for an empty file, a failure, something not regular and a length above INT32_MAX alike;
// host_regular_file_length64 tells these apart.
int host_regular_file_length(int fd) {
  int64_t length = host_regular_file_length64(fd);
  if (length < 0 || length > INT32_MAX) return 0;
  return static_cast<int>(length);
}

time_t host_mtime_of_fd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_mtime : 0;
}

int host_path_exists(const char *path) {
  struct stat st;
  return stat_path(path, &st);
}

int host_path_is_regular(const char *path) {
  struct stat st;
  return stat_path(path, &st) && mode_kind(st) == S_IFREG;
}

int host_path_is_directory(const char *path) {
  struct stat st;
  return stat_path(path, &st) && mode_kind(st) == S_IFDIR;
}

// Looks at the owner's write bit alone, not at whether this process may write: mode 0444 gives 0
// even for root.
int host_path_is_user_writable(const char *path) {
  struct stat st;
  return stat_path(path, &st) && (st.st_mode & S_IWUSR) != 0;
}

time_t host_mtime_of_path(const char *path) {
  struct stat st;
  return stat_path(path, &st) ? st.st_mtime : 0;
}

host_file_id host_file_id_of_stat(const struct stat *st) {
  return host_file_id{static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino)};
}

int host_file_id_of_path(const char *path, host_file_id *id) {
  struct stat st;
  if (!stat_path(path, &st)) return 0;
  *id = host_file_id_of_stat(&st);
  return 1;
}

int host_same_file(const host_file_id *a, const host_file_id *b) {
  return a->device == b->device && a->inode == b->inode;
}

// Adding 1 lets a device numbered 0 still contribute, and the last step folds high bits into the
// low ones.
uint64_t host_file_id_hash(const host_file_id *id) {
  uint64_t hash = id->inode * 0x9e3779b97f4a7c15u ^ (id->device + 1) * 0xc2b2ae3d27d4eb4fu;
  return hash ^ hash >> 31;
}

namespace {

// The identity of the directory that holds path's last entry, and that entry's name.
int entry_of(const char *path, host_file_id *dir, const char **last) {
  *last = path + host_last_component(path);
  // "name" has length 0 and is looked up in ".", while "/name" has length 1 and gives "/".
  size_t length = host_directory_length(path);
  if (length == 0) return host_file_id_of_path(".", dir);
  char *dir_path = strndup(path, length);
  if (!dir_path) return 0;
  int known = host_file_id_of_path(dir_path, dir);
  free(dir_path);
  return known;
}

}  // namespace

// "a/b/c" gives 3, "/x" gives 1 so that the root keeps its slash, and "x" gives 0.
size_t host_directory_length(const char *path) {
  const char *slash = strrchr(path, '/');
  return !slash ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
}

size_t host_last_component(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

// Follows links by hand, so the end of a chain is found even when nothing exists there. The caller
// frees the result, which is null when memory runs out.
char *host_final_entry(const char *path) {
  char *current = strdup(path);
  for (int hops = 0; current && hops < host_most_link_hops; hops++) {
    char target[PATH_MAX];
    // readlink writes no terminator, so one byte is kept back for it.
    ssize_t length = readlink(current, target, sizeof target - 1);
    // Fails on anything that is not a link, or does not exist: the chain ends here.
    if (length <= 0) break;
    target[length] = '\0';
    // A relative target starts from the link's own directory: "out/cur" pointing to "v2" keeps 4
    // characters and becomes "out/v2".
    size_t keep = target[0] != '/' ? host_last_component(current) : 0;
    char *next = static_cast<char *>(malloc(keep + static_cast<size_t>(length) + 1));
    if (next) {
      memcpy(next, current, keep);
      memcpy(next + keep, target, static_cast<size_t>(length) + 1);
    }
    free(current);
    current = next;
  }
  return current;
}

// Two existing files are compared by identity, which covers hard links too. Otherwise the final
// directory and name decide, so two spellings of a file not yet made still match.
int host_names_one_file(const char *a, const char *b) {
  host_file_id file_a, file_b;
  int known_a = host_file_id_of_path(a, &file_a), known_b = host_file_id_of_path(b, &file_b);
  if (known_a && known_b) return host_same_file(&file_a, &file_b);
  char *end_a = host_final_entry(a), *end_b = host_final_entry(b);
  host_file_id dir_a, dir_b;
  const char *last_a, *last_b;
  // The order guards the reads: each directory identity is compared only after entry_of filled it.
  // The last names point into end_a and end_b, which are therefore freed afterwards.
  int same = end_a && end_b && entry_of(end_a, &dir_a, &last_a) &&
             entry_of(end_b, &dir_b, &last_b) && strcmp(last_a, last_b) == 0 &&
             host_same_file(&dir_a, &dir_b);
  free(end_a);
  free(end_b);
  return same;
}

// An unset variable gives null and length 0, an empty one a non-null pointer and length 0. The
// text belongs to the environment and must not be freed.
void host_env_value(const char *name, int *length, const char **value) {
  const char *found = getenv(name);
  *value = found;
  if (length) *length = found ? static_cast<int>(strlen(found)) : 0;
}

// Fields keep the C library's counting, years from 1900 and months from 0: March 2024 gives 124
// and 2.
void host_utc_breakdown(const time_t *t, int *year, int *month, int *day, int *hour, int *minute,
                        int *second) {
  const struct tm *fields = gmtime(t);
  *year = fields ? fields->tm_year : 0;
  *month = fields ? fields->tm_mon : 0;
  *day = fields ? fields->tm_mday : 0;
  *hour = fields ? fields->tm_hour : 0;
  *minute = fields ? fields->tm_min : 0;
  *second = fields ? fields->tm_sec : 0;
}

const char host_executable_suffix[] = "";

int host_constant_minus_one(void) {
  return -1;
}
int host_option_char(void) {
  return '-';
}
int host_constant_one(void) {
  return 1;
}
int host_constant_digit_one(void) {
  return '1';
}
int host_directory_separator(void) {
  return '/';
}
int host_path_list_separator(void) {
  return ':';
}

void host_object_file_suffix(int *length, const char **text) {
  *text = ".o";
  *length = 2;
}

void host_empty_suffix_a(int *length, const char **text) {
  *text = "";
  *length = 0;
}

void host_empty_suffix_b(int *length, const char **text) {
  *text = "";
  *length = 0;
}
