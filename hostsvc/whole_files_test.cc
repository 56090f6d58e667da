// Tests of the host services for files put in place whole.
#include <errno.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostsvc/hostsvc.h"
#include "testing/test_util.h"

namespace {

class WholeFilesTest : public TempDirTest {};

TEST_F(WholeFilesTest, AnUnnamedFileGetsItsNameOnlyWhenNothingHasIt) {
  int fd = host_create_unnamed(".", 0600);
  ASSERT_GE(fd, 0) << "this file system makes no unnamed files";
  ASSERT_EQ(write(fd, "bytes\n", 6), 6);
  EXPECT_EQ(list_tree("."), std::vector<std::string>{});
  write_file("taken", "other\n");
  EXPECT_EQ(host_link_unnamed(fd, "taken"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(host_link_unnamed(fd, "unit.adb"), 0);
  close(fd);
  EXPECT_EQ(read_file("unit.adb"), "bytes\n");
  EXPECT_EQ(read_file("taken"), "other\n");
  EXPECT_EQ(file_mode("unit.adb"), 0600u);
}

// A process whose credentials changed since it made the file (as one that drops its
// privileges does) may no longer link the descriptor itself: /proc's link serves.
TEST_F(WholeFilesTest, AnUnnamedFileIsNamedAfterTheCredentialsChanged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the credentials";
  ASSERT_EQ(chmod(".", 0777), 0);
  pid_t child = fork();
  if (child == 0) {
    // A file that the new user may write: the kernel lets no one else link it.
    int fd = host_create_unnamed(".", 0666);
    int ok = fd >= 0 && fchmod(fd, 0666) == 0 && write(fd, "bytes\n", 6) == 6 &&
             setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
             prctl(PR_SET_DUMPABLE, 1) == 0 && host_link_unnamed(fd, "unit.adb") == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file("unit.adb"), "bytes\n");
}

}  // namespace
