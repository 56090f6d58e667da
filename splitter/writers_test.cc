// What a user sees of a split does not depend on how many writers make it: the same run
// with one writer and with four gives the same output, messages, status and files (bytes
// and modes), also where units fail, where a read of the source fails and where the device
// runs out of room part-way.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_util.h"

namespace {

const std::string kChop = DRUXCHOP_PATH;

// A source of count units of about size bytes, unit i named by name(i), and its listing.
template <typename Name>
std::string make_split(int count, size_t size, Name name) {
  std::string source, listing;
  for (int i = 1; i <= count; i++) {
    std::string unit = "package U" + std::to_string(i) + " is\n";
    unit += std::string(size - unit.size() - 1, static_cast<char>('a' + i % 26)) + "\n";
    listing += listing_entry(i, static_cast<long long>(source.size()), name(i));
    source += unit;
  }
  write_file("multi.ada", source);
  return listing;
}

// "" when a and b are the same text, else the first line in which they differ, numbered:
// thousands of messages are never printed whole.
std::string first_line_difference(const std::string &a, const std::string &b) {
  size_t at = 0, line = 1;
  while (at < a.size() && at < b.size() && a[at] == b[at]) line += a[at++] == '\n';
  if (at == a.size() && at == b.size()) return "";
  size_t start = a.rfind('\n', at == 0 ? 0 : at - 1);
  start = start == std::string::npos || at == 0 ? 0 : start + 1;
  auto line_of = [start](const std::string &text) {
    return text.substr(start, text.find('\n', start) - start);
  };
  return "line " + std::to_string(line) + ": '" + line_of(a) + "' against '" + line_of(b) + "'";
}

struct writers_case {
  std::string what;
  const char *setup;  // shell commands run in each run's fresh directory first
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool small_device = false;  // the units go to ./small, a tmpfs of 8 MiB of a namespace's own
};

struct one_run {
  run_result result;
  std::map<std::string, std::string> tree;
};

class WritersFaultTest : public TempDirTest {
 protected:
  // The case's run with writers in a directory of its own that holds the source.
  one_run run_in(const std::string &dir, const writers_case &c, const std::string &listing,
                 const char *writers) {
    std::string source = read_file("multi.ada");
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    write_file("multi.ada", source);
    EXPECT_TRUE(shell(c.setup));
    std::vector<std::string> argv;
    if (c.small_device)
      argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
              "mount -t tmpfs -o size=8m tmpfs small && \"$0\" \"$@\"; s=$?;"
              " tar -cf ../" +
                  dir + ".tar small; exit $s"};
    argv.push_back(kChop);
    argv.push_back("-j");
    argv.push_back(writers);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_options options;
    options.input = stdin_file;
    options.input_text = listing;
    options.env_set = c.env;
    one_run run;
    run.result = run_program(argv, options);
    if (c.small_device) {
      EXPECT_TRUE(shell("tar -xf ../" + dir + ".tar && rm ../" + dir + ".tar"));
    }
    EXPECT_EQ(chdir(dir_.c_str()), 0);
    run.tree = snapshot_tree(dir);
    run.tree.erase("multi.ada");  // a large file is told by its time, which is its own
    return run;
  }

  void check_same(const writers_case &c, const std::string &listing) {
    SCOPED_TRACE(c.what);
    one_run one = run_in("one", c, listing, "1");
    one_run four = run_in("four", c, listing, "4");
    EXPECT_NE(one.result.err, "") << "the case shows no fault";
    EXPECT_EQ(four.result.status, one.result.status);
    EXPECT_EQ(first_line_difference(four.result.out, one.result.out), "");
    EXPECT_EQ(first_line_difference(four.result.err, one.result.err), "");
    EXPECT_EQ(first_difference(four.tree, one.tree), "");
    ASSERT_TRUE(shell("rm -rf one four"));
  }
};

