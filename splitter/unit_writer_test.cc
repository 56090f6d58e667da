// Tests of the Source_Reference line and of reading a unit from the source.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostsvc/hostsvc.h"
#include "splitter/splitter.h"
#include "testing/test_util.h"

namespace {

class UnitWriterTest : public TempDirTest {};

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

TEST_F(UnitWriterTest, ReadUnitBytesStopsAtCountOrEnd) {
  write_file("source", "0123456789");
  int fd = host_open_readonly("source");
  char buffer[16] = {};
  EXPECT_EQ(read_unit_bytes(fd, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(read_unit_bytes(fd, buffer, 0), 0);
  EXPECT_EQ(read_unit_bytes(fd, buffer, 10), 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(read_unit_bytes(fd, buffer, 3), 0);
  close(fd);
  EXPECT_EQ(read_unit_bytes(-1, buffer, 3), 0);
  // A pipe delivers in pieces; the unit is gathered whole.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (const char *piece : {"ab", "cd", "ef"}) {
      (void)!write(fds[1], piece, 2);
      usleep(20000);
    }
    _exit(0);
  }
  close(fds[1]);
  EXPECT_EQ(read_unit_bytes(fds[0], buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  close(fds[0]);
  EXPECT_EQ(waitpid(writer, nullptr, 0), writer);
}

}  // namespace
