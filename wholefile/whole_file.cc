// Whole files: made without a name (or under a temporary) in a held directory, filled, and
// put in place by one link or rename once whole; removed again on a failure or a signal.
#include "wholefile/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "wholefile/ending_signals.h"

void (*whole_file_test_hook)(whole_step step, whole_file *file);

namespace {

// What the writers of a run share (the held directories and what is learned of them, the
// way of naming, the names of temporaries, the guard) is touched under this lock, never
// across a file change, so that a signal's handler never waits for it.
pthread_mutex_t shared = PTHREAD_MUTEX_INITIALIZER;

struct shared_lock {
  shared_lock() { pthread_mutex_lock(&shared); }
  ~shared_lock() { pthread_mutex_unlock(&shared); }
  shared_lock(const shared_lock &) = delete;
  shared_lock &operator=(const shared_lock &) = delete;
};

// Learns the process's credentials and umask, once; before any writer but the first
// runs, since the umask is read by setting it for a moment.
void learn_process();

// ---- Held directories.

// What is known of a directory that files are made in, learned once per run.
struct held_dir {
  char *path;      // the directory part of the paths that lead here, as spelled
  size_t length;   // of path
  int fd;          // read-only where the directory may be read, else O_PATH
  int no_removal;  // append-only (or immutable): a temporary made here could never go
  long name_max;   // the longest name the file system takes
  int unnamed;     // files without a name: 1 they can be had here, 0 not, -1 unknown
  int made_known;  // made_* describe what a temporary made here gets
  uid_t made_uid;
  gid_t made_gid;
  int made_listed;  // a new file here gets extended attributes (a default access list)
  int generations;  // files here have a generation: 1 they have, 0 not, -1 unknown
  int users;        // files open in it now
  int cached;       // 1 while it is among the held directories, which let it go
};

// The directories held, the most recently used first; a run writes into few of them. One
// that files are open in is never let go: a directory that finds no room here is held for
// its files alone.
const int kHeldDirs = 8;
held_dir *held[kHeldDirs];
int held_count;

// A blank keeps every listed name (which has none) from ever meeting a temporary.
const char kTemporaryPrefix[] = ".druxchop temporary ";
// A chain of links longer than this is a loop, as the kernel counts.
const int kMaxLinks = 40;

void let_go(held_dir *dir) {
  if (dir->fd >= 0) close(dir->fd);
  free(dir->path);
  *dir = held_dir{};
  dir->fd = -1;
}

// Opens the directory at path (a NUL-terminated copy of length bytes) and learns what
// files made in it depend on; 0 with errno when it cannot be opened.
int hold(held_dir *dir, char *path, size_t length) {
  *dir = held_dir{path, length, -1, 0, NAME_MAX, -1, 0, 0, 0, 0, -1, 0, 1};
  dir->fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir->fd < 0 && errno == EACCES) dir->fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir->fd < 0) return 0;
  int flags = 0;
  if (ioctl(dir->fd, FS_IOC_GETFLAGS, &flags) == 0)
    dir->no_removal = (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  struct statfs fs;
  if (fstatfs(dir->fd, &fs) == 0 && fs.f_namelen > 0) dir->name_max = fs.f_namelen;
  return 1;
}

// The held directory whose path is the first length bytes of spelled, opened when it is
// not held yet; null with errno when it cannot be opened.
held_dir *held_directory(const char *spelled, size_t length) {
  int i = 0;
  while (i < held_count && (held[i]->length != length || memcmp(held[i]->path, spelled, length)))
    i++;
  held_dir *dir = i < held_count ? held[i] : NULL;
  if (!dir) {
    char *path = static_cast<char *>(malloc(length + 1));
    dir = static_cast<held_dir *>(malloc(sizeof(held_dir)));
    if (!path || !dir) {
      free(path);
      free(dir);
      errno = ENOMEM;
      return NULL;
    }
    memcpy(path, spelled, length);
    path[length] = '\0';
    if (!hold(dir, path, length)) {
      int error = errno;
      let_go(dir);
      free(dir);
      errno = error;
      return NULL;
    }
    if (held_count == kHeldDirs) {
      int last = held_count - 1;
      while (last >= 0 && held[last]->users > 0) last--;
      if (last < 0) {
        dir->cached = 0;
        return dir;
      }
      let_go(held[last]);
      free(held[last]);
      held[last] = held[--held_count];
    }
    i = held_count++;
  }
  memmove(held + 1, held, sizeof(held_dir *) * static_cast<size_t>(i));
  held[0] = dir;
  return dir;
}

void release_unused(held_dir *dir) {
  let_go(dir);
  free(dir);
}

