// Tests of the output files: a replacement put in place whole with the old file's mode and
// owner, the last look before it, and a signal during a file change.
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

#include "common/unfinished_file.h"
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
    begin_output_step(1);
    hold_source_identity(source_fd_);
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
    EXPECT_EQ(open_output(&out, path, 1, kKeepMode), 1);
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
  ASSERT_EQ(open_output(&first, "a.ads", 0, kKeepMode), 1);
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
    if (open_output(&out, "a.adb", 0, kKeepMode) != 1) _exit(2);
    tool_begin_file_change();
    raise(SIGTERM);
    write_file("went on", "");
    tool_end_file_change();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"source.ada", "went on"}));
}

}  // namespace
