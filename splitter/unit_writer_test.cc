// Tests of the Source_Reference line, of reading a unit from the source and of the write
// step after the checks.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostsvc/hostsvc.h"
#include "splitter/splitter.h"
#include "testing/test_util.h"

namespace {

class UnitWriterTest : public TempDirTest {
 protected:
  // The split of multi.ada ("unit a", "unit b") into a.adb and b.adb scanned and checked,
  // with -w where overwrite is 1, up to the write step.
  void check_two_units(int overwrite) {
    reset_splitter();
    write_file("multi.ada", "unit a\nunit b\n");
    const std::string listing =
        "A line 1 offset 0 file name a.adb\nB line 2 offset 7 file name b.adb\n";
    ASSERT_EQ(scan_unit_listing(listing.c_str(), listing.size(), NULL).kind, listing_ok);
    source_name = "multi.ada";
    want_overwrite = overwrite;
    check_output_aliases();
  }
};

TEST_F(UnitWriterTest, SourceReferenceKeepsSixDigits) {
  struct {
    int32_t line;
    const char *digits;
  } cases[] = {
      {0, "000000"},       {1, "000001"},       {42, "000042"},         {999999, "999999"},
      {1000000, "000000"}, {1000007, "000007"}, {2147483647, "483647"},
  };
  for (const auto &c : cases) {
    int fd = host_create_truncate("unit");
    ASSERT_EQ(write_source_reference(fd, c.line, "../src/multi.ada"), 1);
    close(fd);
    EXPECT_EQ(read_file("unit"),
              std::string("pragma Source_Reference (") + c.digits + ", \"../src/multi.ada\");\n");
  }
}

TEST_F(UnitWriterTest, SourceReferenceDoublesEachQuotationMarkOfTheName) {
  struct {
    const char *name, *literal;
  } cases[] = {
      {"q\"uote.ada", "q\"\"uote.ada"},
      {"\"", "\"\""},
      {"\"a\"\"b\"", "\"\"a\"\"\"\"b\"\""},
      {"it's $x.ada", "it's $x.ada"},
  };
  for (const auto &c : cases) {
    int fd = host_create_truncate("unit");
    ASSERT_EQ(write_source_reference(fd, 3, c.name), 1);
    close(fd);
    EXPECT_EQ(read_file("unit"),
              std::string("pragma Source_Reference (000003, \"") + c.literal + "\");\n");
  }
}

TEST_F(UnitWriterTest, SourceReferenceReportsAFailedWrite) {
  int fd = host_open_readonly(".");
  EXPECT_EQ(write_source_reference(fd, 1, "x"), 0);
  close(fd);
}

TEST_F(UnitWriterTest, ReadUnitBytesReadsAtTheOffsetAndStopsAtCountOrEnd) {
  write_file("source", "0123456789");
  int fd = host_open_readonly("source");
  char buffer[16] = {};
  EXPECT_EQ(read_unit_bytes(fd, buffer, 0, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(read_unit_bytes(fd, buffer, 4, 0), 0);
  EXPECT_EQ(read_unit_bytes(fd, buffer, 4, 10), 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(read_unit_bytes(fd, buffer, 10, 3), 0);
  // The file position plays no part: a read that went elsewhere moves no unit.
  EXPECT_EQ(lseek(fd, 7, SEEK_SET), 7);
  EXPECT_EQ(read_unit_bytes(fd, buffer, 2, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "234");
  close(fd);
  EXPECT_EQ(read_unit_bytes(-1, buffer, 0, 3), 0);
}

TEST_F(UnitWriterTest, UnitBytesArriveWholeWhicheverWayTheyGo) {
  // Ten units of 4 MiB: both ways are timed on the first ones, then one is chosen.
  const int64_t unit = 4 << 20;
  std::string source;
  for (int64_t i = 0; i < 10 * unit; i += 64) source += "block " + std::to_string(i / 64) + "\n";
  source.resize(10 * unit - 5);  // the last unit is five bytes short
  write_file("source", source);
  int in = host_open_readonly("source");
  std::vector<char> buffer(1 << 20);
  reset_unit_copy();
  // Units in turn, each at its own offset, whatever the file position says.
  for (int u = 0; u < 10; u++) {
    SCOPED_TRACE(u);
    int out = host_create_exclusive(("u" + std::to_string(u)).c_str());
    int write_ok = 1;
    lseek(in, 3, SEEK_SET);
    int whole =
        copy_unit_bytes(in, out, buffer.data(), int64_t(buffer.size()), u * unit, unit, &write_ok);
    close(out);
    EXPECT_EQ(whole, u < 9);
    EXPECT_EQ(write_ok, 1);
    EXPECT_EQ(read_file("u" + std::to_string(u)), source.substr(u * unit, unit));
  }
  close(in);
}

// A unit whose pragma line could not be written stays failed while its bytes go on: the
// later writes must not make it look whole.
TEST_F(UnitWriterTest, AFailedWriteIsNotForgottenByTheWritesAfterIt) {
  write_file("source", "unit bytes");
  int in = host_open_readonly("source");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // no kernel copy into a pipe: the bytes take the buffer
  std::vector<char> buffer(16);
  reset_unit_copy();
  int write_ok = 0;
  EXPECT_EQ(copy_unit_bytes(in, fds[1], buffer.data(), 4, 0, 10, &write_ok), 1);
  EXPECT_EQ(write_ok, 0);
  close(fds[1]);
  char rest[16];
  EXPECT_EQ(read(fds[0], rest, sizeof rest), 0);  // nothing more was written
  close(fds[0]);
  close(in);
}

// With -w, a unit file that the checks found absent and that someone makes before the
// write step is not replaced: it is not the file that the run was asked to overwrite.
TEST_F(UnitWriterTest, WithOverwriteAFileThatAppearedAfterTheChecksIsLeftAlone) {
  write_file("b.adb", "old b\n");
  check_two_units(1);
  write_file("a.adb", "someone else's\n");
  testing::internal::CaptureStderr();
  write_unit_files();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unable to open output file 'a.adb'\n");
  EXPECT_EQ(error_count, 1);
  EXPECT_EQ(read_file("a.adb"), "someone else's\n");
  EXPECT_EQ(read_file("b.adb"), "unit b\n");
  reset_splitter();
}

// With -w, a unit's name that another process turns into a link to the source after the
// checks leads the replacement to the source's own entry: the guard holds the source, so
// the unit is refused with the source's own message and the source keeps its bytes.
TEST_F(UnitWriterTest, WithOverwriteAUnitsNameTurnedIntoALinkToTheSourceLeavesTheSource) {
  write_file("a.adb", "old a\n");
  write_file("b.adb", "old b\n");
  check_two_units(1);
  ASSERT_EQ(unlink("b.adb"), 0);
  ASSERT_EQ(symlink("multi.ada", "b.adb"), 0);
  testing::internal::CaptureStderr();
  write_unit_files();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "output file 'b.adb' would replace the source file 'multi.ada'\n");
  EXPECT_EQ(error_count, 1);
  EXPECT_EQ(read_file("multi.ada"), "unit a\nunit b\n");
  EXPECT_EQ(read_file("a.adb"), "unit a\n");
  reset_splitter();
}

// Keys whose hashes collide are told apart by what they are: x/a.adb and y/a.adb are two
// files, as x/a.adb and x/b.adb are, though every key of the checks meets every other.
TEST_F(UnitWriterTest, ChecksTellApartNamesWhoseHashesCollide) {
  reset_splitter();
  write_file("multi.ada", "unit a\nunit b\nunit c\n");
  ASSERT_EQ(mkdir("x", 0755), 0);
  ASSERT_EQ(mkdir("y", 0755), 0);
  const std::string listing =
      "A line 1 offset 0 file name x/a.adb\nB line 2 offset 7 file name y/a.adb\n"
      "C line 3 offset 14 file name x/b.adb\n";
  ASSERT_EQ(scan_unit_listing(listing.c_str(), listing.size(), NULL).kind, listing_ok);
  source_name = "multi.ada";
  checks_test_hash = [](uint64_t) -> uint64_t { return 0; };
  EXPECT_EXIT(
      {
        check_output_aliases();
        exit(0);
      },
      testing::ExitedWithCode(0), "");
  checks_test_hash = NULL;
  reset_splitter();
}

}  // namespace