// A file in dir is done with it.
void release(held_dir *dir) {
  if (!dir) return;
  shared_lock held_now;
  if (--dir->users == 0 && !dir->cached) release_unused(dir);
}

// ---- Replaced files, freed off the writer's path.

// The last close of a file that a rename replaced frees its pages, which costs as much as
// writing them did. Once a run has replaced a few files, a thread of its own closes them,
// on another processor where there is one; what it has not closed yet still holds room, so
// a write that finds the device full waits for it (whole_file_settle) and may try again.
const int kInlineReplacements = 16;  // replacements closed at once before the thread starts
const int kRetiredRoom = 256;        // descriptors waiting for the thread
struct retired_files {
  pthread_mutex_t lock;
  pthread_cond_t work;     // the thread waits here for descriptors, or the end
  pthread_cond_t settled;  // whole_file_settle waits here for the thread to be done
  int fds[kRetiredRoom];
  int count;
  int busy;  // the thread is closing what it took
  int ending;
  int started;
  pthread_t thread;
};
retired_files retired = {PTHREAD_MUTEX_INITIALIZER,
                         PTHREAD_COND_INITIALIZER,
                         PTHREAD_COND_INITIALIZER,
                         {},
                         0,
                         0,
                         0,
                         0,
                         {}};
int replacements;  // closed so far in this run

void *close_retired(void *) {
  pthread_mutex_lock(&retired.lock);
  for (;;) {
    while (retired.count == 0 && !retired.ending) {
      retired.busy = 0;
      pthread_cond_broadcast(&retired.settled);
      pthread_cond_wait(&retired.work, &retired.lock);
    }
    if (retired.count == 0) break;
    int fds[kRetiredRoom], count = retired.count;
    memcpy(fds, retired.fds, sizeof(int) * static_cast<size_t>(count));
    retired.count = 0;
    retired.busy = 1;
    pthread_mutex_unlock(&retired.lock);
    for (int i = 0; i < count; i++) close(fds[i]);
    pthread_mutex_lock(&retired.lock);
  }
  retired.busy = 0;
  pthread_cond_broadcast(&retired.settled);
  pthread_mutex_unlock(&retired.lock);
  return NULL;
}

// Starts the thread with every signal blocked, so that a signal always finds the writer.
int start_closer() {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  retired.ending = 0;
  retired.started = pthread_create(&retired.thread, NULL, close_retired, NULL) == 0;
  pthread_sigmask(SIG_SETMASK, &before, NULL);
  return retired.started;
}

// Lets go of the old file that a rename has just replaced.
void retire(int fd) {
  pthread_mutex_lock(&retired.lock);
  int inline_close = ++replacements <= kInlineReplacements || (!retired.started && !start_closer());
  if (inline_close) {
    pthread_mutex_unlock(&retired.lock);
    close(fd);
    return;
  }
  int queued = retired.count < kRetiredRoom;
  if (queued) retired.fds[retired.count++] = fd;
  // The thread is woken for a handful at a time, or when it waits for nothing else.
  if (queued && retired.count == 32 && !retired.busy) pthread_cond_signal(&retired.work);
  pthread_mutex_unlock(&retired.lock);
  if (!queued) close(fd);
}

// Waits until every retired file is closed; 1 when any was still open.
int settle_retired() {
  pthread_mutex_lock(&retired.lock);
  if (!retired.started) {
    pthread_mutex_unlock(&retired.lock);
    return 0;
  }
  int waited = retired.count > 0 || retired.busy;
  if (retired.count > 0) pthread_cond_signal(&retired.work);
  while (retired.count > 0 || retired.busy) pthread_cond_wait(&retired.settled, &retired.lock);
  pthread_mutex_unlock(&retired.lock);
  return waited;
}

void stop_closer() {
  if (retired.started) {
    pthread_mutex_lock(&retired.lock);
    retired.ending = 1;
    pthread_cond_signal(&retired.work);
    pthread_mutex_unlock(&retired.lock);
    pthread_join(retired.thread, NULL);
    retired.started = 0;
  }
  replacements = 0;
}

// ---- Identities.

whole_file_id id_of_statx(const struct statx &sx) {
  whole_file_id id = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, 0, 0, 0, 0, 0};
  if (sx.stx_mask & STATX_BTIME) {
    id.birth_seconds = sx.stx_btime.tv_sec;
    id.birth_nanoseconds = sx.stx_btime.tv_nsec;
    id.birth_known = 1;
  }
  return id;
}

