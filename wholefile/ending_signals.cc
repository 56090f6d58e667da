// Inside the whole-file component: what a signal that ends the run takes with it, the one
// temporary that is being written.
#include "wholefile/ending_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

// The unfinished file that a signal must take away, an entry of the directory open on
// unfinished_dir (-1 for none): set and cleared only while a file change is under way, so
// that the handler never removes a file that this run did not make.
volatile int unfinished_dir = -1;
const char *volatile unfinished_name;
// Non-zero while a file is made, put in place or removed: a signal then waits for the end
// of the change (two stores instead of two sigprocmask calls).
volatile sig_atomic_t changing_files;
// The signal that came during a change, acted on when it ends; 0 for none.
volatile sig_atomic_t waiting_signal;

// The signals that end a process by default and come from outside it; the faults of the
// process itself (SEGV, BUS, FPE, ILL, ABRT, TRAP, SYS) are left to their default.
const int kFixedSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM, SIGTERM,   SIGUSR1,
                             SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGSTKFLT, SIGPWR};
const int kFixedCount = sizeof kFixedSignals / sizeof kFixedSignals[0];
// Room for the fixed signals, the real-time ones and SIGXFSZ.
const int kMaxSignals = kFixedCount + 64 + 1;

// What each signal did before the catch, given back after it.
struct saved_action {
  int signal_number;
  struct sigaction action;
};
saved_action saved[kMaxSignals];
int saved_count;

void remove_unfinished_and_end(int signal_number) {
  if (changing_files) {
    waiting_signal = signal_number;
    return;
  }
  int dir = unfinished_dir;
  if (dir != -1) unlinkat(dir, unfinished_name, 0);
  // With the default action back, and SA_NODEFER, the signal acts at once: the process
  // ends by it, as its parent should see.
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigaction(signal_number, &fallback, NULL);
  raise(signal_number);
}

// Gives signal_number the action, unless the caller ignores it; remembers the old one.
void take_over(int signal_number, const struct sigaction &action) {
  saved_action &slot = saved[saved_count];
  if (sigaction(signal_number, NULL, &slot.action) != 0) return;
  if (slot.action.sa_handler == SIG_IGN) return;
  if (sigaction(signal_number, &action, NULL) != 0) return;
  slot.signal_number = signal_number;
  saved_count++;
}

}  // namespace

void catch_ending_signals(void) {
  if (saved_count > 0) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = remove_unfinished_and_end;
  action.sa_flags = SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kFixedCount; i++) take_over(kFixedSignals[i], action);
  for (int s = SIGRTMIN; s <= SIGRTMAX && saved_count < kMaxSignals - 1; s++) take_over(s, action);
  struct sigaction ignore = action;
  ignore.sa_handler = SIG_IGN;
  take_over(SIGXFSZ, ignore);
}

void release_ending_signals(void) {
  for (int i = 0; i < saved_count; i++) sigaction(saved[i].signal_number, &saved[i].action, NULL);
  saved_count = 0;
}

void begin_file_change(void) {
  changing_files = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void end_file_change(void) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  changing_files = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // A signal from here on acts at once; one that came before is acted on now.
  if (waiting_signal) remove_unfinished_and_end(waiting_signal);
}

void set_unfinished_file(int dir, const char *name) {
  unfinished_name = name;
  unfinished_dir = dir;
}
