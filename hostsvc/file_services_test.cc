// Tests of the host file services.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "hostsvc/hostsvc.h"
#include "testing/test_util.h"

namespace {

// Checks the host's file, environment and time calls against real files, descriptors and
// variables. SetUp runs before each test that uses this fixture and lays out a five-byte file, a
// directory, a link to each, and a link whose target does not exist. The tests rely on the name
// "missing" staying unused, because it stands both for an absent path and for the target of the
// dangling link. Process-wide state such as the umask, descriptor 0 or the environment variable is
// put back after use, while closing standard descriptors is left to a forked child.
class FileServicesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    write_file("file", "12345");
    mkdir("dir", 0755);
    ASSERT_EQ(symlink("file", "link_to_file"), 0);
    ASSERT_EQ(symlink("dir", "link_to_dir"), 0);
    ASSERT_EQ(symlink("missing", "dangling"), 0);
  }
};

TEST_F(FileServicesTest, PredicatesFollowLinksAndAnswerExactlyZeroOrOne) {
  struct {
    const char *path;
    int exists, regular, directory;
  } cases[] = {
      {"file", 1, 1, 0},        {"dir", 1, 0, 1},      {"link_to_file", 1, 1, 0},
      {"link_to_dir", 1, 0, 1}, {"dangling", 0, 0, 0}, {"", 0, 0, 0},
      {"file/below", 0, 0, 0},  {"missing", 0, 0, 0},  {"dir/", 1, 0, 1},
  };
  // The path "file/below" fails in stat because a regular file stands where a directory is needed,
  // and "dir/" still resolves to the directory. Comparing with exact numbers rejects a predicate
  // that returns a raw mode bit instead of 1.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(host_path_exists(c.path), c.exists);
    EXPECT_EQ(host_path_is_regular(c.path), c.regular);
    EXPECT_EQ(host_path_is_directory(c.path), c.directory);
  }
}

TEST_F(FileServicesTest, OwnerWriteBitAloneDecidesWritability) {
  write_file("owner_writes", "", 0200);
  write_file("read_only", "", 0444);
  // Mode 0466 lets group and others write but not the owner, so a test of any write bit would
  // wrongly answer 1 here.
  write_file("others_write", "", 0466);
  EXPECT_EQ(host_path_is_user_writable("owner_writes"), 1);
  EXPECT_EQ(host_path_is_user_writable("read_only"), 0);
  EXPECT_EQ(host_path_is_user_writable("others_write"), 0);
  EXPECT_EQ(host_path_is_user_writable("missing"), 0);
  // The bit counts whoever owns the file.
  if (geteuid() == 0 && chown("owner_writes", 12345, 12345) == 0) {
    EXPECT_EQ(host_path_is_user_writable("owner_writes"), 1);
  }
}

TEST_F(FileServicesTest, OpensFailWithMinusOneAndCreateWithUmask) {
  // With this mask a new file gets 0666 & ~027 = 0640, which the mode checks below expect.
  mode_t old_mask = umask(027);
  EXPECT_EQ(host_open_readonly("missing"), -1);
  EXPECT_EQ(host_open_readwrite("missing"), -1);
  EXPECT_FALSE(file_exists("missing"));
  // An exclusive create must not follow the link; had it done so, "missing" would now exist.
  EXPECT_EQ(host_create_exclusive("dangling"), -1);
  EXPECT_FALSE(file_exists("missing"));
  EXPECT_EQ(host_create_exclusive("file"), -1);
  EXPECT_EQ(host_create_truncate("dir"), -1);

  int fd = host_create_exclusive("new_exclusive");
  ASSERT_GE(fd, 0);
  close(fd);
  fd = host_create_truncate("new_truncate");
  ASSERT_GE(fd, 0);
  close(fd);
  umask(old_mask);
  EXPECT_EQ(file_mode("new_exclusive"), 0640u);
  EXPECT_EQ(file_mode("new_truncate"), 0640u);

  // Opening for reading and writing must not empty the file: two bytes written at offset 0 turn
  // "12345" into "ab345".
  fd = host_open_readwrite("file");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "ab", 2), 2);
  close(fd);
  EXPECT_EQ(read_file("file"), "ab345");
}

