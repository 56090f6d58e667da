// Inside the whole-file component: file identities, and the guard, a set of files by
// identity that the writers of a run share.
#include "wholefile/file_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "hostsvc/hostsvc.h"
#include "wholefile/locking.h"

// The slots of a guard: open addressing in a power of two of them, at most half used.
struct whole_guard_slot {
  whole_file_id id;
  const char *path;  // null in an empty slot
  int recorded;
};
struct whole_guard_set {
  whole_guard_slot *slots;
  size_t slot_count;
  size_t used;
  int full;  // a recording found no memory: the run is judged by what was held before
};

namespace {

// Every guard is read and changed under this lock, never across a file change, so that a
// signal's handler never waits for it.
whole_mutex guard_lock;

whole_file_id id_of_statx(const struct statx &sx) {
  whole_file_id id = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, 0, 0, 0, 0, 0};
  if (sx.stx_mask & STATX_BTIME) {
    id.birth_seconds = sx.stx_btime.tv_sec;
    id.birth_nanoseconds = sx.stx_btime.tv_nsec;
    id.birth_known = 1;
  }
  return id;
}

size_t id_hash(const whole_file_id &id) {
  host_file_id file = {id.device, id.inode};
  return static_cast<size_t>(host_file_id_hash(&file));
}

// The slot that holds id's inode number, or the empty one where it would go.
whole_guard_slot *slot_of(const whole_guard_set *set, const whole_file_id &id) {
  size_t mask = set->slot_count - 1, i = id_hash(id) & mask;
  while (set->slots[i].path && !same_inode(id, set->slots[i].id)) i = (i + 1) & mask;
  return &set->slots[i];
}

// Puts the file in the guard; 0 when no memory is to be had.
int guard_add(whole_guard *guard, const whole_file_id &id, const char *path, int recorded)
    REQUIRES(guard_lock) {
  if (!guard->set) {
    guard->set = static_cast<whole_guard_set *>(calloc(1, sizeof(whole_guard_set)));
    if (!guard->set) return 0;
  }
  whole_guard_set *set = guard->set;
  if (2 * (set->used + 1) > set->slot_count) {
    whole_guard_set old = *set;
    size_t count = old.slot_count ? 2 * old.slot_count : 1024;
    whole_guard_slot *slots =
        count > SIZE_MAX / sizeof *slots
            ? NULL
            : static_cast<whole_guard_slot *>(calloc(count, sizeof(whole_guard_slot)));
    if (!slots) return 0;
    set->slots = slots;
    set->slot_count = count;
    for (size_t i = 0; i < old.slot_count; i++) {
      if (old.slots[i].path) *slot_of(set, old.slots[i].id) = old.slots[i];
    }
    free(old.slots);
  }
  // A file of the same number that the guard held is gone: the new one takes its slot.
  whole_guard_slot *slot = slot_of(set, id);
  if (!slot->path) set->used++;
  *slot = whole_guard_slot{id, path, recorded};
  return 1;
}

}  // namespace

int identity_at(int dir, const char *name, int nofollow, whole_file_id *id, int *is_link) {
  struct statx sx;
  int flags = (nofollow ? AT_SYMLINK_NOFOLLOW : 0) | (*name ? 0 : AT_EMPTY_PATH);
  if (statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return 0;
  *id = id_of_statx(sx);
  if (is_link) *is_link = S_ISLNK(sx.stx_mode);
  return 1;
}

int generation_of(int fd, whole_file_id *id) {
  // The request is numbered for a long, which a file system served through FUSE writes
  // whole, where the kernel's own file systems write an int at its start. Whichever it is,
  // one file gives the same bytes each time, and only their equality is ever asked.
  uint64_t buffer = 0;
  static_assert(sizeof buffer >= sizeof(long), "the request writes a long");
  id->generation_known = ioctl(fd, FS_IOC_GETVERSION, &buffer) == 0;
  id->generation = id->generation_known ? buffer : 0;
  return id->generation_known;
}

int identity_of_fd(int fd, whole_file_id *id, std::atomic<int> *generations) {
  if (!identity_at(fd, "", 0, id, NULL)) return 0;
  int known = generations->load(std::memory_order_relaxed);
  if (known != 0 && !generation_of(fd, id) && known == -1 && errno == ENOTTY)
    generations->store(0, std::memory_order_relaxed);
  return 1;
}

int same_inode(const whole_file_id &a, const whole_file_id &b) {
  return a.device == b.device && a.inode == b.inode;
}

int same_file(const whole_file_id &a, const whole_file_id &b) {
  if (a.birth_known && b.birth_known &&
      (a.birth_seconds != b.birth_seconds || a.birth_nanoseconds != b.birth_nanoseconds))
    return 0;
  return !a.generation_known || !b.generation_known || a.generation == b.generation;
}

guard_entry guard_lookup(const whole_guard *guard, const whole_file_id &id) {
  whole_lock held(guard_lock);
  if (!guard->set || guard->set->used == 0) return guard_entry{NULL, {}, 0};
  const whole_guard_slot *slot = slot_of(guard->set, id);
  return guard_entry{slot->path, slot->id, slot->recorded};
}

int guard_holds_any(const whole_guard *guard) {
  whole_lock held(guard_lock);
  return guard->set && guard->set->used > 0;
}

int guard_record(whole_guard *guard, const whole_file_id &id, const char *path) {
  whole_lock held(guard_lock);
  if (guard->set && guard->set->full) return 0;
  if (guard_add(guard, id, path, 1)) return 1;
  if (guard->set) guard->set->full = 1;
  return 0;
}

void guard_forget_for_test(whole_guard *guard, int birth, int generation) {
  whole_lock held(guard_lock);
  for (size_t i = 0; guard->set && i < guard->set->slot_count; i++) {
    whole_guard_slot &slot = guard->set->slots[i];
    if (!slot.path) continue;
    // Zero as well, as identity_at and generation_of leave what they could not learn.
    if (birth) slot.id.birth_known = 0, slot.id.birth_seconds = slot.id.birth_nanoseconds = 0;
    if (generation) slot.id.generation_known = 0, slot.id.generation = 0;
  }
}

int whole_guard_hold_fd(whole_guard *guard, int fd, const char *path) {
  whole_file_id id;
  std::atomic<int> generations(-1);
  if (!identity_of_fd(fd, &id, &generations)) return 0;
  whole_lock held(guard_lock);
  return guard_add(guard, id, path, 0);
}

void whole_guard_clear(whole_guard *guard) {
  if (guard->set) free(guard->set->slots);
  free(guard->set);
  *guard = whole_guard{};
}
