// druxchop leaves whole files only: on a device that fills part-way and when a signal
// ends it, every unit file holds its new bytes, its old bytes (with -w) or is absent.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

const std::string kChop = DRUXCHOP_PATH;

// A source of count units of size bytes each, and its listing for the names u1 .. u<count>.
struct split_input {
  std::vector<std::string> units;
  std::string listing;
};

split_input make_input(int count, size_t size) {
  split_input input;
  std::string source;
  for (int i = 1; i <= count; i++) {
    std::string unit = "-- unit " + std::to_string(i) + "\n";
    unit += std::string(size - unit.size() - 1, static_cast<char>('a' + i % 26)) + "\n";
    input.listing +=
        listing_entry(i, static_cast<long long>(source.size()), "u" + std::to_string(i));
    input.units.push_back(unit);
    source += unit;
  }
  write_file("multi.ada", source);
  return input;
}

std::string pragma(int line) {
  char digits[8];
  snprintf(digits, sizeof digits, "%06d", line);
  return std::string("pragma Source_Reference (") + digits + ", \"../multi.ada\");\n";
}

class WholeFilesFaultTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (!shell("mkdir probe && unshare -m sh -c 'mount -t tmpfs -o size=16k tmpfs probe' && "
               "rmdir probe"))
      GTEST_SKIP() << "this machine lets no test mount a tmpfs in a namespace of its own";
  }

  // Runs druxchop in small/, a tmpfs of size_kib mounted in a mount namespace of its own,
  // after setup has run there; what small/ holds afterwards is copied into after/.
  run_result chop_on_small_tmpfs(int size_kib, const std::string &setup,
                                 const std::vector<std::string> &args, const std::string &listing) {
    mkdir("small", 0755);
    std::vector<std::string> argv = {
        "/usr/bin/unshare",
        "-m",
        "/bin/sh",
        "-c",
        "mount -t tmpfs -o size=" + std::to_string(size_kib) + "k tmpfs small && cd small && " +
            setup + " && \"$0\" \"$@\"; status=$?; cp -a . ../after; exit $status",
        kChop};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options options;
    options.input = stdin_file;
    options.input_text = listing;
    return run_program(argv, options);
  }

  // Every name of after/ with its bytes.
  std::map<std::string, std::string> files_after() {
    std::map<std::string, std::string> files;
    for (const std::string &name : list_tree(dir_ + "/after"))
      files[name] = read_file(dir_ + "/after/" + name);
    return files;
  }
};

TEST_F(WholeFilesFaultTest, AFullDeviceLeavesNoPieceOfANewUnit) {
  // Three pages each: the second unit fills the device part-way, then nothing fits.
  split_input input = make_input(4, 10000);
  for (bool pragma_line : {false, true}) {
    SCOPED_TRACE(pragma_line ? "with -r" : "without -r");
    std::vector<std::string> args = {"../multi.ada"};
    if (pragma_line) args.insert(args.begin(), "-r");
    run_result r = chop_on_small_tmpfs(16, "true", args, input.listing);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "error writing output file 'u2'\nerror writing output file 'u3'\n"
              "error writing output file 'u4'\n");
    std::string head = pragma_line ? pragma(1) : "";
    EXPECT_EQ(files_after(), (std::map<std::string, std::string>{{"u1", head + input.units[0]}}));
    ASSERT_TRUE(shell("rm -rf after"));
  }
}

TEST_F(WholeFilesFaultTest, AFullDeviceKeepsEachOldUnitUntilItsNewOneIsWhole) {
  // Old units of one page each; new ones of five: two fit, the third fills the device.
  split_input input = make_input(4, 20000);
  for (bool pragma_line : {false, true}) {
    SCOPED_TRACE(pragma_line ? "with -r" : "without -r");
    std::vector<std::string> args = {"-w", "../multi.ada"};
    if (pragma_line) args.insert(args.begin(), "-r");
    run_result r = chop_on_small_tmpfs(
        64, "for u in u1 u2 u3 u4; do echo old $u >$u; done && chmod 640 u3 && chmod 604 u1", args,
        input.listing);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error writing output file 'u3'\nerror writing output file 'u4'\n");
    std::string head = pragma_line ? pragma(1) : "";
    std::string head2 = pragma_line ? pragma(2) : "";
    EXPECT_EQ(files_after(), (std::map<std::string, std::string>{{"u1", head + input.units[0]},
                                                                 {"u2", head2 + input.units[1]},
                                                                 {"u3", "old u3\n"},
                                                                 {"u4", "old u4\n"}}));
    EXPECT_EQ(file_mode("after/u1"), 0604u);  // the replaced file's mode
    EXPECT_EQ(file_mode("after/u3"), 0640u);  // the kept file's own
    ASSERT_TRUE(shell("rm -rf after"));
  }
}

TEST_F(WholeFilesFaultTest, AScriptInAFullDirectoryKeepsTheOldOneOrNone) {
  split_input input = make_input(2, 100);
  for (bool old_script : {true, false}) {
    SCOPED_TRACE(old_script ? "over an old script" : "with no script before");
    std::string setup = "head -c 16384 /dev/zero >filler 2>/dev/null; true";
    if (old_script) setup = "echo old script >multi.sh && chmod 750 multi.sh && " + setup;
    run_result r = chop_on_small_tmpfs(16, setup, {"-s", "../multi.ada", ".."}, input.listing);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error writing compilation script 'multi.sh'\n");
    std::vector<std::string> names = {"filler"};
    if (old_script) names.push_back("multi.sh");
    EXPECT_EQ(list_tree(dir_ + "/after"), names);
    if (old_script) {
      EXPECT_EQ(read_file("after/multi.sh"), "old script\n");
      EXPECT_EQ(file_mode("after/multi.sh"), 0750u);
    }
    ASSERT_TRUE(shell("rm -rf after u1 u2"));
  }
}

// Runs rounds of a split that SIGTERM ends at moments spread over its run: each time,
// every unit holds its new bytes or what it held before, and nothing else is left.
void check_interrupted_splits(const std::string &dir, const std::vector<std::string> &args,
                              bool old_units) {
  split_input input = make_input(8, 4 << 20);
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::map<std::string, std::string> before;
    for (int i = 1; i <= 8 && old_units; i++) {
      std::string name = "u" + std::to_string(i);
      before[name] = "old " + name + "\n";
      write_file(name, before[name]);
    }
    run_options options;
    options.input = stdin_file;
    options.input_text = input.listing;
    options.signal_after_us = 2000 + 7919 * round;  // a spread over the run of about 60 ms
    std::vector<std::string> argv = {kChop};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r = run_program(argv, options);
    EXPECT_TRUE(r.status == -SIGTERM || r.status == 0) << r.status;
    std::vector<std::string> names = list_tree(dir);
    std::vector<std::string> expected = {"multi.ada"};
    for (int i = 1; i <= 8; i++) {
      std::string name = "u" + std::to_string(i);
      if (!file_exists(name)) continue;
      expected.push_back(name);
      std::string bytes = read_file(name);
      EXPECT_TRUE(bytes == input.units[i - 1] || bytes == before[name])
          << name << " holds " << bytes.size() << " bytes";
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);  // no temporary and no piece under another name
    for (int i = 1; i <= 8; i++) unlink(("u" + std::to_string(i)).c_str());
  }
}

TEST_F(WholeFilesFaultTest, ASignalLeavesNoPieceAndNoTemporary) {
  check_interrupted_splits(dir_, {"-w", "multi.ada"}, true);
  check_interrupted_splits(dir_, {"multi.ada"}, false);
}

}  // namespace
