// The driver's real job: a link for SPARC through Debian's cross compiler, whose program
// then runs under qemu-sparc64.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

const std::string kDriver = DRUXBINDLINK_PATH;
const std::string kExamples = EXAMPLES_DIR;
const char kPackages[] = "gcc-sparc64-linux-gnu libc6-dev-sparc64-cross qemu-user";

bool on_path(const std::string &program) {
  return shell("command -v " + program + " >/dev/null");
}

class CrossLinkE2eTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!on_path("sparc64-linux-gnu-gcc") || !on_path("qemu-sparc64")) {
      // CI installs the packages and says so, so there a missing one is a failure.
      if (getenv("DRUX_REQUIRE_CROSS")) FAIL() << "install " << kPackages;
      GTEST_SKIP() << "no SPARC cross compiler or qemu-sparc64; install " << kPackages;
    }
    // The example's stand-in binder, and the cross compiler's wrapper as sparc-rtems-gcc.
    mkdir("bin", 0755);
    ASSERT_EQ(
        symlink((kExamples + "/link/bin/sparc-rtems-druxbind").c_str(), "bin/sparc-rtems-druxbind"),
        0);
    ASSERT_EQ(symlink((kExamples + "/link/cross/sparc-rtems-gcc").c_str(), "bin/sparc-rtems-gcc"),
              0);
    ASSERT_TRUE(shell("cp '" + kExamples + "/link/hello.ali' . && mkdir rts 'ada objects' && " +
                      compile("hello.c", "'ada objects/hello.o'") + " && " +
                      compile("greet.c", "greet.o") + " && " +
                      compile("drux_rts.c", "rts/drux_rts.o") +
                      " && sparc64-linux-gnu-ar rc rts/libdrux.a rts/drux_rts.o"));
  }
  std::string compile(const std::string &source, const std::string &object) {
    return "sparc64-linux-gnu-gcc -O2 -c -o " + object + " '" + kExamples + "/link/" + source + "'";
  }
  run_result drive(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kDriver};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options options;
    options.env_set = {"PATH=bin:/usr/bin:/bin"};
    options.stack_limit_kib = 8192;  // the bound of a command line, wherever the suite runs
    return run_program(argv, options);
  }
  // What a shell command prints on standard output.
  std::string output_of(const std::string &command) {
    run_options options;
    options.env_set = {"PATH=/usr/bin:/bin"};
    return run_program({"/bin/sh", "-c", command}, options).out;
  }
};

TEST_F(CrossLinkE2eTest, LinksASparcProgramThatRunsUnderQemu) {
  run_result r = drive({"-v", "hello.ali", "greet.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("bin/sparc-rtems-gcc -v")),
            "bin/sparc-rtems-gcc -v b_hello.o ./ada objects/hello.o -L./rts greet.o -o hello "
            "-ldrux \n");
  EXPECT_NE(output_of("readelf -h hello").find("Machine:                           Sparc v9"),
            std::string::npos);
  EXPECT_EQ(output_of("qemu-sparc64 ./hello"), "Hello from the SPARC side!\n");
  EXPECT_FALSE(file_exists("b_hello.c"));
  EXPECT_FALSE(file_exists("b_hello.o"));
}

TEST_F(CrossLinkE2eTest, DebugKeepsTheIntermediateFilesWithDebugInformation) {
  run_result r = drive({"-g", "hello.ali", "greet.o", "-o", "flight"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists("b_hello.c"));
  EXPECT_NE(output_of("readelf -S b_hello.o").find(".debug_info"), std::string::npos);
  EXPECT_FALSE(file_exists("hello"));
  EXPECT_EQ(output_of("qemu-sparc64 ./flight"), "Hello from the SPARC side!\n");
}

TEST_F(CrossLinkE2eTest, LinksMoreObjectsThanACommandLineCarries) {
  // Every object lies in a directory whose name holds what a response file gives a
  // meaning; the stand-in binder lists the ALI file's object lines as they stand.
  const std::string odd_dir = "odd dir 'q\"uo\\te *$x\t";
  mkdir(odd_dir.c_str(), 0755);
  ASSERT_EQ(rename("ada objects/hello.o", (odd_dir + "/hello.o").c_str()), 0);
  write_file("empty.c", "");
  ASSERT_TRUE(shell("sparc64-linux-gnu-gcc -c empty.c"));
  std::string ali = "V \"many objects\"\nO " + odd_dir + "/hello.o\n";
  for (const std::string &path : many_object_links(odd_dir, "empty.o", 12000))
    ali += "O " + path + "\n";
  write_file("hello.ali", ali);
  run_result r = drive({"-v", "hello.ali", "greet.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind("bin/sparc-rtems-gcc")),
            "bin/sparc-rtems-gcc @b_hello.rsp \n");
  EXPECT_EQ(output_of("qemu-sparc64 ./hello"), "Hello from the SPARC side!\n");
  EXPECT_FALSE(file_exists("b_hello.rsp"));
}

TEST_F(CrossLinkE2eTest, WithoutTheRunTimeLibraryTheLinkFails) {
  unlink("rts/libdrux.a");
  run_result r = drive({"hello.ali", "greet.o"});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("-ldrux"), std::string::npos) << r.err;  // the linker's own words
  EXPECT_FALSE(file_exists("hello"));
}

}  // namespace
