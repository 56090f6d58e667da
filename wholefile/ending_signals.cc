// Inside the whole-file component: what a signal that ends the run takes with it, the
// temporary that each writer is writing; and how every thread of the component starts,
// small and with those signals blocked.
#include "wholefile/ending_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "wholefile/locking.h"

namespace {

// What a signal must know of one writer: its unfinished files, each an entry of the
// directory open on dir (-1 for none), named and forgotten only while a file change is
// under way, so that the handler never removes a file that this run did not make; and
// whether a change is under way now. Record 0 is the thread that catches the signals.
struct unfinished_entry {
  std::atomic<int> dir;
  std::atomic<const char *> name;
};
struct writer_record {
  std::atomic<int> in_use;
  std::atomic<int> changing;
  unfinished_entry unfinished[kMostUnfinished];
};
const int kMaxRecords = 72;
writer_record records[kMaxRecords];
thread_local writer_record *mine = &records[0];
static_assert(std::atomic<int>::is_always_lock_free, "a handler may touch the records");
static_assert(std::atomic<const char *>::is_always_lock_free, "a handler may touch the records");

// Set by the first signal that ends the run: no writer starts a change after it.
std::atomic<int> ending;
// The signal that came during the catching thread's own change, acted on when it ends.
volatile sig_atomic_t waiting_signal;

// The signals that end a process by default and come from outside it; the faults of the
// process itself (SEGV, BUS, FPE, ILL, ABRT, TRAP, SYS) are left to their default.
const int kFixedSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM, SIGTERM,   SIGUSR1,
                             SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGSTKFLT, SIGPWR};
const int kFixedCount = sizeof kFixedSignals / sizeof kFixedSignals[0];
// Room for the fixed signals, the real-time ones and SIGXFSZ.
const int kMaxSignals = kFixedCount + 64 + 1;

// Catching and releasing are done under this lock; the handler never takes it, and reads
// nothing that it guards.
whole_mutex catch_lock;

// What each signal did before the catch, given back after it.
struct saved_action {
  int signal_number;
  struct sigaction action;
};
saved_action saved[kMaxSignals] GUARDED_BY(catch_lock);
int saved_count GUARDED_BY(catch_lock);
// The signals caught, which writers block.
sigset_t caught GUARDED_BY(catch_lock);

void remove_unfinished(writer_record *record) {
  for (unfinished_entry &entry : record->unfinished) {
    int dir = entry.dir.load();
    if (dir != -1) unlinkat(dir, entry.name.load(), 0);
  }
}

void forget_all(writer_record *record) {
  for (unfinished_entry &entry : record->unfinished) entry.dir.store(-1);
}

void remove_unfinished_and_end(int signal_number) {
  if (mine->changing.load()) {
    waiting_signal = signal_number;
    return;
  }
  // Each other writer either sees the end before its next change, or is seen changing
  // and waited for: its syscalls end without this thread's help, but it must be let run.
  // Spinning would not let it where both share one processor under a policy that never
  // takes it from a running thread (SCHED_FIFO), nor under a tool that runs one thread at
  // a time (valgrind): the wait sleeps.
  ending.store(1);
  for (writer_record &record : records) {
    if (&record == mine || !record.in_use.load()) continue;
    while (record.changing.load()) {
      struct timespec pause_for = {0, 50000};
      nanosleep(&pause_for, NULL);
    }
    remove_unfinished(&record);
  }
  remove_unfinished(mine);
  // With the default action back, and SA_NODEFER, the signal acts at once: the process
  // ends by it, as its parent should see.
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigaction(signal_number, &fallback, NULL);
  raise(signal_number);
}

// Gives signal_number the action, unless the caller ignores it; remembers the old one.
void take_over(int signal_number, const struct sigaction &action) REQUIRES(catch_lock) {
  saved_action &slot = saved[saved_count];
  if (sigaction(signal_number, NULL, &slot.action) != 0) return;
  if (slot.action.sa_handler == SIG_IGN) return;
  if (sigaction(signal_number, &action, NULL) != 0) return;
  slot.signal_number = signal_number;
  saved_count++;
}

