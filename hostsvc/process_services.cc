// Host process services: run and wait (and learn why a run failed), the signals passed on
// to the child waited for, whether an argument vector can be started at all, start, wait
// for any child, exit.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostsvc.h"

namespace {

const int kRunFailed = 4;
// The argument space that every kernel gives a new program, whatever its stack limit, and
// the most that kernels since 4.18 give (three quarters of their 8 MiB default stack).
const uint64_t kLeastArgumentSpace = 128 * 1024;
const uint64_t kMostArgumentSpace = 6 * 1024 * 1024;
// The longest string that one argument may be, its NUL included: 32 pages of 4 KiB.
const uint64_t kOneStringMax = 128 * 1024;
// What a 64-bit kernel counts for each pointer of argv and the environment, whatever the
// program; a 32-bit kernel counts less.
const uint64_t kPointerBytes = 8;
// The kernel reads this much of a script for its "#!" line, and follows at most this many
// interpreters from one exec.
const int kScriptHead = 256;
const int kMostInterpreters = 5;

// The signals passed on to the child waited for, and what the process knew of them.
const int kForwardedSignals[] = {SIGHUP, SIGINT, SIGTERM};
volatile sig_atomic_t forwarding;       // 1 once host_forward_signals caught them
volatile sig_atomic_t received_signal;  // the first that came; 0 for none
volatile sig_atomic_t running_child;    // the child waited for; 0 while none runs

sigset_t forwarded_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kForwardedSignals) sigaddset(&set, signal_number);
  return set;
}

[[noreturn]] void end_by(int signal_number) {
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigaction(signal_number, &fallback, NULL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &only, NULL);
  _exit(128 + signal_number);  // reached only where the signal could not end the process
}

// Passes the signal on to the child that runs, whose end the caller waits for; while none
// runs, no step can be left behind, so the process ends by the signal at once.
void forward_signal(int signal_number) {
  int saved_errno = errno;
  if (!received_signal) received_signal = signal_number;
  if (running_child > 0)
    kill(static_cast<pid_t>(running_child), signal_number);
  else
    end_by(signal_number);
  errno = saved_errno;
}

// Flushes every output stream, then forks: what the caller printed must neither be
// written again by a child whose exec fails nor land behind the child's own output.
pid_t flush_and_fork() {
  fflush(NULL);
  return fork();
}

// Adds the sizes of the strings, their NULs included, and a pointer for each to *total; 0
// when one of them is longer than one argument may be.
int add_string_sizes(char *const *strings, uint64_t *total) {
  for (; strings && *strings; strings++) {
    uint64_t size = strlen(*strings) + 1;
    if (size > kOneStringMax) return 0;
    *total += size + kPointerBytes;
  }
  return 1;
}

int space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// What the kernel adds to the arguments of a script at path: the interpreter's name and
// its one optional argument from the "#!" line, for each interpreter it follows (argv[0]
// gives way to the path, which is argv[0] here). A file that cannot be read is counted
// as the most that its lines could add.
uint64_t interpreter_sizes(const char *path) {
  uint64_t added = 0;
  char name[kScriptHead + 1];
  snprintf(name, sizeof name, "%s", path);
  for (int level = 0; level < kMostInterpreters; level++) {
    char head[kScriptHead + 1] = {};
    int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ssize_t got = fd < 0 ? -1 : read(fd, head, kScriptHead);
    if (fd >= 0) close(fd);
    if (got < 0) return added + static_cast<uint64_t>(kMostInterpreters - level) * kScriptHead;
    if (got < 2 || head[0] != '#' || head[1] != '!') return added;
    // The line ends at its newline, else at the end of what was read; blanks around the
    // name and after the argument are not part of them.
    char *end = static_cast<char *>(memchr(head, '\n', kScriptHead));
    if (!end) end = head + kScriptHead - 1;
    while (end > head + 2 && space_or_tab(end[-1])) end--;
    *end = '\0';
    char *interpreter = head + 2;
    while (space_or_tab(*interpreter)) interpreter++;
    size_t name_length = strcspn(interpreter, " \t");
    if (name_length == 0) return added;  // no interpreter: the exec fails otherwise
    char *argument = interpreter + name_length;
    if (*argument) *argument++ = '\0';
    while (space_or_tab(*argument)) argument++;
    added += name_length + 1;
    if (*argument) added += strlen(argument) + 1;
    snprintf(name, sizeof name, "%s", interpreter);
  }
  return added;
}

}  // namespace