TEST_F(FileServicesTest, TruncationKeepsPermissions) {
  // Mode 0604 is one that a newly created file would not get under a common umask such as 022,
  // which gives 0644, so a file replaced rather than emptied would show.
  write_file("hundred", std::string(100, 'x'), 0604);
  int fd = host_create_truncate("hundred");
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(read_file("hundred"), "");
  EXPECT_EQ(file_mode("hundred"), 0604u);
}

// A FIFO that takes the file's name between its examination and its open is turned away:
// another thread puts the file and a FIFO in turn under one name while it is opened.
TEST_F(FileServicesTest, OpenRegularNeverReturnsAFifoSwappedInForTheFile) {
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  std::atomic<bool> done(false);
  std::thread swapper([&done] {
    while (!done) {
      // link cannot replace an existing name but rename can, and does so in one step. Going
      // through "next" therefore leaves no gap in which "swapped" is absent once it has first
      // appeared.
      if (link("file", "next") == 0) rename("next", "swapped");
      if (link("fifo", "next") == 0) rename("next", "swapped");
    }
  });
  int fifos = 0, files = 0, refused = 0;
  for (int i = 0; i < 100000; i++) {
    int fd = host_open_regular("swapped");
    if (fd < 0) {
      refused++;
      continue;
    }
    struct stat st;
    // The descriptor is examined, not the name, which may already lead to the other file. The
    // conditional picks the counter that is incremented.
    if (fstat(fd, &st) == 0) (S_ISREG(st.st_mode) ? files : fifos)++;
    close(fd);
  }
  // The swapper loops until it sees this flag, so it must be set before the join, which would
  // otherwise wait forever.
  done = true;
  swapper.join();
  EXPECT_EQ(fifos, 0);
  EXPECT_GT(files, 0);
  EXPECT_GT(refused, 0) << "no FIFO stood under the name while it was opened";
}

TEST_F(FileServicesTest, FileIdentityFollowsLinksAndIgnoresSpelling) {
  ASSERT_EQ(link("file", "hard_link"), 0);
  // Same contents as "file" but its own inode, so equal bytes must not count as equal identity.
  write_file("other", "12345");
  host_file_id file, id;
  ASSERT_EQ(host_file_id_of_path("file", &file), 1);
  for (const char *same : {"./file", "hard_link", "link_to_file", "dir/../file"}) {
    SCOPED_TRACE(same);
    ASSERT_EQ(host_file_id_of_path(same, &id), 1);
    EXPECT_EQ(host_same_file(&file, &id), 1);
  }
  ASSERT_EQ(host_file_id_of_path("other", &id), 1);
  EXPECT_EQ(host_same_file(&file, &id), 0);
  EXPECT_EQ(host_file_id_of_path("dangling", &id), 0);
  EXPECT_EQ(host_file_id_of_path("missing", &id), 0);
}

