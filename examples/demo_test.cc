// Tests that run the demo with the built tools: the directories it takes, makes and
// refuses, and what it removes when run again.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

const std::string kDemo = std::string(EXAMPLES_DIR) + "/demo.sh";

// The directory of the built druxchop, where druxbindlink is built too.
std::string tool_dir() {
  std::string chop = DRUXCHOP_PATH;
  return chop.substr(0, chop.rfind('/'));
}

class DemoCliTest : public TempDirTest {
 protected:
  run_result demo(const std::vector<std::string> &operands) {
    std::vector<std::string> argv = {"/bin/sh", kDemo};
    argv.insert(argv.end(), operands.begin(), operands.end());
    run_options options;
    options.env_set = {"PATH=/usr/bin:/bin"};
    return run_program(argv, options);
  }
};

TEST_F(DemoCliTest, PrintsItsUsageWithoutItsOperands) {
  const std::string usage = "usage: sh " + kDemo +
                            " TOOL_DIR WORK_DIR   (TOOL_DIR holds druxchop and druxbindlink,"
                            " WORK_DIR is new, empty or an earlier run's)\n";
  for (std::vector<std::string> operands :
       std::vector<std::vector<std::string>>{{}, {tool_dir()}, {tool_dir(), "work", "more"}}) {
    SCOPED_TRACE(testing::PrintToString(operands));
    run_result r = demo(operands);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(list_tree(dir_), std::vector<std::string>{});
  }
}

// A directory that holds anything and was not made by the demo is the user's: it is
// refused and left as it was, whatever its entries are called.
TEST_F(DemoCliTest, RefusesWhatIsNotItsOwnAndLeavesItAsItWas) {
  mkdir("mine", 0755);
  mkdir("mine/split", 0755);
  write_file("mine/split/notes", "precious\n");
  mkdir("linked", 0755);
  write_file("linked/notes", "precious\n");
  ASSERT_EQ(symlink("../mine/split/notes", "linked/.drux-demo"), 0);  // no mark
  write_file("a file", "precious\n");
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  struct {
    std::string work;
    std::string err;
  } cases[] = {
      {"mine",
       "demo.sh: mine is not empty and is no work directory of this demo;"
       " name a new or an empty directory\n"},
      {"linked",
       "demo.sh: linked is not empty and is no work directory of this demo;"
       " name a new or an empty directory\n"},
      {"a file", "demo.sh: a file is not a directory\n"},
      {"dangling", "demo.sh: dangling is not a directory\n"},
  };
  std::map<std::string, std::string> before = snapshot_tree(dir_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.work);
    run_result r = demo({tool_dir(), c.work});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(changed_names(before, snapshot_tree(dir_)), std::vector<std::string>{});
  }
  run_result r = demo({dir_ + "/no tools", "work"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "demo.sh: no druxchop in " + dir_ + "/no tools\n");
  EXPECT_FALSE(file_exists("work"));
}

// A new directory (its parents too) or an empty one becomes the demo's own; a run again in
// it replaces what the demo made, and what the user put beside it stays.
TEST_F(DemoCliTest, MakesOrTakesItsWorkDirectoryAndRunsAgainInIt) {
  mkdir("empty", 0755);
  for (std::string work : {"new parent/work", "empty"}) {
    SCOPED_TRACE(work);
    run_result first = demo({tool_dir(), work});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(file_exists(work + "/.drux-demo"));
    EXPECT_TRUE(file_exists(work + "/split/units/flight_main.adb"));
    EXPECT_TRUE(file_exists(work + "/link/hello"));
    write_file(work + "/user notes", "precious\n");
    write_file(work + "/split/units/stale.adb", "from before\n");
    run_result again = demo({tool_dir(), work});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(read_file(work + "/user notes"), "precious\n");
    EXPECT_FALSE(file_exists(work + "/split/units/stale.adb"));
    EXPECT_TRUE(file_exists(work + "/link/hello"));
  }
}

}  // namespace