int host_run_program(char *const argv[], host_run_report *run) {
  run->start_error = run->end_signal = 0;
  // The child reports a failed exec through a pipe that a successful exec closes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    run->start_error = errno;
    return kRunFailed;
  }
  // A forwarded signal waits until the child is known, so that it reaches the child.
  sigset_t forwarded = forwarded_set(), before;
  sigprocmask(SIG_BLOCK, &forwarded, &before);
  pid_t child = flush_and_fork();
  if (child < 0) {
    run->start_error = errno;
    sigprocmask(SIG_SETMASK, &before, NULL);
    close(report[0]);
    close(report[1]);
    return kRunFailed;
  }
  if (child == 0) {
    // The child starts as the caller was started: the signals as they came, unblocked.
    if (forwarding) {
      struct sigaction fallback;
      memset(&fallback, 0, sizeof fallback);
      fallback.sa_handler = SIG_DFL;
      for (int signal_number : kForwardedSignals) {
        struct sigaction old;
        if (sigaction(signal_number, NULL, &old) == 0 && old.sa_handler == forward_signal)
          sigaction(signal_number, &fallback, NULL);
      }
    }
    sigprocmask(SIG_SETMASK, &before, NULL);
    close(report[0]);
    execv(argv[0], argv);
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(kRunFailed);  // the parent's exit handlers and streams are not this process's
  }
  running_child = child;
  sigprocmask(SIG_SETMASK, &before, NULL);
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) run->start_error = error;
  // Wait for this child alone: the process may hold others, inherited across exec. It is
  // left unreaped until the signals stop being passed to it, so that its number cannot go
  // to another process meanwhile.
  siginfo_t ended;
  int waited;
  do {
    waited = waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  sigprocmask(SIG_BLOCK, &forwarded, &before);
  running_child = 0;
  sigprocmask(SIG_SETMASK, &before, NULL);
  // It has ended, so the reap does not wait.
  int status = 0;
  pid_t reaped = waitpid(child, &status, WNOHANG);
  if (reaped != child) return kRunFailed;
  if (WIFSIGNALED(status)) run->end_signal = WTERMSIG(status);
  return (status & 0xFFFF) == 0 ? 0 : kRunFailed;
}

int host_run_and_wait(char *const argv[]) {
  host_run_report report;
  return host_run_program(argv, &report);
}

int host_argv_too_long(char *const argv[]) {
  // Kernels since 4.18 take a quarter of the stack limit, at least 128 KiB and at most
  // 6 MiB, for the strings of argv and the environment, the program's path and a pointer
  // for each string; older ones take as much or more.
  struct rlimit stack;
  uint64_t limit = kMostArgumentSpace;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
      stack.rlim_cur / 4 < limit)
    limit = stack.rlim_cur / 4;
  if (limit < kLeastArgumentSpace) limit = kLeastArgumentSpace;
  uint64_t total = 0;
  if (!add_string_sizes(argv, &total) || !add_string_sizes(environ, &total)) return 1;
  total += strlen(argv[0]) + 1 + interpreter_sizes(argv[0]);
  return total > limit;
}

void host_forward_signals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = forward_signal;
  // No SA_RESTART: a wait that a signal interrupts is tried again by the waiter itself.
  sigfillset(&action.sa_mask);
  for (int signal_number : kForwardedSignals) {
    struct sigaction old;
    // One that the caller ignores stays ignored, also by the children.
    if (sigaction(signal_number, NULL, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(signal_number, &action, NULL);
  }
  forwarding = 1;
}

int host_forwarded_signal(void) {
  return received_signal;
}

void host_end_by_signal(int signal_number) {
  fflush(NULL);
  end_by(signal_number);
}

int host_start_process(char *const argv[]) {
  pid_t child = flush_and_fork();
  if (child < 0) return -1;
  if (child == 0) {
    execv(argv[0], argv);
    return -1;
  }
  return static_cast<int>(child);
}

int host_wait_child(int *status) {
  *status = 0;
  int reported = 0;
  pid_t reaped = wait(&reported);
  if (reaped >= 0) *status = static_cast<int>(static_cast<unsigned>(reported) & 0xFFFFu);
  return reaped < 0 ? -1 : static_cast<int>(reaped);
}

void host_exit(int status) {
  exit(status);
}