TEST_F(WritersFaultTest, OneWriterAndFourGiveTheSameSplit) {
  std::string listing = make_split(
      300, 700, [](int i) { return "d" + std::to_string(i % 3) + "/u" + std::to_string(i); });
  std::vector<writers_case> cases = {
      {"units whose places hold a directory or a FIFO, or whose directory is missing, with "
       "-r and -s",
       "mkdir d0 d1 && mkdir d0/u30 d0/u150 && mkfifo d1/u31 d1/u298",
       {"-r", "-s", "multi.ada"},
       {}},
      {"-w over old units of several modes, two of them in a directory that is missing",
       "mkdir d0 d1 && for i in $(seq 1 300); do d=d$((i % 3)); [ -d $d ] || continue;"
       " echo old $i >$d/u$i; chmod $((600 + i % 2 * 155)) $d/u$i; done;"
       " rm d0/u60 && mkdir d0/u60",
       {"-w", "multi.ada"},
       {}},
  };
  if (preloads_work()) {
    cases.push_back({"a read of the source that fails in unit 200",
                     "mkdir d0 d1 d2",
                     {"multi.ada"},
                     {std::string("LD_PRELOAD=") + FAIL_READ_PATH,
                      "DRUX_FAIL_READ_AT=" + std::to_string(199 * 700 + 5)}});
  }
  for (const writers_case &c : cases) check_same(c, listing);
}

// Units that begin within a line are warned of before anything is written, in listing
// order, also where several threads look for them.
TEST_F(WritersFaultTest, WarningsOfUnitsWithinLinesAreThoseOfOneWriter) {
  std::string listing = make_split(3000, 300, [](int i) { return "u" + std::to_string(i); });
  std::string shifted;
  int i = 0;
  for (size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string entry = listing.substr(at, end + 1 - at);
    if (++i % 97 == 0) {
      size_t offset = entry.find("offset ") + 7;
      size_t digits = entry.find(',', offset);
      entry.replace(offset, digits - offset,
                    std::to_string(std::stoll(entry.substr(offset, digits - offset)) + 3));
    }
    shifted += entry;
  }
  check_same({"units that begin within a line", "", {"multi.ada"}, {}}, shifted);
}

// 3,000 units of 3,000 bytes on a device with room for not quite 2,700 of them: with four
// writers, the units that fit and those reported are those of one writer.
TEST_F(WritersFaultTest, ADeviceThatRunsOutOfRoomTakesTheUnitsThatOneWriterPutsThere) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
      !shell("mkdir probe && unshare -m sh -c 'mount -t tmpfs -o size=16k tmpfs probe' && rmdir "
             "probe"))
    GTEST_SKIP() << "needs root and a tmpfs of a mount namespace of the test's own";
  std::string listing = make_split(3000, 3000, [](int i) { return "small/u" + std::to_string(i); });
  writers_case c = {"a device that runs out of room", "mkdir small", {"multi.ada"}, {}};
  c.small_device = true;
  check_same(c, listing);
}

// The default writers under a small limit of address space: every thread starts with a
// small stack, so that each writer's buffer can still be had, and the split is that of one
// writer, every unit written.
TEST_F(WritersFaultTest, LittleAddressSpaceStillTakesEveryUnit) {
  if (!memory_limits_work()) GTEST_SKIP() << "a sanitizer or wrapper needs more address space";
  std::string listing = make_split(
      3000, 6000, [](int i) { return "d" + std::to_string(i % 100) + "/u" + std::to_string(i); });
  ASSERT_TRUE(shell("i=0; while [ $i -lt 100 ]; do mkdir d$i; i=$((i + 1)); done"));
  run_options options;
  options.input = stdin_file;
  options.input_text = listing;
  options.memory_limit_mib = 39;
  run_result r = run_program({kChop, "multi.ada"}, options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::string source = read_file("multi.ada");
  for (int i = 1; i <= 3000; i++) {
    std::string path = "d" + std::to_string(i % 100) + "/u" + std::to_string(i);
    ASSERT_EQ(read_file(path), source.substr((i - 1) * 6000, 6000)) << path;
  }
}

}  // namespace