// The identity of name in dir (the file open on dir when name is empty), links followed
// unless nofollow; 0 when it cannot be had. *is_link tells whether it is a link.
int identity_at(int dir, const char *name, int nofollow, whole_file_id *id, int *is_link) {
  struct statx sx;
  int flags = (nofollow ? AT_SYMLINK_NOFOLLOW : 0) | (*name ? 0 : AT_EMPTY_PATH);
  if (statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return 0;
  *id = id_of_statx(sx);
  if (is_link) *is_link = S_ISLNK(sx.stx_mode);
  return 1;
}

// The generation of the file open on fd into *id; 0 where it has none. The request is
// numbered for a long, which a file system served through FUSE writes whole, where the
// kernel's own file systems write an int at its start: the buffer takes either.
int generation_of(int fd, whole_file_id *id) {
  unsigned long buffer = 0;
  id->generation_known = ioctl(fd, FS_IOC_GETVERSION, &buffer) == 0;
  uint32_t generation = 0;
  memcpy(&generation, &buffer, sizeof generation);
  id->generation = id->generation_known ? generation : 0;
  return id->generation_known;
}

// The identity of the file open on fd, its generation with it where its file system keeps
// one (*generations: 1 it does, 0 not, -1 not known yet, learned here).
int identity_of_fd(int fd, whole_file_id *id, int *generations) {
  if (!identity_at(fd, "", 0, id, NULL)) return 0;
  int known = __atomic_load_n(generations, __ATOMIC_RELAXED);
  if (known != 0 && !generation_of(fd, id) && known == -1 && errno == ENOTTY)
    __atomic_store_n(generations, 0, __ATOMIC_RELAXED);
  return 1;
}

int same_inode(const whole_file_id &a, const whole_file_id &b) {
  return a.device == b.device && a.inode == b.inode;
}

// Whether a and b, of one inode number, are one file: a later file that reuses the number
// has another generation, and mostly another birth.
int same_file(const whole_file_id &a, const whole_file_id &b) {
  if (a.birth_known && b.birth_known &&
      (a.birth_seconds != b.birth_seconds || a.birth_nanoseconds != b.birth_nanoseconds))
    return 0;
  return !a.generation_known || !b.generation_known || a.generation == b.generation;
}

size_t id_hash(const whole_file_id &id) {
  uint64_t hash = id.inode * 0x9e3779b97f4a7c15u ^ (id.device + 1) * 0xc2b2ae3d27d4eb4fu;
  return static_cast<size_t>(hash ^ hash >> 31);
}

// The slot that holds id's inode number, or the empty one where it would go: open
// addressing in a power of two of slots, at most half of them used.
whole_guard_slot *guard_slot(const whole_guard *guard, const whole_file_id &id) {
  size_t mask = guard->slot_count - 1, i = id_hash(id) & mask;
  while (guard->slots[i].path && !same_inode(id, guard->slots[i].id)) i = (i + 1) & mask;
  return &guard->slots[i];
}

int guard_add(whole_guard *guard, const whole_file_id &id, const char *path, int recorded) {
  if (2 * (guard->used + 1) > guard->slot_count) {
    whole_guard old = *guard;
    size_t count = old.slot_count ? 2 * old.slot_count : 1024;
    whole_guard_slot *slots =
        count > SIZE_MAX / sizeof *slots
            ? NULL
            : static_cast<whole_guard_slot *>(calloc(count, sizeof(whole_guard_slot)));
    if (!slots) return 0;
    guard->slots = slots;
    guard->slot_count = count;
    for (size_t i = 0; i < old.slot_count; i++) {
      if (old.slots[i].path) *guard_slot(guard, old.slots[i].id) = old.slots[i];
    }
    free(old.slots);
  }
  // A file of the same number that the guard held is gone: the new one takes its slot.
  whole_guard_slot *slot = guard_slot(guard, id);
  if (!slot->path) guard->used++;
  *slot = whole_guard_slot{id, path, recorded};
  return 1;
}

// ---- Naming a file without a name.

// How this process names a file without a name: through the descriptor itself, which
// later kernels allow to the credentials that opened the file, or through its link in
// /proc, or not at all.
enum naming_way { naming_unknown, naming_by_descriptor, naming_by_proc_link, naming_refused };
naming_way naming = naming_unknown;

void proc_link_of(int fd, char *link, size_t size) {
  snprintf(link, size, "/proc/self/fd/%d", fd);
}

// Learns how the file without a name open on fd could be named, without naming it: a link
// to "." fails with EEXIST only once the file itself was found and may be linked.
naming_way learn_naming(int fd) {
  if (linkat(fd, "", AT_FDCWD, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST)
    return naming_by_descriptor;
  char link[64];
  proc_link_of(fd, link, sizeof link);
  if (linkat(AT_FDCWD, link, AT_FDCWD, ".", AT_SYMLINK_FOLLOW) != 0 && errno == EEXIST)
    return naming_by_proc_link;
  return naming_refused;
}

int link_unnamed(int fd, int dir, const char *name) {
  if (naming == naming_by_descriptor) {
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    // The kernel lets a descriptor be linked only with the credentials that opened it.
    if (errno != ENOENT) return -1;
  }
  char link[64];
  proc_link_of(fd, link, sizeof link);
  return linkat(AT_FDCWD, link, dir, name, AT_SYMLINK_FOLLOW);
}

// ---- Temporaries.

// Tells the names of temporaries apart, within a process and across.
uint64_t name_state;

// The six characters after the prefix of a temporary's name, and its end.
void fill_name(char *x) {
  shared_lock held_now;
  if (name_state == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    name_state = (uint64_t(getpid()) << 32) ^ uint64_t(now.tv_nsec) ^ uint64_t(now.tv_sec) << 20;
  }
  // A step of a 64-bit linear congruential generator; its high bits are well mixed.
  name_state = name_state * 6364136223846793005u + 1442695040888963407u;
  uint64_t bits = name_state >> 16;
  for (int i = 0; i < 6; i++, bits /= 62)
    x[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[bits % 62];
  x[6] = '\0';
}

held_dir *dir_of(const whole_file *file) {
  return static_cast<held_dir *>(file->dir_info);
}

void step(whole_step at, whole_file *file) {
  if (whole_file_test_hook) whole_file_test_hook(at, file);
}

whole_outcome fail(whole_file *file, whole_outcome outcome, int error) {
  file->error = error;
  return outcome;
}

// Makes the named temporary that takes the bytes, with mode less the umask; a signal from
// here on removes it.
whole_outcome make_temporary(whole_file *file, mode_t mode) {
  // An append-only directory would let the temporary in and never out again.
  // (A directory reached through links is not held: there the rename itself tells.)
  if (!file->own_dir && dir_of(file)->no_removal) return fail(file, whole_put_refused, EPERM);
  memcpy(file->temporary, kTemporaryPrefix, sizeof kTemporaryPrefix - 1);
  char *x = file->temporary + sizeof kTemporaryPrefix - 1;
  for (int attempt = 0; attempt < 100; attempt++) {
    fill_name(x);
    begin_file_change();
    file->fd = openat(file->dir, file->temporary,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    int error = errno;
    if (file->fd >= 0 && (file->unfinished = add_unfinished_file(file->dir, file->temporary)) < 0) {
      // More unfinished files than a signal could remove: this one is not made.
      unlinkat(file->dir, file->temporary, 0);
      close(file->fd);
      file->fd = -1;
      error = EMFILE;
    }
    end_file_change();
    if (file->fd >= 0) return whole_ok;
    if (error != EEXIST) {
      file->temporary[0] = '\0';
      return fail(file, whole_no_place, error);
    }
  }
  file->temporary[0] = '\0';
  return fail(file, whole_no_place, EEXIST);
}

// Makes the file without a name that takes the bytes of a new file, or, where none can be
// had, a named temporary.
whole_outcome make_new(whole_file *file) {
  held_dir *dir = dir_of(file);
  int unnamed, way;
  {
    shared_lock held_now;
    unnamed = dir->unnamed;
    way = naming;
  }
  if (unnamed != 0 && way != naming_refused) {
    file->fd = openat(file->dir, ".", O_WRONLY | O_TMPFILE | O_NOCTTY | O_CLOEXEC, 0666);
    int error = errno;
    shared_lock held_now;
    if (file->fd >= 0) {
      if (naming == naming_unknown) naming = learn_naming(file->fd);
      if (naming != naming_refused) {
        dir->unnamed = 1;
        return whole_ok;
      }
      close(file->fd);
      file->fd = -1;
    } else if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
      dir->unnamed = 0;  // the file system makes no such file
    } else {
      return fail(file, whole_no_place, error);
    }
  }
  return make_temporary(file, 0666);
}

void clear(whole_file *file, const char *path, mode_t mode, whole_keep_fn keep) {
  *file = whole_file{};
  file->fd = -1;
  file->old = -1;
  file->dir = -1;
  file->old_flags = -1;
  file->old_listed = -1;
  file->unfinished = -1;
  file->path = path;
  file->mode = mode;
  file->keep = keep;
}

// Holds the directory of the file's path and names its entry; catches the signals.
whole_outcome place(whole_file *file) {
  const char *slash = strrchr(file->path, '/');
  const char *spelled = slash ? file->path : ".";
  size_t length = !slash ? 1 : slash == file->path ? 1 : static_cast<size_t>(slash - file->path);
  file->name = slash ? slash + 1 : file->path;
  held_dir *dir;
  {
    shared_lock held_now;
    catch_ending_signals();
    learn_process();
    dir = held_directory(spelled, length);
    if (!dir) return fail(file, whole_no_place, errno);
    dir->users++;
  }
  file->dir_info = dir;
  file->dir = dir->fd;
  if (file->name[0] == '\0') return fail(file, whole_not_regular, EISDIR);
  if (static_cast<long>(strlen(file->name)) > dir->name_max)
    return fail(file, whole_no_place, ENAMETOOLONG);
  return whole_ok;
}

// Lets go of what an open that failed had taken.
whole_outcome undo_open(whole_file *file, whole_outcome outcome) {
  int error = file->error;
  if (file->old >= 0) close(file->old);
  if (file->own_dir) close(file->dir);
  free(file->own_name);
  release(dir_of(file));
  file->dir_info = NULL;
  file->old = -1;
  file->own_dir = 0;
  file->own_name = NULL;
  file->error = error;
  return outcome;
}

// Finds the entry that the link at the file's name leads to, as a directory and a name in
// it, where that entry is the file open on target: the chain is read link by link relative
// to held directories, and judged by what the kernel's own walk found. 0 when it is not.
int entry_behind_link(whole_file *file, int target) {
  whole_file_id wanted, found;
  if (!identity_at(target, "", 0, &wanted, NULL)) return 0;
  int dir = file->dir, own = 0;
  char *name = NULL;
  const char *current = file->name;
  for (int hops = 0; hops <= kMaxLinks; hops++) {
    int is_link = 0;
    if (!identity_at(dir, current, 1, &found, &is_link)) break;
    if (!is_link) {
      if (!same_inode(found, wanted)) break;  // target is held: its number is its own
      file->dir = dir;
      file->own_dir = own;
      file->own_name = name;
      file->name = name ? name : file->name;
      return 1;
    }
    char text[PATH_MAX];
    ssize_t length = readlinkat(dir, current, text, sizeof text - 1);
    if (length <= 0) break;
    text[length] = '\0';
    char *slash = strrchr(text, '/');
    const char *base = slash ? slash + 1 : text;
    int next = dir;
    if (slash) {
      if (slash == text) {
        next = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      } else {
        *slash = '\0';
        next = openat(dir, text, O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      if (next < 0) break;
    }
    char *next_name = strdup(base);
    if (next != dir) {
      if (own) close(dir);
      own = 1;
      dir = next;
    }
    free(name);
    name = next_name;
    if (!name) break;
    current = name;
  }
  if (own) close(dir);
  free(name);
  return 0;
}

// The process's effective user and groups, learned once; a process in more groups than
// this holds leaves every judgement to the kernel.
struct credentials {
  int known;
  uid_t uid;
  gid_t gid;
  int group_count;  // -1: too many to hold
  gid_t groups[64];
  mode_t umask;
};
credentials process;

// Whether the mode bits of st let this process write the file, as the kernel judges a
// file without an access list: root always, else the owner's, group's or others' bit.
int mode_lets_write(const struct stat &st) {
  if (process.uid == 0) return 1;
  if (process.group_count < 0) return 0;
  if (st.st_uid == process.uid) return (st.st_mode & S_IWUSR) != 0;
  int member = st.st_gid == process.gid;
  for (int i = 0; i < process.group_count && !member; i++) member = st.st_gid == process.groups[i];
  return (st.st_mode & (member ? S_IWGRP : S_IWOTH)) != 0;
}

// Opens the old file at the file's entry for reading (*absent set when nothing has the
// name), never following a link there but as the kernel does, and never opening anything
// for writing.
whole_outcome open_old(whole_file *file, int follow_links, int *absent) {
  file->old =
      openat(file->dir, file->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int error = errno;
  step(whole_step_examined, file);
  *absent = file->old < 0 && error == ENOENT;
  if (*absent) return whole_no_place;
  if (file->old < 0 && error == ENXIO) return fail(file, whole_not_regular, EEXIST);  // a socket
  if (file->old < 0 && (error == ELOOP || error == EACCES)) {
    // A link, or a file the process may not read: the kernel follows the name (a link as it
    // would for this process), and nothing is opened but a path to what it finds.
    int target = openat(file->dir, file->name,
                        O_PATH | O_CLOEXEC | (error == ELOOP && follow_links ? 0 : O_NOFOLLOW));
    if (target < 0) return fail(file, errno == ENOENT ? whole_not_regular : whole_no_place, errno);
    struct stat st;
    step(whole_step_followed, file);
    int usable = fstat(target, &st) == 0 && S_ISREG(st.st_mode) &&
                 (error == EACCES || entry_behind_link(file, target));
    if (usable) {
      // The file itself, which the path's descriptor holds, opened again through /proc.
      char link[64];
      proc_link_of(target, link, sizeof link);
      file->old = open(link, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (file->old < 0 && errno == EACCES)
        file->old = open(link, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      error = errno;
    }
    close(target);
    if (!usable) return fail(file, whole_not_regular, EEXIST);
    if (file->old < 0) return fail(file, whole_no_place, error);
  } else if (file->old < 0) {
    return fail(file, whole_no_place, error);
  }
  if (fstat(file->old, &file->old_st) != 0) return fail(file, whole_no_place, errno);
  if (!S_ISREG(file->old_st.st_mode)) return fail(file, whole_not_regular, EEXIST);
  if (ioctl(file->old, FS_IOC_GETFLAGS, &file->old_flags) != 0) {
    // A file system that keeps no flags at all has none to carry.
    if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL) file->old_flags_error = errno;
    file->old_flags = -1;
  }
  // A rename over an append-only or immutable file is refused: found before anything is made.
  if (file->old_flags != -1 && (file->old_flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)))
    return fail(file, whole_put_refused, EPERM);
  file->old_listed = flistxattr(file->old, NULL, 0);
  if (file->old_listed < 0 && errno != ENOTSUP) file->old_list_error = errno;
  // Only a file that the process may write is replaced, as a rewrite in place could. A
  // file without extended attributes has no access list: its mode bits tell, and the
  // kernel is asked only where they say no (a process may have the privilege to override
  // them) or where a list may say otherwise.
  if ((file->old_listed != 0 || !mode_lets_write(file->old_st)) &&
      faccessat(file->old, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) != 0)
    return fail(file, whole_no_place, errno);
  return whole_ok;
}

mode_t process_umask() {
  return process.umask;
}

void learn_process() {
  if (process.known) return;
  process.uid = geteuid();
  process.gid = getegid();
  process.group_count = getgroups(64, process.groups);
  process.umask = umask(0);
  umask(process.umask);
  process.known = 1;
}

// Learns once per directory what a temporary made there gets: its owner and group, and
// whether a default access list gives it attributes.
void learn_made(whole_file *file) {
  held_dir *dir = dir_of(file);
  pthread_mutex_lock(&shared);
  int made_known = dir->made_known;
  pthread_mutex_unlock(&shared);
  if (file->own_dir || !made_known) {
    // Unknown, everything is given.
    file->made_uid = static_cast<uid_t>(-1);
    file->made_gid = static_cast<gid_t>(-1);
    file->made_mode = 0;
    file->made_listed = 1;
    struct stat st;
    if (fstat(file->fd, &st) != 0) return;
    file->made_uid = st.st_uid;
    file->made_gid = st.st_gid;
    file->made_listed = flistxattr(file->fd, NULL, 0) > 0;
    file->made_mode = st.st_mode & 07777;
    if (file->own_dir) return;
    shared_lock held_now;
    dir->made_uid = st.st_uid;
    dir->made_gid = st.st_gid;
    dir->made_listed = file->made_listed;
    dir->made_known = 1;
    return;
  }
  {
    shared_lock held_now;
    file->made_uid = dir->made_uid;
    file->made_gid = dir->made_gid;
    file->made_listed = dir->made_listed;
  }
  file->made_mode = file->old_st.st_mode & 0777 & ~process_umask();
}

// Removes the named temporary; 0 with errno when it stays.
int remove_temporary(whole_file *file) {
  if (!file->temporary[0]) return 1;
  begin_file_change();
  int removed = unlinkat(file->dir, file->temporary, 0) == 0 || errno == ENOENT;
  int error = errno;
  forget_unfinished_file(file->unfinished);
  file->unfinished = -1;
  end_file_change();
  errno = error;
  return removed;
}

// Lets go of everything the file holds; outcome, or whole_left_temporary when its temporary
// stays (removed unless the file went in place).
whole_outcome let_file_go(whole_file *file, whole_outcome outcome, int remove) {
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
  if (remove && !remove_temporary(file)) {
    file->error = errno;
    outcome = whole_left_temporary;
  } else if (outcome != whole_left_temporary) {
    file->temporary[0] = '\0';
  }
  if (file->old >= 0 && outcome == whole_ok)
    retire(file->old);  // replaced
  else if (file->old >= 0)
    close(file->old);
  file->old = -1;
  if (file->own_dir) close(file->dir);
  file->own_dir = 0;
  free(file->own_name);
  file->own_name = NULL;
  release(dir_of(file));
  file->dir_info = NULL;
  return outcome;
}

// The path by which the guard holds the file at name in the file's directory (links
// followed unless nofollow), or null. Its generation is asked for only where the guard
// holds a file of its inode number: from the old file where that is the one, else from the
// file opened for reading alone.
const char *guarded_path(whole_file *file, const whole_guard *guard, int nofollow, int *is_link) {
  whole_file_id there;
  if (!identity_at(file->dir, file->name, nofollow, &there, is_link)) return NULL;
  whole_guard_slot held_slot;
  {
    shared_lock held_now;
    held_slot = *guard_slot(guard, there);
  }
  const whole_guard_slot *slot = &held_slot;
  if (!slot->path) return NULL;
  int fd = file->old;
  if (!same_inode(there, whole_file_id{file->old_st.st_dev, file->old_st.st_ino, 0, 0, 0, 0, 0}))
    fd = openat(file->dir, file->name,
                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
  if (fd >= 0) generation_of(fd, &there);
  if (fd >= 0 && fd != file->old) close(fd);
  if (!same_file(there, slot->id)) return NULL;
  // Where neither a birth nor a generation tells them apart (a coarse clock, a file system
  // that keeps no generation), a file of this run that another process replaced or removed
  // and a later file that took its number look alike: one that is no longer where it was
  // put is not the one there now.
  whole_file_id where_put;
  if (slot->recorded &&
      (!identity_at(AT_FDCWD, slot->path, 0, &where_put, NULL) || !same_inode(where_put, there)))
    return NULL;
  return slot->path;
}

// What the rename would replace, looked at last: nothing that the guard holds, also where
// a link put there since leads.
whole_outcome last_look(whole_file *file, const whole_guard *guard) {
  if (!guard) return whole_ok;
  {
    shared_lock held_now;
    if (guard->used == 0) return whole_ok;
  }
  int is_link = 0;
  const char *held_as = guarded_path(file, guard, 1, &is_link);
  if (!held_as && is_link) held_as = guarded_path(file, guard, 0, NULL);
  if (!held_as) return whole_ok;
  file->guarded = held_as;
  return fail(file, whole_guarded, EEXIST);
}

// Names the file without a name while it is still open; takes the name away again when
// its close (a late write error) fails.
whole_outcome put_unnamed(whole_file *file) {
  step(whole_step_before_put, file);
  begin_file_change();
  whole_outcome outcome = whole_ok;
  int error = 0;
  if (link_unnamed(file->fd, file->dir, file->name) != 0) {
    error = errno;
    outcome = error == EEXIST ? whole_name_taken : whole_put_refused;
  }
  step(whole_step_before_close, file);
  if (close(file->fd) != 0 && outcome == whole_ok) {
    error = errno;
    outcome = whole_write_failed;
    if (unlinkat(file->dir, file->name, 0) != 0) {
      error = errno;
      outcome = whole_left_temporary;
    }
  }
  file->fd = -1;
  end_file_change();
  file->error = error;
  return let_file_go(file, outcome, 0);
}

// Renames the named temporary to the file's name: over the old file, or only where nothing
// has the name (a link and an unlink where the file system cannot rename so).
whole_outcome put_named(whole_file *file) {
  begin_file_change();
  whole_outcome outcome = whole_ok;
  int error = 0;
  int replaced = file->old >= 0;
  int put = replaced
                ? renameat(file->dir, file->temporary, file->dir, file->name)
                : renameat2(file->dir, file->temporary, file->dir, file->name, RENAME_NOREPLACE);
  if (put != 0 && !replaced && (errno == EINVAL || errno == ENOSYS)) {
    // A file system that cannot rename so: a link fails as well when the name is taken.
    step(whole_step_before_link, file);
    put = linkat(file->dir, file->temporary, file->dir, file->name, 0);
    if (put == 0 && unlinkat(file->dir, file->temporary, 0) != 0) {
      error = errno;
      outcome = whole_left_temporary;
    }
  }
  if (put != 0) {
    error = errno;
    outcome = error == EEXIST && !replaced ? whole_name_taken : whole_put_refused;
  }
  if (outcome == whole_ok) file->temporary[0] = '\0';
  if (outcome == whole_ok || outcome == whole_left_temporary) {
    forget_unfinished_file(file->unfinished);
    file->unfinished = -1;
  }
  end_file_change();
  file->error = error;
  return let_file_go(file, outcome, outcome != whole_ok && outcome != whole_left_temporary);
}

}  // namespace

int whole_guard_hold_fd(whole_guard *guard, int fd, const char *path) {
  whole_file_id id;
  int generations = -1;
  if (!identity_of_fd(fd, &id, &generations)) return 0;
  shared_lock held_now;
  return guard_add(guard, id, path, 0);
}

void whole_guard_clear(whole_guard *guard) {
  free(guard->slots);
  *guard = whole_guard{};
}

whole_outcome whole_file_open_new(whole_file *file, const char *path, mode_t mode) {
  clear(file, path, mode, NULL);
  whole_outcome outcome = place(file);
  if (outcome == whole_ok) outcome = make_new(file);
  if (outcome != whole_ok) return undo_open(file, outcome);
  return whole_ok;
}

whole_outcome whole_file_open_replacement(whole_file *file, const char *path, mode_t mode,
                                          int follow_links, whole_keep_fn keep) {
  clear(file, path, mode, keep);
  whole_outcome outcome = place(file);
  int absent = 0;
  if (outcome == whole_ok) outcome = open_old(file, follow_links, &absent);
  if (absent) {
    outcome = make_new(file);
  } else if (outcome == whole_ok) {
    // Never more permissions than the old file has, until it is whole.
    outcome = make_temporary(file, file->old_st.st_mode & 0777);
  }
  if (outcome != whole_ok) return undo_open(file, outcome);
  return whole_ok;
}

int whole_file_start_writer(pthread_t *thread, void *(*run)(void *), void *argument) {
  {
    shared_lock held_now;
    catch_ending_signals();
    learn_process();
  }
  // Writers need little stack: no path is longer than a page or so.
  return start_writer(thread, 256 * 1024, run, argument);
}

FILE *whole_file_stream(whole_file *file) {
  int copy = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return NULL;
  FILE *stream = fdopen(copy, "w");
  if (!stream) {
    int error = errno;
    close(copy);
    errno = error;
  }
  return stream;
}

whole_outcome whole_file_commit(whole_file *file, whole_guard *guard) {
  whole_outcome outcome = whole_ok;
  if (file->old >= 0) {
    learn_made(file);
    if (file->keep) {
      if (file->keep(file) != 0) outcome = fail(file, whole_keep_refused, errno);
    } else if (file->made_mode != (file->old_st.st_mode & 0777) &&
               fchmod(file->fd, file->old_st.st_mode & 0777) != 0) {
      outcome = fail(file, whole_keep_refused, errno);
    }
  }
  if (outcome == whole_ok && file->mode != whole_keep_mode && fchmod(file->fd, file->mode) != 0)
    outcome = fail(file, whole_mode_refused, errno);
  whole_file_id made = {};
  int record = outcome == whole_ok && guard && __atomic_load_n(&guard->record, __ATOMIC_RELAXED);
  int unknown = -1;
  int *generations = file->own_dir ? &unknown : &dir_of(file)->generations;
  if (record && !identity_of_fd(file->fd, &made, generations)) record = 0;
  if (outcome != whole_ok) return let_file_go(file, outcome, 1);
  if (!file->temporary[0]) {
    outcome = put_unnamed(file);
  } else {
    step(whole_step_before_close, file);
    int closed = close(file->fd) == 0;
    file->fd = -1;
    if (!closed) return let_file_go(file, fail(file, whole_write_failed, errno), 1);
    step(whole_step_before_look, file);
    if (file->old >= 0 && (outcome = last_look(file, guard)) != whole_ok)
      return let_file_go(file, outcome, 1);
    step(whole_step_before_put, file);
    outcome = put_named(file);
  }
  if (outcome == whole_ok && record) {
    shared_lock held_now;
    if (!guard_add(guard, made, file->path, 1))
      __atomic_store_n(&guard->record, 0, __ATOMIC_RELAXED);  // no memory: judged by the source
  }
  return outcome;
}

whole_outcome whole_file_abort(whole_file *file) {
  return let_file_go(file, whole_ok, 1);
}

const char *whole_file_temporary(const whole_file *file) {
  // A file without a name that stays is the file itself, under its name.
  if (!file->temporary[0]) return file->path;
  static thread_local char path[PATH_MAX + 64];
  const char *slash = strrchr(file->path, '/');
  int length = slash && !file->own_dir ? static_cast<int>(slash - file->path) + 1 : 0;
  snprintf(path, sizeof path, "%.*s%s", length, file->path, file->temporary);
  return path;
}

int whole_file_settle(void) {
  return settle_retired();
}

void whole_file_end(void) {
  stop_closer();
  release_ending_signals();
  naming = naming_unknown;  // learned again, as the process's credentials may change
  for (int i = 0; i < held_count; i++) {
    held[i]->cached = 0;
    if (held[i]->users == 0) release_unused(held[i]);
  }
  held_count = 0;
}
