// Tests of the output files: the last look before a replacement is put in place, and a
// signal that comes while a file is made.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "hostsvc/hostsvc.h"
#include "splitter/splitter.h"
#include "testing/test_util.h"

namespace {

class OutputFilesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    write_file("source.ada", "the source\n");
    source_fd_ = open("source.ada", O_RDONLY);
    begin_output_step(source_fd_);
  }
  void TearDown() override {
    end_output_step();
    close(source_fd_);
    TempDirTest::TearDown();
  }
  // Writes text through an output file that replaces path; before it is put in place,
  // swap runs (someone else at work in the directory).
  output_end replace(const char *path, const std::string &text, void (*swap)(),
                     const char **other) {
    output_file out;
    EXPECT_EQ(open_output(&out, path, 1, kKeepMode, static_cast<int64_t>(text.size())), 1);
    EXPECT_EQ(write(out.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (swap) swap();
    return finish_output(&out, 1, other);
  }
  int source_fd_ = -1;
};

TEST_F(OutputFilesTest, AReplacementThatALinkNowTurnsToTheSourceIsNotPutInPlace) {
  write_file("a.adb", "old unit\n");
  const char *other = NULL;
  output_end end = replace(
      "a.adb", "new unit\n",
      [] {
        unlink("a.adb");
        EXPECT_EQ(symlink("source.ada", "a.adb"), 0);
      },
      &other);
  EXPECT_EQ(end, output_replaces_source);
  EXPECT_EQ(read_file("source.ada"), "the source\n");
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"a.adb", "source.ada"}));
}

TEST_F(OutputFilesTest, AReplacementThatALinkNowTurnsToAFileOfThisRunIsNotPutInPlace) {
  write_file("b.adb", "old b\n");
  const char *other = NULL;
  output_file first;
  ASSERT_EQ(open_output(&first, "a.ads", 0, kKeepMode, 0), 1);
  ASSERT_EQ(finish_output(&first, 1, &other), output_whole);
  output_end end = replace(
      "b.adb", "new b\n",
      [] {
        unlink("b.adb");
        EXPECT_EQ(symlink("a.ads", "b.adb"), 0);
      },
      &other);
  EXPECT_EQ(end, output_replaces_written);
  EXPECT_STREQ(other, "a.ads");
  EXPECT_EQ(read_file("a.ads"), "");
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"a.ads", "b.adb", "source.ada"}));
}

TEST_F(OutputFilesTest, AWholeReplacementTakesTheOldNameAndLeavesNoTemporary) {
  write_file("a.adb", "old unit\n", 0640);
  const char *other = NULL;
  EXPECT_EQ(replace("a.adb", "new unit\n", NULL, &other), output_whole);
  end_output_step();
  EXPECT_EQ(read_file("a.adb"), "new unit\n");
  EXPECT_EQ(file_mode("a.adb"), 0640u);
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"a.adb", "source.ada"}));
}

// An inode's number and, where the file system keeps one, its generation: a number freed
// and given to a new file gets a new generation.
std::pair<ino_t, int> inode_of(const char *path) {
  struct stat st;
  EXPECT_EQ(stat(path, &st), 0) << path;
  int generation = 0, fd = open(path, O_RDONLY);
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
  close(fd);
  return {st.st_ino, generation};
}

// The file that a replacement displaces takes the next replacement's bytes, cut to their
// length and with that file's mode, unless another name shows it, a process has it open,
// or it carries extended attributes (an access list, a label) that the next file must not
// inherit.
TEST_F(OutputFilesTest, AReplacementWritesIntoTheFileThatTheOneBeforeDisplaced) {
  enum kind { plain, second_name, held_open, attribute };
  const char *names[] = {"plain", "a second name", "held open", "an extended attribute"};
  for (kind k : {plain, second_name, held_open, attribute}) {
    SCOPED_TRACE(names[k]);
    const std::string old_a(10000, 'a');
    write_file("a.adb", old_a, 0640);
    write_file("b.adb", "old b\n", 0604);
    if (k == second_name) {
      ASSERT_EQ(link("a.adb", "a.keep"), 0);
    }
    if (k == attribute && setxattr("a.adb", "user.drux", "1", 1, 0) != 0) {
      GTEST_SKIP() << "no extended attributes on this file system";
    }
    int reader = k == held_open ? open("a.adb", O_RDONLY) : -1;
    std::pair<ino_t, int> was_a = inode_of("a.adb");
    const char *other = NULL;
    EXPECT_EQ(replace("a.adb", "new a\n", NULL, &other), output_whole);
    EXPECT_EQ(replace("b.adb", "new b\n", NULL, &other), output_whole);
    end_output_step();
    EXPECT_EQ(inode_of("b.adb") == was_a, k == plain);
    EXPECT_EQ(read_file("a.adb"), "new a\n");
    EXPECT_EQ(read_file("b.adb"), "new b\n");
    EXPECT_EQ(file_mode("a.adb"), 0640u);
    EXPECT_EQ(file_mode("b.adb"), 0604u);
    EXPECT_EQ(getxattr("b.adb", "user.drux", NULL, 0), -1);
    std::vector<std::string> left = {"a.adb", "b.adb", "source.ada"};
    if (k == second_name) {
      EXPECT_EQ(read_file("a.keep"), old_a);
      left.insert(left.begin() + 1, "a.keep");
    }
    if (k == held_open) {
      char bytes[10001];
      EXPECT_EQ(pread(reader, bytes, sizeof bytes, 0), 10000);
      EXPECT_EQ(std::string(bytes, 10000), old_a);
      close(reader);
    }
    EXPECT_EQ(list_tree(dir_), left);
    unlink("a.keep");
    begin_output_step(source_fd_);
  }
}

// A file of this run that fails after a replacement kept its old file takes only its own
// bytes away: the kept file is still removed at the end of the step.
TEST_F(OutputFilesTest, AFailedFileAfterAReplacementLeavesNoKeptOldFile) {
  write_file("a.adb", "old a\n");
  const char *other = NULL;
  EXPECT_EQ(replace("a.adb", "new a\n", NULL, &other), output_whole);
  output_file failed;
  ASSERT_EQ(open_output(&failed, "c.adb", 0, kKeepMode, 0), 1);
  EXPECT_EQ(finish_output(&failed, 0, &other), output_failed);
  end_output_step();
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"a.adb", "source.ada"}));
}

TEST_F(OutputFilesTest, AReplacementKeepsTheOwnerAndGroupOfTheOldFileWhereItMay) {
  write_file("a.adb", "old unit\n", 0640);
  if (geteuid() != 0 || chown("a.adb", 12345, 23456) != 0) GTEST_SKIP() << "needs root";
  const char *other = NULL;
  EXPECT_EQ(replace("a.adb", "new unit\n", NULL, &other), output_whole);
  struct stat st;
  ASSERT_EQ(stat("a.adb", &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A signal in the middle of a file change waits for its end, then removes the unfinished
// file and ends the process by that signal.
TEST_F(OutputFilesTest, ASignalDuringAFileChangeWaitsForItsEndAndThenRemovesTheFile) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    output_file out;
    if (open_output(&out, "a.adb", 0, kKeepMode, 0) != 1) _exit(2);
    begin_file_change();
    raise(SIGTERM);
    write_file("went on", "");
    end_file_change();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"source.ada", "went on"}));
}

}  // namespace
