// druxchop's copy of a unit's bytes, read at the unit's own offset so that a failed read
// moves no other unit: in the kernel where that measures faster in this run, through a
// bounded buffer where it does not or cannot be had.
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "splitter.h"
#include "wholefile/locking.h"

namespace {

// What each way of copying has cost so far in this run, to choose between them, for all
// writers together: the bytes given to each way while it is timed (planned, so that writers
// at once give neither more than one writer would), and what the copies measured.
enum copy_way { through_buffer, in_kernel };
struct way_cost {
  int64_t planned;
  int64_t bytes;
  int64_t units;
  int64_t nanoseconds;
};
whole_mutex choice_lock;
way_cost costs[2] GUARDED_BY(choice_lock);
// The way that measured faster; -1 while both are still being timed.
int chosen_way GUARDED_BY(choice_lock) = -1;
// The kernel refused to copy between these files (another file system, an old kernel):
// every later unit goes through the buffer.
int kernel_refused GUARDED_BY(choice_lock);
// The way every later copy takes, once chosen or refused (-1 before): read without the lock,
// which the writers would otherwise take for every unit, and set under it.
std::atomic<int> settled_way{-1};

// Each way is timed over at least this many bytes, in whole units, or over this many units,
// before the choice: small units would otherwise go both ways for tens of thousands of units,
// half of them by the buffer's two calls where one would do.
const int64_t kTrialBytes = 8 << 20;
const int64_t kTrialUnits = 256;
// The most that one copy_file_range call is asked for.
const int64_t kKernelChunk = 1 << 30;

int64_t now_nanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The way for a copy of count bytes; *timed set when the copy is to be timed.
copy_way next_way(int64_t count, int *timed) {
  *timed = 0;
  int settled = settled_way.load();
  if (settled >= 0) return static_cast<copy_way>(settled);
  whole_lock held(choice_lock);
  copy_way way;
  if (kernel_refused) {
    way = through_buffer;
  } else if (chosen_way >= 0) {
    way = static_cast<copy_way>(chosen_way);
  } else {
    // The way that has been given fewer bytes is timed next, the kernel first.
    way = costs[in_kernel].planned <= costs[through_buffer].planned ? in_kernel : through_buffer;
    costs[way].planned += count;
    *timed = 1;
  }
  return way;
}

void refuse_kernel() {
  whole_lock held(choice_lock);
  kernel_refused = 1;
  settled_way.store(through_buffer);
}

void note_cost(copy_way way, int64_t bytes, int64_t nanoseconds) {
  whole_lock held(choice_lock);
  costs[way].bytes += bytes;
  costs[way].units++;
  costs[way].nanoseconds += nanoseconds;
  auto tried = [](const way_cost &cost) {
    return cost.bytes >= kTrialBytes || cost.units >= kTrialUnits;
  };
  if (chosen_way < 0 && tried(costs[in_kernel]) && tried(costs[through_buffer])) {
    // Compare the time per byte without dividing: a / b < c / d as a * d < c * b.
    double kernel = double(costs[in_kernel].nanoseconds) * double(costs[through_buffer].bytes);
    double buffer = double(costs[through_buffer].nanoseconds) * double(costs[in_kernel].bytes);
    chosen_way = kernel < buffer ? in_kernel : through_buffer;
    if (!kernel_refused) settled_way.store(chosen_way);
  }
}

// Copies up to count bytes in the kernel and answers how many it copied. A call that
// fails copies nothing and stops it: a refusal (the kernel cannot copy between these
// files) turns the kernel off for the run, and any other error is left for the buffer's
// reads and writes to meet and tell apart.
int64_t copy_in_kernel(int source, int out, int64_t offset, int64_t count, int *stopped) {
  int64_t done = 0;
  *stopped = 0;
  while (done < count) {
    int64_t ask = count - done < kKernelChunk ? count - done : kKernelChunk;
    off_t at = static_cast<off_t>(offset + done);
    ssize_t copied = copy_file_range(source, &at, out, NULL, static_cast<size_t>(ask), 0);
    if (copied > 0) {
      done += copied;
      continue;
    }
    if (copied == 0) {
      // The source ended early, or it reports a size that its bytes do not fill (as some
      // kernel files do): the buffer's reads tell the two apart.
      *stopped = done == 0;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF)
      refuse_kernel();
    *stopped = 1;
    break;
  }
  return done;
}

// Moves the count bytes at offset through buffer into out. Answers 0 when the source gave
// fewer; *write_ok turns 0 when a write fails.
int copy_through_buffer(int source, int out, char *buffer, int64_t buffer_size, int64_t offset,
                        int64_t count, int *write_ok) {
  while (count > 0) {
    int64_t chunk = count < buffer_size ? count : buffer_size;
    int64_t got = read_unit_bytes(source, buffer, offset, chunk);
    if (*write_ok) *write_ok = write_all(out, buffer, static_cast<size_t>(got));
    if (got != chunk) return 0;
    count -= chunk;
    offset += chunk;
  }
  return 1;
}

}  // namespace

int prefer_kernel_copy(void) {
  whole_lock held(choice_lock);
  int changed = !kernel_refused && chosen_way != in_kernel;
  chosen_way = kernel_refused ? through_buffer : in_kernel;
  settled_way.store(chosen_way);
  return changed;
}

void reset_unit_copy(void) {
  whole_lock held(choice_lock);
  costs[through_buffer] = costs[in_kernel] = way_cost{0, 0, 0, 0};
  chosen_way = -1;
  kernel_refused = 0;
  settled_way.store(-1);
}

int64_t read_unit_bytes(int fd, char *buffer, int64_t offset, int64_t n) {
  int64_t stored = 0;
  while (stored < n) {
    ssize_t got = pread(fd, buffer + stored, static_cast<size_t>(n - stored),
                        static_cast<off_t>(offset + stored));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    stored += got;
  }
  return stored;
}

int write_all(int fd, const char *bytes, size_t count) {
  while (count > 0) {
    ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return 0;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return 1;
}

int copy_unit_bytes(int source, int out, char *buffer, int64_t buffer_size, int64_t offset,
                    int64_t count, int *write_ok) {
  // Once a way is chosen, no copy is timed again.
  int timed = 0;
  copy_way way = next_way(count, &timed);
  int64_t start = timed ? now_nanoseconds() : 0;
  int64_t left = count;
  if (way == in_kernel) {
    int stopped = 0;
    left -= copy_in_kernel(source, out, offset, count, &stopped);
    if (left > 0 && !stopped) return 0;  // the source ended early
  }
  int whole =
      copy_through_buffer(source, out, buffer, buffer_size, offset + count - left, left, write_ok);
  if (timed && whole && *write_ok) note_cost(way, count, now_nanoseconds() - start);
  return whole;
}
