// Tests of the host process services.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostsvc/hostsvc.h"
#include "testing/test_util.h"

namespace {

// Runs body in a child process of its own, so that a failed exec inside
// host_run_and_wait ends only that child; answers the child's exit status.
template <typename Body>
int in_child(Body body) {
  fflush(NULL);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_shell(const char *script) {
  char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                  const_cast<char *>(script), NULL};
  return host_run_and_wait(argv);
}

class ProcessServicesTest : public TempDirTest {};

TEST_F(ProcessServicesTest, RunAndWaitAnswersZeroOnlyForExitZero) {
  struct {
    const char *script;
    int result;
  } cases[] = {
      {"exit 0", 0}, {"exit 1", 4}, {"exit 255", 4}, {"kill -TERM $$", 4}, {"kill -KILL $$", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(in_child([&] { return run_shell(c.script); }), c.result);
  }
}

TEST_F(ProcessServicesTest, RunReportsTheSignalThatEndedTheProgram) {
  struct {
    const char *script;
    int result, end_signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 9", 4, 0},
      {"kill -SEGV $$", 4, SIGSEGV},
      {"kill -KILL $$", 4, SIGKILL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                    const_cast<char *>(c.script), NULL};
    host_run_report report = {-1, -1};
    EXPECT_EQ(host_run_program(argv, &report), c.result);
    EXPECT_EQ(report.start_error, 0);
    EXPECT_EQ(report.end_signal, c.end_signal);
  }
}

TEST_F(ProcessServicesTest, ProgramThatCannotBeStartedGivesFourAndItsReason) {
  write_file("not_executable", "#!/bin/sh\nexit 0\n", 0644);
  write_file("bad_format", "\x01\x02garbage", 0755);
  mkdir("a_directory", 0755);
  struct {
    const char *path;
    int error;
  } cases[] = {
      {"./missing", ENOENT},     {"./a_directory", EACCES}, {"./not_executable", EACCES},
      {"./bad_format", ENOEXEC}, {"/bin/false", 0},  // started, then failed: no reason to give
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    int status = in_child([&] {
      pid_t self = getpid();
      char *argv[] = {const_cast<char *>(c.path), NULL};
      host_run_report report = {-1, -1};
      int result = host_run_program(argv, &report);
      if (getpid() != self) write_file("returned", "in the child whose exec failed");
      return result == 4 && report.start_error == c.error && report.end_signal == 0 &&
                     host_run_and_wait(argv) == 4
                 ? 0
                 : 1;
    });
    EXPECT_EQ(status, 0);
  }
  // A child whose exec failed ends inside the call, so nothing of the caller runs twice.
  EXPECT_FALSE(file_exists("returned"));
}

// A fork that fails (a user at the limit of processes) starts nothing: both calls say so.
TEST_F(ProcessServicesTest, AForkThatFailsIsReportedWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user with a limit of processes";
  int status = in_child([] {
    struct rlimit none = {0, 0};
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0) return 2;
    char *argv[] = {const_cast<char *>("/bin/true"), NULL};
    host_run_report report = {0, 0};
    int result = host_run_program(argv, &report);
    return result == 4 && report.start_error == EAGAIN && host_start_process(argv) == -1 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

// An EINTR that the caller left in errno is not taken for an interrupted read or wait.
TEST_F(ProcessServicesTest, AStaleEintrInErrnoDoesNotMakeTheRunSpin) {
  int status = in_child([] {
    alarm(10);  // a spinning run ends here by SIGALRM
    char *argv[] = {const_cast<char *>("/bin/true"), NULL};
    errno = EINTR;
    return host_run_and_wait(argv);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ProcessServicesTest, RunAndWaitIgnoresAChildItDidNotCreate) {
  // The test process inherits a child that ends first: a background job left behind by
  // a shell that then exec'ed the caller.
  int status = in_child([] {
    char *early[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                     const_cast<char *>("exit 7"), NULL};
    if (host_start_process(early) < 0) return 99;
    return run_shell("sleep 0.3; exit 0");
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ProcessServicesTest, OutputPrintedBeforeAStartIsWrittenOnce) {
  int status = in_child([] {
    FILE *out = fopen("shared", "w");
    if (!out) return 99;
    dup2(fileno(out), 1);
    pid_t self = getpid();
    printf("before\n");  // still in stdout's buffer when the child is made
    char *argv[] = {const_cast<char *>("./missing"), NULL};
    int result = host_run_and_wait(argv);
    if (getpid() != self) exit(result);  // the child whose exec failed ends as callers do
    char *echo[] = {const_cast<char *>("/bin/echo"), const_cast<char *>("child"), NULL};
    if (result != 4 || host_run_and_wait(echo) != 0) return 98;
    printf("after\n");
    fflush(stdout);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file("shared"), "before\nchild\nafter\n");
}

TEST_F(ProcessServicesTest, StartProcessAndWaitChildReportTheRawStatus) {
  int status = in_child([] {
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                    const_cast<char *>("exit 3"), NULL};
    int pid = host_start_process(argv);
    if (pid <= 0) return 90;
    int raw = -1;
    if (host_wait_child(&raw) != pid || raw != 3 * 256) return 91;
    char *kill_argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                         const_cast<char *>("kill -KILL $$"), NULL};
    pid = host_start_process(kill_argv);
    if (host_wait_child(&raw) != pid || raw != SIGKILL) return 92;
    raw = -1;
    if (host_wait_child(&raw) != -1 || raw != 0) return 93;
    char *missing[] = {const_cast<char *>("./missing"), NULL};
    pid = host_start_process(missing);
    if (pid == -1) _exit(5);  // the child whose exec failed
    if (host_wait_child(&raw) != pid || raw != 5 * 256) return 94;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ProcessServicesTest, ExitFlushesStreams) {
  int status = in_child([] {
    FILE *out = fopen("flushed", "w");
    fprintf(out, "kept");
    host_exit(6);
    return 0;
  });
  EXPECT_EQ(status, 6);
  EXPECT_EQ(read_file("flushed"), "kept");
}

}  // namespace

namespace {

// What the environment takes of a new program's argument space: its strings and a
// pointer of 8 bytes for each.
uint64_t environment_size() {
  uint64_t size = 0;
  for (char **variable = environ; *variable; variable++) size += strlen(*variable) + 1 + 8;
  return size;
}

// Arguments after program that bring what the kernel counts for argv, the environment, the
// program's path and the interpreters' names to total bytes: strings of 999 characters,
// then one of what is left.
std::vector<std::string> arguments_of_size(const std::string &program, uint64_t added,
                                           uint64_t total) {
  uint64_t left = total - environment_size() - 2 * (program.size() + 1) - 8 - added;
  std::vector<std::string> args = {program};
  for (; left > 2 * 1008; left -= 1008) args.push_back(std::string(999, 'a'));
  args.push_back(std::string(left - 9, 'b'));
  return args;
}

// Whether args are too long under a stack limit of stack bytes (RLIM_INFINITY for none).
int too_long(rlim_t stack, std::vector<std::string> args) {
  struct rlimit old, limit;
  getrlimit(RLIMIT_STACK, &old);
  limit = old;
  limit.rlim_cur = stack;
  if (setrlimit(RLIMIT_STACK, &limit) != 0) return -1;
  std::vector<char *> argv;
  for (std::string &s : args) argv.push_back(&s[0]);
  argv.push_back(NULL);
  int answer = host_argv_too_long(argv.data());
  setrlimit(RLIMIT_STACK, &old);
  return answer;
}

// The kernel gives a new program's arguments and environment a quarter of its stack limit,
// at least 128 KiB and at most 6 MiB, counting a pointer for each string, the program's
// path and the interpreters that the "#!" lines of a script name; one string may hold
// 128 KiB. Each edge is tried on both sides.
TEST_F(ProcessServicesTest, ArgumentsAreTooLongOnlyPastWhatTheKernelCounts) {
  struct rlimit hard;
  getrlimit(RLIMIT_STACK, &hard);
  if (hard.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the stack's hard limit is not unlimited";
  write_file("script", "#!  /bin/sh   -e  \nexit 0\n", 0755);
  write_file("nested", "#!./script\n", 0755);  // found from the current directory
  const std::string elf = "/bin/true", script = dir_ + "/script", nested = dir_ + "/nested";
  const uint64_t kib = 1024, mib = 1024 * kib;
  struct {
    const char *what;
    rlim_t stack;
    std::string program;
    uint64_t added;  // what the interpreters' lines add
    uint64_t limit;
  } cases[] = {
      {"a quarter of the stack", 8 * mib, elf, 0, 2 * mib},
      {"at most 6 MiB", 40 * mib, elf, 0, 6 * mib},
      {"at most 6 MiB of an unlimited stack", RLIM_INFINITY, elf, 0, 6 * mib},
      {"at least 128 KiB", 256 * kib, elf, 0, 128 * kib},
      {"a script's interpreter and its argument", 8 * mib, script, 8 + 3, 2 * mib},
      {"the interpreters of a script run by a script", 8 * mib, nested, 8 + 3 + 9, 2 * mib},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(too_long(c.stack, arguments_of_size(c.program, c.added, c.limit)), 0);
    EXPECT_EQ(too_long(c.stack, arguments_of_size(c.program, c.added, c.limit + 1)), 1);
  }
  EXPECT_EQ(too_long(8 * mib, {elf, std::string(128 * kib - 1, 's')}), 0);
  EXPECT_EQ(too_long(8 * mib, {elf, std::string(128 * kib, 's')}), 1);
}

}  // namespace