// A closed standard descriptor is held, so no open takes its number and a use of it
// still fails.
TEST(StandardDescriptorsTest, ClosedOnesAreHeldAndStillFail) {
  for (int closed = 0; closed <= 2; closed++) {
    SCOPED_TRACE(closed);
    // A child gives up the descriptor, so the test process keeps its own 0, 1 and 2 for the next
    // round.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(closed);
      host_hold_standard_descriptors();
      // open takes the lowest free number, so a result above 2 shows that 0, 1 and 2 are all
      // occupied.
      int fd = open("/dev/zero", O_RDONLY);
      char byte;
      // The failing direction differs: descriptor 0 must refuse reads, 1 and 2 must refuse writes.
      bool fails = closed == 0 ? read(0, &byte, 1) < 0 : write(closed, "x", 1) < 0;
      _exit(fd > 2 && fails ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
  }
}

TEST_F(FileServicesTest, LengthOfRegularFilesOnly) {
  int fd = host_open_readonly("file");
  EXPECT_EQ(host_regular_file_length(fd), 5);
  EXPECT_EQ(host_regular_file_length64(fd), 5);
  close(fd);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(host_regular_file_length(fds[0]), 0);
  EXPECT_EQ(host_regular_file_length64(fds[0]), -1);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(host_regular_file_length(-1), 0);
  EXPECT_EQ(host_regular_file_length64(-1), -1);
  // A directory can be opened for reading, so the descriptor is valid and the 0 comes from the
  // file type.
  fd = host_open_readonly("dir");
  EXPECT_EQ(host_regular_file_length(fd), 0);
  close(fd);
}

TEST_F(FileServicesTest, LengthOfStandardInputRedirectedFromAFile) {
  // The duplicate keeps the original standard input open while dup2 puts the file in its place,
  // and allows it to be restored.
  int saved = dup(0);
  int fd = host_open_readonly("file");
  dup2(fd, 0);
  close(fd);
  EXPECT_EQ(host_regular_file_length(0), 5);
  dup2(saved, 0);
  close(saved);
}

TEST_F(FileServicesTest, FileOfTwoGigabytesIsNeverAWrappedLength) {
  // The sizes are the largest int, the first that an int cannot hold, and one whose low 32 bits
  // are 5, which a plain cast would report as a believable length. ftruncate extends the file
  // without writing its data.
  for (off_t size : {off_t(0x7FFFFFFF), off_t(0x80000000), off_t(0x100000005)}) {
    int fd = host_create_truncate("sparse");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    EXPECT_EQ(host_regular_file_length64(fd), int64_t(size));
    EXPECT_EQ(host_regular_file_length(fd), size <= 0x7FFFFFFF ? int(size) : 0);
    close(fd);
  }
}

TEST_F(FileServicesTest, ModificationTimes) {
  // The first entry is the access time and the second the modification time; they differ so that
  // returning the wrong one is noticed.
  struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "file", times, 0), 0);
  EXPECT_EQ(host_mtime_of_path("file"), 1234567890);
  int fd = host_open_readonly("file");
  EXPECT_EQ(host_mtime_of_fd(fd), 1234567890);
  close(fd);
  EXPECT_EQ(host_mtime_of_path("missing"), 0);
  EXPECT_EQ(host_mtime_of_fd(-1), 0);
}

TEST(EnvValueTest, UnsetEmptyAndSet) {
  // Starting values that no expected result matches show that the call writes both outputs even
  // for an unset variable.
  int length = -1;
  const char *value = "x";
  unsetenv("DRUX_TEST_VAR");
  host_env_value("DRUX_TEST_VAR", &length, &value);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(value, nullptr);
  setenv("DRUX_TEST_VAR", "", 1);
  host_env_value("DRUX_TEST_VAR", &length, &value);
  EXPECT_EQ(length, 0);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "");
  setenv("DRUX_TEST_VAR", "abc", 1);
  host_env_value("DRUX_TEST_VAR", &length, &value);
  EXPECT_EQ(length, 3);
  EXPECT_STREQ(value, "abc");
  unsetenv("DRUX_TEST_VAR");
}

TEST(UtcBreakdownTest, BoundariesOfTheEpochAndTheYear2000) {
  struct {
    time_t t;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {0, 70, 0, 1, 0, 0, 0},
      {946684799, 99, 11, 31, 23, 59, 59},
      {946684800, 100, 0, 1, 0, 0, 0},
  };
  for (const auto &c : cases) {
    int f[6];
    // One second separates the last two cases: 946684799 is 1999-12-31 23:59:59, giving year 99
    // and month 11, and the next second gives year 100, month 0, day 1.
    host_utc_breakdown(&c.t, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    EXPECT_EQ(f[0], c.year);
    EXPECT_EQ(f[1], c.month);
    EXPECT_EQ(f[2], c.day);
    EXPECT_EQ(f[3], c.hour);
    EXPECT_EQ(f[4], c.minute);
    EXPECT_EQ(f[5], c.second);
  }
}

TEST(UtcBreakdownTest, AllZeroWhenTheTimeCannotBeBrokenDown) {
  if (sizeof(time_t) < 8) GTEST_SKIP() << "every 32-bit time can be broken down";
  // This many seconds reach a year in the hundreds of billions, too large for the int that holds
  // the year, so gmtime fails. The nines show that the zeros are really stored.
  time_t huge = static_cast<time_t>(INT64_MAX);
  int f[6] = {9, 9, 9, 9, 9, 9};
  host_utc_breakdown(&huge, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  for (int field : f) EXPECT_EQ(field, 0);
}

}  // namespace
