// Tests of the search for a file or a program along a path list.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostsvc/hostsvc.h"
#include "testing/test_util.h"

namespace {

// Runs the three search functions on a small tree of files and compares the path each returns with
// the one expected. Every result passes through found, which copies the malloc'ed string, frees it
// and turns NULL into "(null)", so one comparison covers a hit as well as a miss. Most lists hold
// relative entries, so the tests need the fixture's directory to be the current one.
std::string found(char *result) {
  std::string text = result ? result : "(null)";
  free(result);
  return text;
}

class ProgramSearchTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    mkdir("a", 0755);
    mkdir("b", 0755);
    mkdir("a/cc", 0755);  // a directory of the name is passed over
    write_file("b/cc", "", 0755);
    write_file("b/tool", "", 0644);  // not executable: found all the same
    write_file("a/tool", "", 0644);
    mkdir("bin", 0755);
    write_file("bin/cc", "", 0755);
    write_file("cc", "", 0755);
  }
};

TEST_F(ProgramSearchTest, FindsTheFirstRegularFileInListOrder) {
  struct {
    const char *name;
    const char *list;
    const char *result;
  } cases[] = {
      {"cc", "a:b", "b/cc"},
      {"tool", "a:b", "a/tool"},
      {"tool", "b:a", "b/tool"},
      {"cc", "::a:::b::", "b/cc"},
      {"cc", "bin/", "bin/cc"},
      {"cc", ".", "./cc"},
      {"cc", "", "(null)"},
      {"cc", ":::", "(null)"},
      {"cc", "missing:also_missing", "(null)"},
      {"", "a:b:.", "(null)"},
      {"b/cc", "a", "b/cc"},  // a name with '/' is tested as written
      {"./cc", "", "./cc"},
      {"a/cc", "b", "(null)"},  // a directory
      {"cc/", ".", "(null)"},
      {"nothing", "a:b:bin:.", "(null)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " along '" + c.list + "'");
    EXPECT_EQ(found(host_find_regular_file(c.name, c.list)), c.result);
    // Both functions give one answer where host_executable_suffix is empty: strstr then finds it
    // in every name, and the name is searched unchanged.
    EXPECT_EQ(found(host_find_program(c.name, c.list)), c.result);
  }
}

TEST_F(ProgramSearchTest, AbsoluteEntriesAndNamesAndTheNullList) {
  std::string abs_b = dir_ + "/b";
  EXPECT_EQ(found(host_find_regular_file("cc", (":" + abs_b + "::").c_str())), abs_b + "/cc");
  // An entry that ends in '/' gets no second one, so the result is b/cc and not b//cc.
  EXPECT_EQ(found(host_find_regular_file("cc", (abs_b + "/").c_str())), abs_b + "/cc");
  EXPECT_EQ(found(host_find_regular_file("cc", NULL)), "(null)");
  EXPECT_EQ(found(host_find_regular_file("./cc", NULL)), "./cc");
  EXPECT_EQ(found(host_find_regular_file((abs_b + "/cc").c_str(), NULL)), abs_b + "/cc");
}

TEST_F(ProgramSearchTest, AnEntryTooLongToExamineIsPassedOver) {
  // compose_candidate refuses an entry of PATH_MAX bytes before anything is copied, and the loop
  // goes on behind it.
  std::string too_long(PATH_MAX, 'x');
  EXPECT_EQ(found(host_find_regular_file("cc", (too_long + ":b").c_str())), "b/cc");
  EXPECT_EQ(found(host_find_program("cc", (too_long + ":a:" + too_long + ":bin").c_str())),
            "bin/cc");
}

TEST_F(ProgramSearchTest, EmptyEntriesNeverMakeTheSearchLookInTheRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "a root directory of the test's own needs chroot";
  mkdir("sub", 0755);
  // In a child whose root is this directory, /cc exists and the current directory is /sub.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Status 2 tells a failed setup from 1, a wrong answer. _exit keeps the child from running the
    // test program's own exit handlers.
    if (chroot(dir_.c_str()) != 0 || chdir("/sub") != 0) _exit(2);
    int ok = found(host_find_regular_file("cc", "/")) == "/cc";  // the root is searchable
    // An empty entry joined to the name by '/' would give /cc, which exists under this root, so a
    // wrong join shows as a hit.
    for (const char *list : {"", ":", "::", ":sub:", "nothing::"})
      ok = ok && found(host_find_regular_file("cc", list)) == "(null)";
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
}

TEST_F(ProgramSearchTest, EntriesTooLongForAPathAreSkipped) {
  std::string list = std::string(5000, 'x') + ":b:" + std::string(70000, 'y');
  EXPECT_EQ(found(host_find_regular_file("cc", list.c_str())), "b/cc");
}

TEST_F(ProgramSearchTest, OnPathReadsPathOrFindsNothingWithoutIt) {
  const char *saved = getenv("PATH");
  // A copy is needed because setenv may invalidate the pointer that getenv returned.
  std::string old = saved ? saved : "";
  setenv("PATH", "a:b", 1);
  EXPECT_EQ(found(host_find_program_on_path("cc")), "b/cc");
  unsetenv("PATH");
  EXPECT_EQ(found(host_find_program_on_path("cc")), "(null)");
  // Without PATH the list is NULL, but a name with '/' is tested before the list matters.
  EXPECT_EQ(found(host_find_program_on_path("./cc")), "./cc");
  if (saved) setenv("PATH", old.c_str(), 1);
}

}  // namespace
