// Tests of the driver's command-line scan.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bindlink/bindlink.h"
#include "testing/test_util.h"

namespace {

// Runs the driver's command-line scan on made-up argument lists and checks what it leaves behind.
// Each call to scan resets the driver, builds a null-terminated argv and copies out the fault, the
// remaining arguments and the culprit. Flags, include options and tool paths are read straight
// from the driver's globals, so they must be checked before the next scan replaces them. The last
// test skips the scan and calls the tool search with memory used up.
struct scan_outcome {
  scan_fault_kind fault;
  std::vector<std::string> left;  // the arguments after the scan, program name included
  std::string culprit;
};

scan_outcome scan(std::vector<std::string> args) {
  // Static, because prefix_option and binder_include_list keep pointers into these strings after
  // the call returns.
  static std::vector<std::string> storage;
  storage = args;
  storage.insert(storage.begin(), "druxbindlink");
  static std::vector<char *> argv;
  argv.clear();
  // Pointers are taken only once the program name is in, since inserting it moves the strings.
  for (std::string &arg : storage) argv.push_back(&arg[0]);
  // The scan moves this null down with the arguments, yet argc does not count it.
  argv.push_back(nullptr);
  int argc = int(storage.size());
  reset_driver();
  const char *culprit = "";
  scan_outcome outcome;
  outcome.fault = scan_driver_options_or_fault(&argc, argv.data(), &culprit);
  outcome.culprit = culprit;
  for (int i = 0; i < argc; i++) outcome.left.push_back(argv[i]);
  return outcome;
}

std::string text(const char *s) {
  return s ? s : "(null)";
}

class DriverOptionsTest : public TempDirTest {
 protected:
  // The tool search looks in the current folder, so the fixture needs a program there, one spelled
  // like an option, and a folder that is no program itself but holds one.
  void SetUp() override {
    TempDirTest::SetUp();
    write_file("mybind", "", 0755);
    write_file("-v", "", 0755);
    mkdir("tools", 0755);
    write_file("tools/gcc", "", 0755);
  }
};

TEST_F(DriverOptionsTest, PassedOptionsStayAndToolOptionsGo) {
  scan_outcome o = scan({"-v", "-I", "-Iinc", "-Bone", "hello.ali", "-o", "-v", "-g", "-Btwo",
                         "-vv", "-gx", "-ox", "-druxbind", "mybind", "-linkonly", "-linkonly",
                         "-druxlink", "tools/gcc", "-lm"});
  EXPECT_EQ(o.fault, scan_ok);
  EXPECT_EQ(o.left,
            (std::vector<std::string>{"druxbindlink", "-v", "-I", "-Iinc", "-Bone", "hello.ali",
                                      "-o", "-v", "-g", "-Btwo", "-vv", "-gx", "-ox", "-lm"}));
  EXPECT_EQ(verbose_flag, 1);
  EXPECT_EQ(output_named_flag, 1);
  EXPECT_EQ(debug_flag, 1);
  EXPECT_EQ(link_only_flag, 1);
  EXPECT_EQ(text(prefix_option), "-Btwo");
  // The index starts at -1, so two include options, the bare -I among them, end at 1.
  EXPECT_EQ(binder_include_last, 1);
  EXPECT_EQ(text(binder_include_list[0]), "-I");
  EXPECT_EQ(text(binder_include_list[1]), "-Iinc");
  EXPECT_EQ(text(binder_path), "./mybind");
  EXPECT_EQ(text(linker_path), "tools/gcc");
}

TEST_F(DriverOptionsTest, EachFlagAloneAndTheValueThatLooksLikeAnOption) {
  // A word that merely begins like a flag sets none.
  scan_outcome o = scan({"-vv", "-gx", "-ox"});
  EXPECT_EQ(o.left, (std::vector<std::string>{"druxbindlink", "-vv", "-gx", "-ox"}));
  EXPECT_EQ(verbose_flag + output_named_flag + debug_flag, 0);

  // The value leaves the list together with its option before the loop could test it as a flag.
  o = scan({"-druxbind", "-v"});
  EXPECT_EQ(o.left, std::vector<std::string>{"druxbindlink"});
  EXPECT_EQ(verbose_flag, 0);
  EXPECT_EQ(text(binder_path), "./-v");

  o = scan({"x.o", "-o"});
  EXPECT_EQ(output_named_flag, 1);
  EXPECT_EQ(o.left.size(), 3u);

  o = scan({"-druxbind", "mybind", "-druxbind", "./mybind"});
  EXPECT_EQ(o.left, std::vector<std::string>{"druxbindlink"});
  EXPECT_EQ(text(binder_path), "./mybind");
  EXPECT_EQ(link_only_flag, 0);
}

TEST_F(DriverOptionsTest, FaultsStopTheScan) {
  // The culprit is set only when a search fails, so a missing value leaves it empty.
  struct {
    std::vector<std::string> args;
    scan_fault_kind fault;
    std::string culprit;
  } cases[] = {
      {{"x.o", "-druxbind"}, scan_binder_value_missing, ""},
      {{"-druxlink"}, scan_linker_value_missing, ""},
      {{"-druxbind", "nothing"}, scan_binder_not_found, "nothing"},
      {{"-druxbind", "tools"}, scan_binder_not_found, "tools"},
      {{"-druxlink", "gcc"}, scan_linker_not_found, "gcc"},  // not looked for in tools/
      {{"-linkonly", "-druxbind", "missing/bind"}, scan_binder_not_found, "missing/bind"},
      {{"-druxbind", "nothing", "-druxbind", "mybind"}, scan_binder_not_found, "nothing"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    scan_outcome o = scan(c.args);
    EXPECT_EQ(o.fault, c.fault);
    EXPECT_EQ(o.culprit, c.culprit);
  }
}

// The blocks that exhaust_memory took, chained so that the compiler keeps every malloc.
void **taken_blocks;

// Takes every byte that malloc can still give, under a limit of the address space, so
// that the next allocation fails.
void exhaust_memory() {
  struct rlimit limit = {256u << 20, 256u << 20};
  setrlimit(RLIMIT_AS, &limit);
  // Sizes halve from 1 MiB, so smaller blocks fill the gaps that larger ones leave; each block
  // must still hold the chain's pointer.
  for (size_t size = 1 << 20; size >= sizeof(void *); size /= 2) {
    while (void **block = static_cast<void **>(malloc(size))) {
      *block = taken_blocks;
      taken_blocks = block;
    }
  }
}

// EXPECT_EXIT runs its statement in a child process, so the lowered limit and the full heap do not
// reach later tests.
TEST_F(DriverOptionsTest, ToolSearchWithoutMemoryEndsTheRun) {
  if (!memory_limits_work()) GTEST_SKIP() << "a sanitizer or wrapper needs more address space";
  EXPECT_EXIT((exhaust_memory(), locate_tool("mybind", ".")), testing::ExitedWithCode(1),
              "^Out of memory\n$");
}

}  // namespace

namespace {

// The run's files are named after the ALI argument's base name, and reset_bindlink lets
// every name go: under the suite's leak checker a name that it kept fails the test.
TEST(RunNamesTest, NamedAfterTheAliArgumentAndLetGo) {
  reset_bindlink();
  name_run_files("src/hello.ali");
  EXPECT_STREQ(run_binder_output(), "b_hello.c");
  EXPECT_STREQ(run_response_file(), "b_hello.rsp");
  reset_bindlink();
  EXPECT_EQ(run_binder_output(), nullptr);
  EXPECT_EQ(run_response_file(), nullptr);
}

}  // namespace
