// Host process services: run and wait (and learn why a run failed), whether an argument
// vector can be started at all, start, wait for any child, exit.
#include <errno.h>
#include <fcntl.h>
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
// The argument space that every kernel gives a new program, whatever its stack limit.
const uint64_t kLeastArgumentSpace = 128 * 1024;

// Flushes every output stream, then forks: what the caller printed must neither be
// written again by a child whose exec fails nor land behind the child's own output.
pid_t flush_and_fork() {
  fflush(NULL);
  return fork();
}

// Adds the sizes of the strings, their NULs included, to *total; 0 when one of them is
// larger than one_string_max.
int add_string_sizes(char *const *strings, uint64_t one_string_max, uint64_t *total) {
  for (; strings && *strings; strings++) {
    uint64_t size = strlen(*strings) + 1;
    if (size > one_string_max) return 0;
    *total += size;
  }
  return 1;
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
  pid_t child = flush_and_fork();
  if (child < 0) {
    run->start_error = errno;
    close(report[0]);
    close(report[1]);
    return kRunFailed;
  }
  if (child == 0) {
    close(report[0]);
    execv(argv[0], argv);
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(kRunFailed);  // the parent's exit handlers and streams are not this process's
  }
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) run->start_error = error;
  // Wait for this child alone: the process may hold others, inherited across exec.
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != child) return kRunFailed;
  if (WIFSIGNALED(status)) run->end_signal = WTERMSIG(status);
  return (status & 0xFFFF) == 0 ? 0 : kRunFailed;
}

int host_run_and_wait(char *const argv[]) {
  host_run_report report;
  return host_run_program(argv, &report);
}

int host_argv_surely_too_long(char *const argv[]) {
  struct rlimit stack;
  if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY) return 0;
  // A kernel takes at least 128 KiB (or 32 pages, before 2.6.23) and at most a quarter of
  // the stack; newer ones take less still. One string may hold at most 32 pages.
  const uint64_t one_string_max = 32 * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t largest_limit = stack.rlim_cur / 4;
  if (largest_limit < kLeastArgumentSpace) largest_limit = kLeastArgumentSpace;
  if (largest_limit < one_string_max) largest_limit = one_string_max;
  uint64_t total = 0;
  if (!add_string_sizes(argv, one_string_max, &total)) return 1;
  if (!add_string_sizes(environ, one_string_max, &total)) return 1;
  return total > largest_limit;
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
