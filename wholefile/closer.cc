// Inside the whole-file component: the closer of replaced files.
//
// The last close of a file that a rename replaced frees its pages, which costs as much as
// writing them did. Once a run has replaced a few files, a thread of its own closes them,
// on another processor where there is one; what it has not closed yet still holds room, so
// a write that finds the device full waits for it (settle_replaced) and may try again.
#include "wholefile/closer.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>

#include "wholefile/descriptors.h"
#include "wholefile/ending_signals.h"
#include "wholefile/locking.h"

namespace {

const int kInlineReplacements = 16;  // replacements closed at once before the thread starts
const int kRetiredRoom = 256;        // the most descriptors waiting for the thread
const int kWakeAt = 32;              // the thread is woken for a handful at a time

whole_mutex lock;
std::condition_variable_any work;     // the thread waits here for descriptors, or the end
std::condition_variable_any settled;  // settle_replaced waits here for the thread
int fds[kRetiredRoom] GUARDED_BY(lock);
int count GUARDED_BY(lock);
int busy GUARDED_BY(lock);  // the thread is closing what it took
int ending GUARDED_BY(lock);
int started GUARDED_BY(lock);
int replacements GUARDED_BY(lock);  // closed so far in this run
// What the thread has closed in this run, and how much of it the last settle saw: room
// freed since then may be what a write that found the device full was short of.
long closed GUARDED_BY(lock);
long closed_when_settled GUARDED_BY(lock);
pthread_t thread;

void *close_retired(void *) {
  lock.lock();
  for (;;) {
    while (count == 0 && !ending) {
      busy = 0;
      settled.notify_all();
      work.wait(lock);
    }
    if (count == 0) break;
    int taken[kRetiredRoom], taken_count = count;
    memcpy(taken, fds, sizeof(int) * static_cast<size_t>(taken_count));
    count = 0;
    busy = 1;
    lock.unlock();
    for (int i = 0; i < taken_count; i++) close(taken[i]);
    lock.lock();
    closed += taken_count;
  }
  busy = 0;
  settled.notify_all();
  lock.unlock();
  return NULL;
}

}  // namespace

void retire_replaced(int fd) {
  // The queue takes only descriptors that the writers' own leave spare: a write must never
  // find none for want of what waits here.
  int room = spare_descriptors() / 2;
  if (room > kRetiredRoom) room = kRetiredRoom;
  int wake_at = room / 2 < kWakeAt ? room / 2 : kWakeAt;
  int queued = 0;
  {
    whole_lock held(lock);
    if (++replacements > kInlineReplacements && !started && room > 0)
      started = start_quiet_thread(&thread, close_retired, NULL);
    if (started && count < room) {
      fds[count++] = fd;
      queued = 1;
      if (count >= wake_at && !busy) work.notify_one();
    }
  }
  if (!queued) close(fd);
}

int settle_replaced(void) {
  whole_lock held(lock);
  if (!started) return 0;
  int waited = count > 0 || busy || closed != closed_when_settled;
  if (count > 0) work.notify_one();
  while (count > 0 || busy) settled.wait(lock);
  closed_when_settled = closed;
  return waited;
}

void stop_closer(void) {
  int join = 0;
  {
    whole_lock held(lock);
    join = started;
    ending = 1;
    work.notify_one();
  }
  if (join) pthread_join(thread, NULL);
  whole_lock held(lock);
  started = 0;
  ending = 0;
  replacements = 0;
  closed = closed_when_settled = 0;
}
