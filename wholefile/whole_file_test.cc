// Tests of whole files at the component's seam: each promise broken on purpose by what
// another process could do between two steps, and the file still whole or absent.
#include "wholefile/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "testing/test_util.h"
#include "wholefile/ending_signals.h"
#include "wholefile/fan_out.h"
#include "wholefile/file_identity.h"

namespace {

// What a test's hook does at one step; the hook is cleared after each test.
whole_step hook_step;
void (*hook_action)(whole_file *file);
int hook_hits;

void run_hook(whole_step at, whole_file *file) {
  if (at != hook_step || !hook_action) return;
  hook_action(file);
  hook_hits++;
}

// Makes the file "taken" at step of the next file, once a temporary of that file stands
// in the current directory.
int taken_beside_temporary;
void at_taking_name(whole_step step) {
  hook_step = step;
  taken_beside_temporary = 0;
  hook_action = [](whole_file *file) {
    if (!whole_file_has_temporary(file)) return;
    unlink("taken");
    write_file("taken", "other\n");
    taken_beside_temporary = 1;
  };
  whole_file_test_hook = run_hook;
}

class WholeFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hook_action = NULL;
    hook_hits = 0;
    whole_file_test_hook = run_hook;
  }
  void TearDown() override {
    whole_file_test_hook = NULL;
    whole_file_end();
    whole_guard_clear(&guard_);
    TempDirTest::TearDown();
  }
  // Acts at step of the next files, as another process would.
  void at(whole_step step, void (*action)(whole_file *)) {
    hook_step = step;
    hook_action = action;
  }
  whole_outcome write_new(const char *path, const std::string &text) {
    whole_file file;
    whole_outcome opened = whole_file_open_new(&file, path, whole_keep_mode);
    if (opened != whole_ok) return opened;
    EXPECT_EQ(write(file.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return whole_file_finish(&file, NULL, 1, &guard_);
  }
  whole_outcome write_replacement(const char *path, const std::string &text,
                                  whole_keep_fn keep = whole_file_keep_attributes) {
    whole_file file;
    whole_outcome opened = whole_file_open_replacement(&file, path, whole_keep_mode, 1, keep);
    if (opened != whole_ok) return opened;
    EXPECT_EQ(write(file.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return whole_file_finish(&file, NULL, 1, &guard_);
  }
  whole_guard guard_ = {};
};

TEST_F(WholeFileTest, ANewFileHasNoNameUntilItsCommitAndTakesOnlyAFreeOne) {
  whole_file file;
  ASSERT_EQ(whole_file_open_new(&file, "unit.adb", whole_keep_mode), whole_ok);
  ASSERT_EQ(write(file.fd, "bytes\n", 6), 6);
  EXPECT_EQ(list_tree("."), std::vector<std::string>{});
  EXPECT_EQ(whole_file_finish(&file, NULL, 1, &guard_), whole_ok);
  EXPECT_EQ(read_file("unit.adb"), "bytes\n");
  EXPECT_EQ(file_mode("unit.adb"), 0644u);

  at(whole_step_before_put, [](whole_file *) { write_file("taken", "other\n"); });
  EXPECT_EQ(write_new("taken", "mine\n"), whole_name_taken);
  EXPECT_EQ(hook_hits, 1);
  EXPECT_EQ(read_file("taken"), "other\n");
  EXPECT_EQ(list_tree("."), (std::vector<std::string>{"taken", "unit.adb"}));
}

// Runs body in a child process and answers what it reported: "" when all went well. The
// child may change its credentials or mounts, which the test process keeps.
std::string in_child(std::string (*body)()) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(fds[0]);
    default_signals();
    std::string report = body();
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char chunk[256];
  for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, got);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (status != 0) report += " (child status " + std::to_string(status) + ")";
  return report;
}

// The names of the temporaries in dir.
std::vector<std::string> temporaries(const std::string &dir) {
  std::vector<std::string> found;
  for (const std::string &name : list_tree(dir)) {
    if (name.find(" temporary ") != std::string::npos) found.push_back(name);
  }
  return found;
}

// Files in flight keep their directories held, however many directories a caller writes
// into at once.
TEST_F(WholeFileTest, FilesInFlightInManyDirectoriesAllGetTheirNames) {
  const int count = 12;
  whole_file files[count];
  for (int i = 0; i < count; i++) {
    std::string dir = "d" + std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    static std::string paths[count];
    paths[i] = dir + "/unit";
    ASSERT_EQ(whole_file_open_new(&files[i], paths[i].c_str(), whole_keep_mode), whole_ok);
    ASSERT_EQ(write(files[i].fd, dir.data(), dir.size()), static_cast<ssize_t>(dir.size()));
  }
  for (int i = 0; i < count; i++)
    EXPECT_EQ(whole_file_finish(&files[i], NULL, 1, &guard_), whole_ok) << i;
  for (int i = 0; i < count; i++)
    EXPECT_EQ(read_file("d" + std::to_string(i) + "/unit"), "d" + std::to_string(i));
}

// Four writers put files in place at once under one recording guard, in three directories,
// half of them new and half replacements: each file whole, and each recorded as it goes
// in (more of them than the guard first has room for), so that four writers that then
// replace them all are refused every one, as is a replacement of the file the guard held
// from the start.
const int kSharedRows = 600;
struct shared_run {
  whole_guard *guard;
  std::atomic<int> next;
  int pass;
  std::string paths[kSharedRows];
  whole_outcome outcome[2][kSharedRows];
};

void *write_shared(void *argument) {
  shared_run *run = static_cast<shared_run *>(argument);
  for (int row; (row = run->next.fetch_add(1)) < kSharedRows;) {
    whole_file file;
    const char *path = run->paths[row].c_str();
    whole_outcome outcome =
        whole_file_open_replacement(&file, path, whole_keep_mode, 1, whole_file_keep_attributes);
    if (outcome == whole_ok) {
      std::string text = std::to_string(run->pass) + " " + path + "\n";
      int written = write(file.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      outcome = whole_file_finish(&file, NULL, written, run->guard);
    }
    run->outcome[run->pass][row] = outcome;
  }
  return NULL;
}

TEST_F(WholeFileTest, WritersAtOnceUnderOneGuardEachPutWholeFilesAndRefuseEachOthers) {
  static shared_run run;
  run.guard = &guard_;
  for (const char *dir : {"a", "b", "c"}) ASSERT_EQ(mkdir(dir, 0755), 0);
  for (int row = 0; row < kSharedRows; row++) {
    run.paths[row] = std::string(1, "abc"[row % 3]) + "/u" + std::to_string(row);
    if (row % 2) write_file(run.paths[row], "old\n", 0640);
  }
  const int source_row = kSharedRows - 1;
  run.paths[source_row] = "b/source";  // the guard's own, listed like any unit
  write_file("b/source", "source\n");
  int source = open("b/source", O_RDONLY);
  ASSERT_TRUE(whole_guard_hold_fd(&guard_, source, "b/source"));
  guard_.record = 1;
  for (run.pass = 0; run.pass < 2; run.pass++) {
    run.next.store(0);
    fan_out fan;
    ASSERT_EQ(fan_out_start(&fan, fan_out_writing, 4, write_shared, &run), 4);
    fan_out_join(&fan);
  }
  close(source);
  for (int row = 0; row < kSharedRows; row++) {
    SCOPED_TRACE(run.paths[row]);
    EXPECT_EQ(run.outcome[0][row], row == source_row ? whole_guarded : whole_ok);
    EXPECT_EQ(run.outcome[1][row], whole_guarded);
    if (row == source_row) continue;
    EXPECT_EQ(read_file(run.paths[row]), "0 " + run.paths[row] + "\n");
    EXPECT_EQ(file_mode(run.paths[row]), row % 2 ? 0640u : 0644u);
  }
  EXPECT_EQ(read_file("b/source"), "source\n");
  for (const char *dir : {"a", "b", "c"}) EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// A handle is finished once: a second finish, or an abort after it, is the caller's fault
// and ends the process before it can touch a file of another handle.
TEST_F(WholeFileTest, AHandleFinishedOnceCannotBeFinishedAgain) {
  whole_file file;
  ASSERT_EQ(whole_file_open_new(&file, "unit.adb", whole_keep_mode), whole_ok);
  ASSERT_EQ(whole_file_finish(&file, NULL, 1, NULL), whole_ok);
  EXPECT_DEATH(whole_file_finish(&file, NULL, 1, NULL), "whole_file_finish: no file is open");
  EXPECT_DEATH(whole_file_abort(&file), "whole_file_abort: no file is open");
  whole_file refused;
  ASSERT_EQ(whole_file_open_new(&refused, "missing/unit.adb", whole_keep_mode), whole_no_place);
  EXPECT_DEATH(whole_file_abort(&refused), "no file is open");
  EXPECT_EQ(list_tree("."), std::vector<std::string>{"unit.adb"});
}

// A process whose credentials changed since it made the file (as one that drops its
// privileges does) may no longer link the descriptor itself: /proc's link serves.
TEST_F(WholeFileTest, AFileWithoutANameIsNamedThroughProcAfterTheCredentialsChanged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the credentials";
  ASSERT_EQ(chmod(".", 0777), 0);
  std::string report = in_child([]() -> std::string {
    whole_file file;
    // A file that the new user may write: the kernel lets no one else link it.
    if (whole_file_open_new(&file, "unit.adb", whole_keep_mode) != whole_ok) return "not opened";
    if (fchmod(file.fd, 0666) != 0 || write(file.fd, "bytes\n", 6) != 6) return "not written";
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
        prctl(PR_SET_DUMPABLE, 1) != 0)
      return "credentials kept";
    if (linkat(file.fd, "", AT_FDCWD, "by descriptor", AT_EMPTY_PATH) == 0 || errno != ENOENT)
      return "the descriptor itself could still be linked";
    whole_outcome put = whole_file_finish(&file, NULL, 1, NULL);
    return put == whole_ok ? "" : "commit gave " + std::to_string(put);
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(read_file("unit.adb"), "bytes\n");
}

// Mounts a file system in a mount namespace of the calling child's own on ram/ and enters
// it: a ramfs, or with fuse an ext2 image served through FUSE; "" or why it cannot. FUSE
// would hide a file removed while the kernel still releases it (hard_remove: it does not).
std::string enter_mount(bool fuse) {
  if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
    return "skip: no mount namespace here";
  int mounted = fuse ? system(
                           "truncate -s 8M image && mkfs.ext2 -q image && "
                           "fuse2fs -o fakeroot,hard_remove image ram 2>/dev/null") == 0
                     : mount("none", "ram", "ramfs", 0, NULL) == 0;
  if (!mounted || chdir("ram") != 0) return "skip: this machine mounts no such file system";
  return "";
}

// Without /proc (a namespace that mounts none, a chroot), a file without a name is linked
// by its descriptor alone, which the kernel lets the credentials that opened it do: no
// named temporary is made.
TEST_F(WholeFileTest, WithoutProcAFileWithoutANameIsLinkedByItsDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "unmounting /proc in a namespace needs root";
  std::string report = in_child([]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        umount2("/proc", MNT_DETACH) != 0)
      return "skip: /proc cannot be unmounted in a namespace here";
    if (access("/proc/self/fd", F_OK) == 0) return "skip: /proc is still there";
    whole_file file;
    if (whole_file_open_new(&file, "unit.adb", whole_keep_mode) != whole_ok) return "not opened";
    if (write(file.fd, "bytes\n", 6) != 6) return "not written";
    std::string failures;
    if (!list_tree(".").empty()) failures += "a named temporary was made; ";
    whole_outcome put = whole_file_finish(&file, NULL, 1, NULL);
    if (put != whole_ok) failures += "commit gave " + std::to_string(put) + "; ";
    if (read_file("unit.adb") != "bytes\n") failures += "unit.adb wrong; ";
    return failures;
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

// On a file system that makes no file without a name and cannot rename without replacing
// (an ext2 image through FUSE), a new file goes through a named temporary and a link
// instead of the rename: a name taken meanwhile stays with what took it, and no temporary
// is left.
TEST_F(WholeFileTest, ANamedTemporaryReplacesNothingThatTookTheNameMeanwhile) {
  if (geteuid() != 0 || access("/usr/bin/fuse2fs", X_OK) != 0 || access("/dev/fuse", F_OK) != 0)
    GTEST_SKIP() << "needs root, fuse2fs and /dev/fuse";
  ASSERT_EQ(mkdir("ram", 0755), 0);
  std::string report = in_child([]() -> std::string {
    std::string failures = enter_mount(true);
    if (!failures.empty()) return failures;
    if (open(".", O_WRONLY | O_TMPFILE, 0600) >= 0) failures += "it makes files without a name; ";
    // Taken before the rename, which the kernel refuses; and taken after the file system
    // refused the rename, before the link that serves instead.
    whole_file file;
    for (whole_step at : {whole_step_before_put, whole_step_before_link}) {
      at_taking_name(at);
      whole_outcome put = whole_file_open_new(&file, "taken", whole_keep_mode);
      if (put == whole_ok && write(file.fd, "mine\n", 5) == 5)
        put = whole_file_finish(&file, NULL, 1, NULL);
      std::string where = at == whole_step_before_put ? "before the rename: " : "before the link: ";
      if (!taken_beside_temporary) failures += where + "the name was never taken; ";
      if (put != whole_name_taken) failures += where + "commit gave " + std::to_string(put) + "; ";
      if (read_file("taken") != "other\n") failures += where + "the other file changed; ";
      if (unlink("taken") != 0) failures += where + "no file took the name; ";
    }
    // The temporary taken away before the rename: the put is refused and told as such,
    // for nothing took the name.
    hook_step = whole_step_before_put;
    hook_action = [](whole_file *) {
      for (const std::string &name : temporaries(".")) unlink(name.c_str());
    };
    whole_outcome put = whole_file_open_new(&file, "gone", whole_keep_mode);
    if (put == whole_ok && write(file.fd, "mine\n", 5) == 5)
      put = whole_file_finish(&file, NULL, 1, NULL);
    if (put != whole_put_refused || file.error != ENOENT)
      failures += "without its temporary: commit gave " + std::to_string(put) + " (" +
                  strerror(file.error) + "); ";
    write_file("taken", "other\n");
    whole_file_test_hook = NULL;
    if (whole_file_open_new(&file, "unit", whole_keep_mode) != whole_ok ||
        write(file.fd, "unit\n", 5) != 5 || whole_file_finish(&file, NULL, 1, NULL) != whole_ok)
      failures += "a new file failed; ";
    std::vector<std::string> left = list_tree(".");
    if (left != std::vector<std::string>{"lost+found/", "taken", "unit"}) {
      failures += "left over:";
      for (const std::string &name : left) failures += " " + name;
      failures += "; ";
    }
    whole_file_end();  // lets the held directory go
    if (chdir("..") != 0 || system("umount ram") != 0) failures += "not unmounted; ";
    return failures;
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

// A replacement whose name is a mount point (a file bound over it) cannot be renamed over:
// it is refused with the kernel's reason, and nothing is made.
TEST_F(WholeFileTest, AReplacementOverAMountPointIsRefusedAsBusy) {
  if (geteuid() != 0) GTEST_SKIP() << "binding a file over another needs root";
  write_file("unit.adb", "old\n");
  write_file("bound", "bound\n");
  std::string report = in_child([]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("bound", "unit.adb", NULL, MS_BIND, NULL) != 0)
      return "skip: no file can be bound over another in a namespace here";
    whole_file file;
    whole_outcome put = whole_file_open_replacement(&file, "unit.adb", whole_keep_mode, 1, NULL);
    if (put == whole_ok && write(file.fd, "new\n", 4) == 4)
      put = whole_file_finish(&file, NULL, 1, NULL);
    std::string failures;
    if (put != whole_put_refused || file.error != EBUSY)
      failures += "commit gave " + std::to_string(put) + " (" + strerror(file.error) + "); ";
    if (read_file("unit.adb") != "bound\n") failures += "the bound file changed; ";
    if (!temporaries(".").empty()) failures += "a temporary left; ";
    return failures;
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
  EXPECT_EQ(read_file("unit.adb"), "old\n");
}

// A file system that keeps no inode flags at all (ramfs) has none to carry: a replacement
// there is put in place with what it keeps.
TEST_F(WholeFileTest, AReplacementWhereNoInodeFlagsAreKeptNeedsNone) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a ramfs needs root";
  ASSERT_EQ(mkdir("ram", 0755), 0);
  std::string report = in_child([]() -> std::string {
    std::string failures = enter_mount(false);
    if (!failures.empty()) return failures;
    write_file("old", "old\n", 0640);
    int flags = 0, fd = open("old", O_RDONLY);
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) failures += "it keeps inode flags; ";
    close(fd);
    whole_file file;
    whole_outcome put =
        whole_file_open_replacement(&file, "old", whole_keep_mode, 1, whole_file_keep_attributes);
    if (put == whole_ok && write(file.fd, "new\n", 4) == 4)
      put = whole_file_finish(&file, NULL, 1, NULL);
    if (put != whole_ok) failures += "replacement gave " + std::to_string(put) + "; ";
    if (read_file("old") != "new\n" || file_mode("old") != 0640u) failures += "replacement wrong; ";
    if (list_tree(".") != std::vector<std::string>{"old"}) failures += "left over; ";
    return failures;
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

// A signal that ends the run while a named temporary is being written removes it, and the
// process ends by that signal; the old file stays. The temporary is named for the tool.
TEST_F(WholeFileTest, ASignalRemovesTheNamedTemporaryBeingWritten) {
  write_file("unit.adb", "old\n");
  std::string report = in_child([]() -> std::string {
    whole_file_name_temporaries("some-tool");
    whole_file file;
    if (whole_file_open_replacement(&file, "unit.adb", whole_keep_mode, 1, NULL) != whole_ok)
      return "not opened";
    if (write(file.fd, "new\n", 4) != 4) return "not written";
    std::vector<std::string> made = temporaries(".");
    if (made.size() != 1) return "no temporary to remove";
    if (made[0].rfind(".some-tool temporary ", 0) != 0 || made[0].size() != 27)
      return "a temporary named " + made[0];
    raise(SIGTERM);
    return "went on after the signal";
  });
  EXPECT_EQ(report, " (child status " + std::to_string(SIGTERM) + ")");
  EXPECT_EQ(list_tree("."), std::vector<std::string>{"unit.adb"});
  EXPECT_EQ(read_file("unit.adb"), "old\n");
}

// A signal that comes while another writer is in the middle of a file change waits for that
// change, and the writer must be let finish it even where the two share one processor and
// the running thread is never preempted for it (SCHED_FIFO): the process then ends by the
// signal, with the writer's unfinished file removed. Needs two processors, so that this
// process can end a child that holds one of them.
TEST_F(WholeFileTest, ASignalLetsAWriterFinishItsChangeOnTheSameProcessor) {
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) != 0 || CPU_COUNT(&usable) < 2)
    GTEST_SKIP() << "needs two processors";
  int cpu = 0;
  while (!CPU_ISSET(cpu, &usable)) cpu++;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    default_signals();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    struct sched_param priority = {};
    priority.sched_priority = 1;
    if (sched_setaffinity(0, sizeof one, &one) != 0 ||
        sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
      (void)!write(fds[1], "skip", 4);
      _exit(0);
    }
    catch_ending_signals();
    static int in_change[2];
    if (pipe(in_change) != 0) _exit(1);
    auto writer = [](void *) -> void * {
      begin_file_change();
      int dir = open(".", O_RDONLY | O_DIRECTORY);
      int made = openat(dir, "unfinished", O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (made < 0 || add_unfinished_file(dir, "unfinished") < 0) _exit(1);
      (void)!write(in_change[1], "c", 1);
      // Off the processor for a while, so that the signal comes meanwhile.
      struct timespec rest = {0, 200000000};
      nanosleep(&rest, NULL);
      end_file_change();
      // Once the signal has come, a change begun after it never returns: a writer that gets
      // past it ran its change before the signal came, and that ends the child otherwise.
      begin_file_change();
      _exit(3);
    };
    pthread_t thread;
    if (!start_writer(&thread, writer, NULL)) _exit(1);
    char byte;
    if (read(in_change[0], &byte, 1) != 1) _exit(1);
    raise(SIGUSR1);
    _exit(2);
  }
  close(fds[1]);
  int status = 0;
  pid_t ended = 0;
  // Only a spinning wait keeps the child going; it is ended here, and the test fails.
  for (int tenths = 0; tenths < 100 && (ended = waitpid(child, &status, WNOHANG)) == 0; tenths++)
    usleep(100000);
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  char report[8] = {};
  (void)!read(fds[0], report, sizeof report - 1);
  close(fds[0]);
  if (strcmp(report, "skip") == 0) GTEST_SKIP() << "this process may not take SCHED_FIFO";
  EXPECT_NE(ended, 0) << "the signal's handler held the processor that the writer needed";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << "status " << status;
  EXPECT_EQ(list_tree("."), std::vector<std::string>{});
}

// A close that fails (the last bytes lost, as NFS reports them there) leaves nothing under
// the name: a new file is named and taken away again, a replacement keeps the old file.
TEST_F(WholeFileTest, ALateCloseFailureLeavesNoPieceUnderTheName) {
  write_file("old.adb", "old\n");
  static int closed_early;
  at(whole_step_before_close, [](whole_file *file) { closed_early = close(file->fd) == 0; });
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "a replacement" : "a new file");
    closed_early = 0;
    const char *path = replace ? "old.adb" : "new.adb";
    whole_outcome put = replace ? write_replacement(path, "new\n") : write_new(path, "new\n");
    EXPECT_EQ(closed_early, 1);
    EXPECT_EQ(put, whole_write_failed);
    EXPECT_EQ(list_tree("."), std::vector<std::string>{"old.adb"});
  }
  EXPECT_EQ(read_file("old.adb"), "old\n");
}

// A thread holds at most whole_files_per_thread unfinished temporaries, as many as a
// signal's handler can remove: one more is refused, made not at all, and lets go of
// nothing it does not hold (standard input stays where it stands).
TEST_F(WholeFileTest, ATemporaryBeyondWhatAThreadMayHoldIsRefusedAndClosesNothingElse) {
  std::string report = in_child([]() -> std::string {
    write_file("input", "standard input\n");
    int input = open("input", O_RDONLY);
    if (input < 0 || dup2(input, 0) != 0) return "no standard input";
    close(input);
    whole_file files[whole_files_per_thread + 1];
    std::string names[whole_files_per_thread + 1];  // each path stays while its file is open
    for (int i = 0; i <= whole_files_per_thread; i++) {
      names[i] = "f" + std::to_string(i);
      write_file(names[i], "old\n");
      whole_outcome opened =
          whole_file_open_replacement(&files[i], names[i].c_str(), whole_keep_mode, 1, NULL);
      if (i < whole_files_per_thread && opened != whole_ok) return names[i] + " not opened";
      if (i == whole_files_per_thread && (opened != whole_no_place || files[i].error != EMFILE))
        return "one more gave " + std::to_string(opened);
    }
    char bytes[32] = {};
    if (read(0, bytes, sizeof bytes - 1) < 0 || std::string(bytes) != "standard input\n")
      return "standard input is gone";
    for (int i = 0; i < whole_files_per_thread; i++) whole_file_abort(&files[i]);
    return temporaries(".").empty() ? "" : "a temporary left";
  });
  EXPECT_EQ(report, "");
}

// Just before the rename, what it would replace is looked at once more: a link put there
// meanwhile that leads to the source, or to a file of this run, keeps it; so it does where
// the guard learned no generation of what it holds while the file found there has one.
TEST_F(WholeFileTest, TheLastLookKeepsWhatTheGuardHolds) {
  write_file("source.ada", "the source\n");
  int source = open("source.ada", O_RDONLY);
  ASSERT_TRUE(whole_guard_hold_fd(&guard_, source, "source.ada"));
  guard_.record = 1;
  ASSERT_EQ(write_new("a.ads", "unit a\n"), whole_ok);
  static const char *link_to;
  at(whole_step_before_look, [](whole_file *) {
    unlink("b.adb");
    EXPECT_EQ(symlink(link_to, "b.adb"), 0);
  });
  for (bool generations_forgotten : {false, true}) {
    if (generations_forgotten) guard_forget_for_test(&guard_, 0, 1);
    for (const char *target : {"source.ada", "a.ads"}) {
      SCOPED_TRACE(std::string(target) + (generations_forgotten ? ", no generation held" : ""));
      link_to = target;
      write_file("b.adb", "old b\n");
      whole_file file;
      ASSERT_EQ(whole_file_open_replacement(&file, "b.adb", whole_keep_mode, 1, NULL), whole_ok);
      ASSERT_EQ(write(file.fd, "new b\n", 6), 6);
      EXPECT_EQ(whole_file_finish(&file, NULL, 1, &guard_), whole_guarded);
      EXPECT_STREQ(file.guarded, target);
    }
  }
  close(source);
  EXPECT_EQ(read_file("source.ada"), "the source\n");
  EXPECT_EQ(read_file("a.ads"), "unit a\n");
  EXPECT_EQ(list_tree("."), (std::vector<std::string>{"a.ads", "b.adb", "source.ada"}));
}

// The guard knows a file by more than its inode number, which a later file may take: a
// file that another process made after this run's own was removed is not this run's, by
// its birth or, where the file system keeps no birth (or its coarse clock gives two files
// one), by its generation, or where it keeps neither, because this run's file is no longer
// where it was put.
TEST_F(WholeFileTest, AFileThatReusesTheInodeNumberOfAFileOfThisRunIsNotHeld) {
  struct {
    const char *trace;
    bool birth_known, generation_known;
  } cases[] = {{"with its birth", true, true},
               {"without a birth", false, true},
               {"with neither a birth nor a generation", false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.trace);
    whole_guard_clear(&guard_);
    guard_.record = 1;
    ASSERT_EQ(write_new("first", "first\n"), whole_ok);
    guard_forget_for_test(&guard_, !c.birth_known, !c.generation_known);
    struct stat first;
    ASSERT_EQ(stat("first", &first), 0);
    ASSERT_EQ(unlink("first"), 0);
    std::string reuse;
    for (int i = 0; i < 200 && reuse.empty(); i++) {
      std::string name = "later" + std::to_string(i);
      write_file(name, "someone else's\n");
      struct stat st;
      if (stat(name.c_str(), &st) == 0 && st.st_ino == first.st_ino) reuse = name;
    }
    if (reuse.empty()) GTEST_SKIP() << "this file system hands no freed inode number out again";
    EXPECT_EQ(write_replacement(reuse.c_str(), "replaced\n"), whole_ok);
    EXPECT_EQ(read_file(reuse), "replaced\n");
    ASSERT_TRUE(shell("rm -f later*"));
  }
}

// What a replacement that follows no link (the driver's response file) does with each
// kind of thing that can have the name; a FIFO that were opened would block the test.
TEST_F(WholeFileTest, AReplacementThatFollowsNoLinkTakesOnlyARegularFileOrNothing) {
  write_file("file", "old", 0600);
  write_file("target", "old", 0604);
  ASSERT_EQ(symlink("target", "link_to_target"), 0);
  ASSERT_EQ(symlink("missing", "dangling"), 0);
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  struct {
    const char *path;
    whole_outcome opened;
    mode_t mode;  // of the file put in place
  } cases[] = {
      {"file", whole_ok, 0600},
      {"new", whole_ok, 0644},
      {"link_to_target", whole_not_regular, 0},
      {"dangling", whole_not_regular, 0},
      {"fifo", whole_not_regular, 0},
      {"dir", whole_not_regular, 0},
      {"/dev/null", whole_not_regular, 0},
      {"dir/missing/x", whole_no_place, 0},
      {"dir/", whole_not_regular, 0},
      {NULL, whole_no_place, 0},  // a name too long for the file system
  };
  std::string too_long(300, 'n');
  cases[9].path = too_long.c_str();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    whole_file file;
    EXPECT_EQ(whole_file_open_replacement(&file, c.path, whole_keep_mode, 0, NULL), c.opened);
    if (c.opened != whole_ok) continue;
    EXPECT_EQ(write(file.fd, "new", 3), 3);
    EXPECT_EQ(whole_file_finish(&file, NULL, 1, NULL), whole_ok);
    EXPECT_EQ(read_file(c.path), "new");
    EXPECT_EQ(file_mode(c.path), c.mode);
  }
  EXPECT_EQ(read_file("target"), "old");
  EXPECT_EQ(file_mode("target"), 0604u);
  EXPECT_FALSE(file_exists("missing"));
  EXPECT_EQ(list_tree("."), (std::vector<std::string>{"dangling", "dir/", "fifo", "file",
                                                      "link_to_target", "new", "target"}));
}
// In a sticky world-writable directory, another user's links are followed by no one else,
// as the kernel's protection would have it, whatever the kernel is set to (a machine that
// leaves the protection off shows the component's own rule): such a link, there from the
// start or swapped in between two steps of a replacement, never gets the file it leads to
// replaced or written. Root's own links there are followed.
TEST_F(WholeFileTest, ALinkSwappedInByAnotherUserNeverLeadsAReplacementToItsTarget) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, whom another user's links must not lead";
  write_file("victim", "secret\n", 0600);
  ASSERT_EQ(mkdir("sticky", 0755), 0);
  ASSERT_EQ(chmod("sticky", 01777), 0);
  const std::string victim = dir_ + "/victim";
  for (const char *evil : {"sticky/evil1", "sticky/evil2", "sticky/evil3"}) {
    ASSERT_EQ(symlink(victim.c_str(), evil), 0);
    ASSERT_EQ(lchown(evil, 65534, 65534), 0);
  }
  write_file("sticky/b.adb", "old b\n", 0666);
  write_file("sticky/c.real", "old c\n", 0666);
  write_file("sticky/d.real", "old d\n", 0666);
  for (const char *theirs : {"sticky/b.adb", "sticky/c.real", "sticky/d.real"})
    ASSERT_EQ(chown(theirs, 65534, 65534), 0);
  ASSERT_EQ(symlink("c.real", "sticky/c.adb"), 0);  // root's own links
  ASSERT_EQ(symlink("d.real", "sticky/d.adb"), 0);

  // The link from the start.
  EXPECT_EQ(write_replacement("sticky/evil1", "unit\n"), whole_no_place);
  // A regular file swapped for the link once examined, and root's own link swapped for
  // another user's before the kernel follows it.
  static const char *swap_a, *swap_b;
  static int swapped;
  at(whole_step_examined, [](whole_file *) {
    swapped = renameat2(AT_FDCWD, swap_a, AT_FDCWD, swap_b, RENAME_EXCHANGE) == 0;
  });
  swap_a = "sticky/b.adb", swap_b = "sticky/evil2", swapped = 0;
  EXPECT_NE(write_replacement("sticky/b.adb", "unit b\n"), whole_ok);
  EXPECT_EQ(swapped, 1);
  EXPECT_EQ(read_file("sticky/evil2"), "old b\n");
  swap_a = "sticky/c.adb", swap_b = "sticky/evil3", swapped = 0;
  EXPECT_NE(write_replacement("sticky/c.adb", "unit c\n"), whole_ok);
  EXPECT_EQ(swapped, 1);
  EXPECT_EQ(read_file("sticky/c.real"), "old c\n");
  // Root's own link swapped for another user's once the kernel has followed it: the chain
  // read afterwards leads elsewhere than the kernel's walk, and is not taken.
  ASSERT_EQ(renameat2(AT_FDCWD, "sticky/c.adb", AT_FDCWD, "sticky/evil3", RENAME_EXCHANGE), 0);
  at(whole_step_followed, [](whole_file *) {
    swapped = renameat2(AT_FDCWD, swap_a, AT_FDCWD, swap_b, RENAME_EXCHANGE) == 0;
  });
  swapped = 0;
  EXPECT_NE(write_replacement("sticky/c.adb", "unit c\n"), whole_ok);
  EXPECT_EQ(swapped, 1);
  EXPECT_EQ(read_file("sticky/c.real"), "old c\n");
  at(whole_step_followed, NULL);
  EXPECT_EQ(write_replacement("sticky/d.adb", "unit d\n"), whole_ok);
  EXPECT_EQ(read_file("sticky/d.real"), "unit d\n");

  EXPECT_EQ(read_file("victim"), "secret\n");
  EXPECT_EQ(file_mode("victim"), 0600u);
  EXPECT_EQ(temporaries("sticky"), std::vector<std::string>{});
}

// Gives path the inode flag, or takes it away; false where the file system refuses.
bool set_inode_flag(const char *path, int flag, bool on) {
  int fd = open(path, O_RDONLY), flags = 0;
  bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | flag : flags & ~flag;
  set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return set;
}

// Where a rename that puts a replacement in place would be refused (an append-only
// directory, an immutable or append-only old file), that is found before anything is made,
// so no temporary stays; a new file in an append-only directory needs no removal.
TEST_F(WholeFileTest, AReplacementThatCouldNeverBePutInPlaceMakesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "setting inode flags needs root";
  ASSERT_EQ(mkdir("append", 0755), 0);
  write_file("append/old", "old\n");
  write_file("immutable", "old\n");
  write_file("appended", "old\n");
  if (!set_inode_flag("append", FS_APPEND_FL, true))
    GTEST_SKIP() << "this file system keeps no append-only flag";
  bool immutable = set_inode_flag("immutable", FS_IMMUTABLE_FL, true);
  bool appended = set_inode_flag("appended", FS_APPEND_FL, true);
  struct {
    const char *path;
    bool flagged;
  } cases[] = {{"append/old", true}, {"immutable", immutable}, {"appended", appended}};
  for (const auto &c : cases) {
    if (!c.flagged) continue;
    SCOPED_TRACE(c.path);
    whole_file file;
    EXPECT_EQ(whole_file_open_replacement(&file, c.path, whole_keep_mode, 1, NULL),
              whole_put_refused);
    EXPECT_EQ(file.error, EPERM);
    EXPECT_EQ(read_file(c.path), "old\n");
  }
  EXPECT_EQ(write_new("append/new", "new\n"), whole_ok);
  EXPECT_EQ(read_file("append/new"), "new\n");
  EXPECT_EQ(list_tree("append"), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(temporaries("."), std::vector<std::string>{});
  set_inode_flag("append", FS_APPEND_FL, false);
  set_inode_flag("immutable", FS_IMMUTABLE_FL, false);
  set_inode_flag("appended", FS_APPEND_FL, false);
}
}  // namespace