struct writer_start {
  writer_record *record;
  void *(*run)(void *);
  void *argument;
};

void *run_writer(void *start) {
  writer_start what = *static_cast<writer_start *>(start);
  free(start);
  mine = what.record;
  void *result = what.run(what.argument);
  forget_all(mine);
  mine->in_use.store(0);
  return result;
}

}  // namespace

void catch_ending_signals(void) {
  whole_lock held(catch_lock);
  if (saved_count > 0) return;
  records[0].in_use.store(1);
  forget_all(&records[0]);
  ending.store(0);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = remove_unfinished_and_end;
  action.sa_flags = SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigemptyset(&caught);
  for (int i = 0; i < kFixedCount; i++) take_over(kFixedSignals[i], action);
  for (int s = SIGRTMIN; s <= SIGRTMAX && saved_count < kMaxSignals - 1; s++) take_over(s, action);
  for (int i = 0; i < saved_count; i++) sigaddset(&caught, saved[i].signal_number);
  struct sigaction ignore = action;
  ignore.sa_handler = SIG_IGN;
  take_over(SIGXFSZ, ignore);
}

void release_ending_signals(void) {
  whole_lock held(catch_lock);
  for (int i = 0; i < saved_count; i++) sigaction(saved[i].signal_number, &saved[i].action, NULL);
  saved_count = 0;
}

void begin_file_change(void) {
  mine->changing.store(1);
  if (ending.load() && mine != &records[0]) {
    // The process ends as soon as the catching thread has removed what it must.
    mine->changing.store(0);
    for (;;) pause();
  }
}

void end_file_change(void) {
  mine->changing.store(0);
  // A signal from here on acts at once; one that came before is acted on now.
  if (mine == &records[0] && waiting_signal) remove_unfinished_and_end(waiting_signal);
}

int add_unfinished_file(int dir, const char *name) {
  for (int mark = 0; mark < kMostUnfinished; mark++) {
    unfinished_entry &entry = mine->unfinished[mark];
    if (entry.dir.load() != -1) continue;
    entry.name.store(name);
    entry.dir.store(dir);
    return mark;
  }
  return -1;
}

void forget_unfinished_file(int mark) {
  if (mark >= 0) mine->unfinished[mark].dir.store(-1);
}

namespace {

// Starts run with a small stack and the signals of mask blocked in it; 0 with errno.
int start_small(pthread_t *thread, const sigset_t *mask, void *(*run)(void *), void *argument) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) error = pthread_attr_setstacksize(&attributes, whole_thread_stack);
  sigset_t before;
  if (error == 0) {
    pthread_sigmask(SIG_BLOCK, mask, &before);
    error = pthread_create(thread, &attributes, run, argument);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
  }
  pthread_attr_destroy(&attributes);
  errno = error;
  return error == 0;
}

}  // namespace

int writers_in_use(void) {
  int writers = 0;
  for (writer_record &record : records) writers += record.in_use.load() != 0;
  return writers > 0 ? writers : 1;
}

int start_quiet_thread(pthread_t *thread, void *(*run)(void *), void *argument) {
  sigset_t all;
  sigfillset(&all);
  return start_small(thread, &all, run, argument);
}

int start_writer(pthread_t *thread, void *(*run)(void *), void *argument) {
  writer_record *record = NULL;
  for (int i = 1; i < kMaxRecords && !record; i++) {
    int unused = 0;
    if (records[i].in_use.compare_exchange_strong(unused, 1)) record = &records[i];
  }
  if (!record) {
    errno = EAGAIN;
    return 0;
  }
  record->changing.store(0);
  forget_all(record);
  writer_start *start = static_cast<writer_start *>(malloc(sizeof(writer_start)));
  if (!start) {
    record->in_use.store(0);
    errno = ENOMEM;
    return 0;
  }
  *start = writer_start{record, run, argument};
  sigset_t mask;
  {
    whole_lock held(catch_lock);
    mask = caught;
  }
  if (!start_small(thread, &mask, run_writer, start)) {
    int error = errno;
    free(start);
    record->in_use.store(0);
    errno = error;
    return 0;
  }
  return 1;
}
