// Host process services: run and wait, start, wait for any child, exit.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostsvc.h"

namespace {

const int kRunFailed = 4;

// Flushes every output stream, then forks: what the caller printed must neither be
// written again by a child whose exec fails nor land behind the child's own output.
pid_t flush_and_fork() {
  fflush(NULL);
  return fork();
}

}  // namespace

int host_run_and_wait(char *const argv[]) {
  pid_t child = flush_and_fork();
  if (child < 0) return kRunFailed;
  if (child == 0) {
    execv(argv[0], argv);
    return kRunFailed;
  }
  // Wait for this child alone: the process may hold others, inherited across exec.
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != child || (status & 0xFFFF) != 0) return kRunFailed;
  return 0;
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
