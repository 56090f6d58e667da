// Tests that run druxbindlink with stand-in tools and check each command it runs.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

const std::string kDriver = DRUXBINDLINK_PATH;

std::string usage(const std::string &program) {
  return "Usage: " + program +
         " 'name'.ali\n"
         "             [-o exec_name]        -- by default it is 'name'\n"
         "             [-v]                  -- verbose mode\n"
         "             [-linkonly]           -- doesn't call the binder\n"
         "             [-druxbind name]      -- full name for druxbind\n"
         "             [-druxlink name]      -- full name for the linker (gcc)\n"
         "             [list of objects]     -- non Ada binaries\n"
         "             [linker options]      -- other options for the linker\n";
}

const std::string kObjects =
    "/* BEGIN Object list\n./util.o\n   -lextra\n\n   END Object list */\n";

class DriverCliTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_standin_tools("bin");
    write_file("hello.ali", "V \"ali\"\n");
    write_file("objects", kObjects);
  }
  // Runs the driver with path, then the system's folders, as PATH (or no PATH at all when
  // path_unset); env adds variables.
  run_result drive(const std::vector<std::string> &args, std::vector<std::string> env = {},
                   const std::string &path = "bin", bool path_unset = false) {
    std::vector<std::string> argv = {kDriver};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options options;
    options.stack_limit_kib = stack_limit_kib_;
    options.env_set = {"PATH=" + path + ":/usr/bin:/bin", "STANDIN_LOG=" + dir_ + "/log",
                       "STANDIN_BINDER_OUTPUT=" + dir_ + "/objects"};
    options.env_set.insert(options.env_set.end(), env.begin(), env.end());
    if (path_unset) options.env_unset = {"PATH"};
    unlink("log");
    return run_program(argv, options);
  }
  std::string log() { return read_file("log"); }
  // The stack limit of the driver, which bounds its children's command lines; 0 leaves
  // the caller's.
  size_t stack_limit_kib_ = 8192;
};

const std::string kListed = "[./util.o] [   -lextra] []";

// A binder that cannot be forked, for a user at the limit of processes, is named with the
// reason, and nothing runs.
TEST_F(DriverCliTest, ABinderThatCannotBeForkedIsNamedWithTheReason) {
  if (!nobody_may_run(kDriver) || access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv, prlimit and a driver that another user may run";
  if (!process_limits_work())
    GTEST_SKIP() << "AddressSanitizer's leak check needs a process of its own";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  run_options options;
  options.env_set = {"PATH=bin:/usr/bin:/bin", "STANDIN_LOG=" + dir_ + ".log"};
  run_result r =
      run_program(as_nobody({"/usr/bin/prlimit", "--nproc=0", kDriver, "hello.ali"}), options);
  EXPECT_EQ(r.err, "Could not run bin/sparc-rtems-druxbind: Resource temporarily unavailable\n");
  EXPECT_EQ(r.status, 4);
  EXPECT_FALSE(file_exists(dir_ + ".log"));
  EXPECT_FALSE(file_exists("b_hello.c"));
}

// The binder output that the driver read, and every file it opened, stay with it: each
// tool starts with standard input, output and error alone.
TEST_F(DriverCliTest, EachToolInheritsTheStandardDescriptorsAlone) {
  if (getenv("DRUX_TEST_WRAPPER")) GTEST_SKIP() << "the wrapper hands descriptors of its own on";
  run_result r = drive({"hello.ali"}, {"STANDIN_FDS_binder=" + dir_ + ".binder",
                                       "STANDIN_FDS_compile=" + dir_ + ".compile",
                                       "STANDIN_FDS_link=" + dir_ + ".link"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (const char *role : {".binder", ".compile", ".link"}) {
    EXPECT_EQ(read_file(dir_ + role), "0 1 2 ") << role;
    unlink((dir_ + role).c_str());
  }
}

TEST_F(DriverCliTest, BindsCompilesAndLinksWithExactVectors) {
  const std::string long_path = "/objects/" + std::string(2491, 'p') + ".o";
  const std::string line999(999, 'q');
  struct {
    std::vector<std::string> args;
    std::string log;
    std::string objects = kObjects;  // what the binder lists
  } cases[] = {
      {{"hello.ali"},
       "binder [hello.ali] [-r]\ncompile [-c] [b_hello.c]\nlink [b_hello.o] [" + long_path + "] [" +
           line999 + "] [" + line999 + "   END Object] [-o] [hello] [-ldrux]\n",
       "/* BEGIN Object list\n" + long_path + "\n" + line999 + "\n" + line999 +
           "   END Object\n   END Object list */\n"},
      {{"util.o", "hello.ali", "-lm"},
       "binder [hello.ali] [-r]\ncompile [-c] [b_hello.c]\n"
       "link [util.o] [b_hello.o] " +
           kListed + " [-lm] [-o] [hello] [-ldrux]\n"},
      {{"-Iinc", "hello.ali", "-I", "-Bpre/", "-Bfinal/"},
       "binder [hello.ali] [-Iinc] [-I] [-r]\ncompile [-c] [-Bfinal/] [b_hello.c]\n"
       "link [-Iinc] [b_hello.o] " +
           kListed + " [-I] [-Bpre/] [-Bfinal/] [-o] [hello] [-ldrux]\n"},
      {{"-o", "prog", "hello.ali"},
       "binder [hello.ali] [-r]\ncompile [-c] [b_hello.c]\n"
       "link [-o] [prog] [b_hello.o] " +
           kListed + " [-ldrux]\n"},
      {{"hello.ali", "-g", "-Bx"},
       "binder [hello.ali] [-r]\ncompile [-c] [-g] [-Bx] [b_hello.c]\n"
       "link [b_hello.o] " +
           kListed + " [-g] [-Bx] [-o] [hello] [-ldrux]\n"},
      {{"-druxbind", "bin/sparc-rtems-druxbind", "-druxlink", "bin/sparc-rtems-gcc", "hello.ali"},
       "binder [hello.ali] [-r]\ncompile [-c] [b_hello.c]\n"
       "link [b_hello.o] " +
           kListed + " [-o] [hello] [-ldrux]\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    write_file("objects", c.objects);
    run_result r = drive(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(log(), c.log);
    bool debug = std::find(c.args.begin(), c.args.end(), "-g") != c.args.end();
    EXPECT_EQ(file_exists("b_hello.c"), debug);
    EXPECT_EQ(file_exists("b_hello.o"), debug);
    unlink("b_hello.c");
    unlink("b_hello.o");
  }
  EXPECT_EQ(read_file("hello"), "executable\n");
  EXPECT_EQ(read_file("prog"), "executable\n");
}

TEST_F(DriverCliTest, VerboseEchoComesBeforeEachCommandsOwnOutput) {
  run_result r = drive(
      {"-v", "util.o", "hello.ali", "-Iinc", "-lm"},
      {"STANDIN_SAY_binder=binding", "STANDIN_SAY_compile=compiling", "STANDIN_SAY_link=linking"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "bin/sparc-rtems-druxbind hello.ali \nbinding\n"
            "bin/sparc-rtems-gcc -c b_hello.c \ncompiling\n"
            "bin/sparc-rtems-gcc -v util.o b_hello.o ./util.o    -lextra  -Iinc -lm "
            "-o hello -ldrux \nlinking\n");
}

TEST_F(DriverCliTest, UsageWhenNothingIsLeftToWorkOn) {
  write_file("mybind", "", 0755);
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"-linkonly"}, {"-linkonly", "-linkonly"}, {"-druxbind", "mybind"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    run_result r = drive(args, {}, "", true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage(kDriver));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DriverCliTest, MessagesForWhatTheDriverRefuses) {
  mkdir("gcconly", 0755);
  link_standin("gcconly/sparc-rtems-gcc");
  ASSERT_EQ(symlink("hello.ali", "alias.ali"), 0);
  std::vector<std::string> many(513, "-Ix");
  const std::string overwrite = "' would overwrite the ALI file\n";
  struct {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string err;
  } cases[] = {
      {{"-linkonly", "x.o"}, "gcconly", 1, "No \".ali\" file specified\n"},
      {{".ali", "HELLO.ALI"}, "bin", 1, "No \".ali\" file specified\n"},
      {{"-druxbind"}, "bin", 1, "Missing argument for -druxbind\n"},
      {{"-druxlink"}, "bin", 1, "Missing argument for -druxlink\n"},
      {{"-druxbind", "sparc-rtems-druxbind"},
       "bin",
       1,
       "Could not locate binder: sparc-rtems-druxbind\n"},
      {{"-linkonly", "-druxlink", "nogcc", "hello.ali"},
       "bin",
       1,
       "Could not locate linker: nogcc\n"},
      {many, "bin", 255, "Too many arguments to druxbind\n"},
      {{"hello.ali", "other.ali"}, "bin", 1, "Sorry - cannot handle more than one ALI file\n"},
      {{"missing.ali", "hello.ali"}, "bin", 1, "Sorry - cannot handle more than one ALI file\n"},
      {{"hello.ali", "-o", "other.ali"},
       "bin",
       1,
       "Sorry - cannot handle more than one ALI file\n"},
      // An "-o" that names the ALI file is told so, before the count of ALI arguments.
      {{"hello.ali", "-o", "hello.ali"}, "bin", 1, "Output file 'hello.ali" + overwrite},
      {{"-o", "./hello.ali", "hello.ali"}, "bin", 1, "Output file './hello.ali" + overwrite},
      {{"hello.ali", "-o", "alias.ali"}, "bin", 1, "Output file 'alias.ali" + overwrite},
      {{"other.ali", "hello.ali", "-o", "alias.ali"},
       "bin",
       1,
       "Output file 'alias.ali" + overwrite},
      {{"-o", "hello.ali"}, "bin", 1, "Output file 'hello.ali" + overwrite},
      {{"hello.ali", "-o"}, "bin", 1, "Missing argument for -o\n"},
      {{"hello.ali", "-o", "-linkonly"}, "bin", 1, "Missing argument for -o\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args).substr(0, 80));
    run_result r = drive(c.args, {}, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(log(), "");  // nothing was run
    EXPECT_FALSE(file_exists("b_hello.c"));
  }
}

TEST_F(DriverCliTest, ToolsAreFoundAlongPathInOrder) {
  mkdir("first", 0755);
  mkdir("first/sparc-rtems-gcc", 0755);  // a directory is passed over
  run_result r = drive({"-v", "-linkonly", "x.o", "y.ali"}, {}, "::first::bin:");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bin/sparc-rtems-gcc -v x.o y.ali -o y -ldrux \n");
}

TEST_F(DriverCliTest, AliArgumentsWithDirectoriesAndAUnboundOne) {
  mkdir("src", 0755);
  write_file("src/hello.ali", "");
  run_result r = drive({"src/hello.ali"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log(),
            "binder [src/hello.ali] [-r]\ncompile [-c] [b_hello.c]\n"
            "link [b_hello.o] " +
                kListed + " [-o] [hello] [-ldrux]\n");
  EXPECT_TRUE(file_exists("hello"));
  EXPECT_FALSE(file_exists("src/b_hello.c"));

  // An ALI argument that names no regular file goes to the link as it is, which still
  // gets "-o" and the name derived from it; nothing is removed.
  write_file("b_gone.c", "kept");
  r = drive({"src/gone.ali", "x.o"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log(), "link [src/gone.ali] [x.o] [-o] [gone] [-ldrux]\n");
  mkdir("dir.ali", 0755);
  r = drive({"dir.ali", "-o", "exe"});
  EXPECT_EQ(log(), "link [dir.ali] [-o] [exe] [-ldrux]\n");
  EXPECT_EQ(read_file("b_gone.c"), "kept");
}

TEST_F(DriverCliTest, LinkOnlyCompilesTheBinderOutputLeftBefore) {
  run_result r = drive({"-g", "hello.ali"});
  ASSERT_EQ(r.status, 0);
  r = drive({"-linkonly", "hello.ali"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log(),
            "compile [-c] [b_hello.c]\nlink [b_hello.o] " + kListed + " [-o] [hello] [-ldrux]\n");
  EXPECT_FALSE(file_exists("b_hello.c"));
  r = drive({"-linkonly", "hello.ali"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to open binder output\n");
}

TEST_F(DriverCliTest, Accepts512IncludeOptions) {
  std::vector<std::string> args(512, "-Iinc");
  args.push_back("hello.ali");
  run_result r = drive(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string binder_line = log().substr(0, log().find('\n'));
  std::string expected = "binder [hello.ali]";
  for (int i = 0; i < 512; i++) expected += " [-Iinc]";
  EXPECT_EQ(binder_line, expected + " [-r]");
}

TEST_F(DriverCliTest, WaitsForItsOwnChildOnly) {
  // A process that leaves a child behind, ended but not reaped, then becomes the driver:
  // a wait for any child finds that one before the binder. (perl, which Debian always has,
  // since a shell reaps its own jobs.)
  std::vector<std::string> argv = {
      "perl", "-e",
      "my $p = fork; exit 0 if !$p; while (1) { open my $f, '<', \"/proc/$p/stat\" or die;"
      " last if <$f> =~ /\\) Z /; } exec @ARGV or die",
      kDriver, "hello.ali"};
  run_options options;
  options.env_set = {"PATH=bin:/usr/bin:/bin"};
  run_result r = run_program(argv, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists("hello"));
}

// A program for the host's compiler: util.o, which greets, and rts/libdrux.a; the binder's
// output puts main around the object list, and the host's cc plays sparc-rtems-gcc.
class HostLinkCliTest : public DriverCliTest {
 protected:
  void SetUp() override {
    DriverCliTest::SetUp();
    mkdir("rts", 0755);
    write_file("util.c", "#include <stdio.h>\nvoid greet(void) { puts(\"Hello from Ada\"); }\n");
    write_file("rts.c", "int drux_rts_status(void) { return 0; }\n");
    write_file("empty.c", "");
    run_options options;
    options.env_set = {"PATH=/usr/bin:/bin"};
    ASSERT_EQ(run_program(sh_command("cc -c util.c && cc -c rts.c && cc -c empty.c && "
                                     "ar rc rts/libdrux.a rts.o"),
                          options)
                  .status,
              0);
    unlink("bin/sparc-rtems-gcc");
    write_file("bin/sparc-rtems-gcc", "#!/bin/sh\nexec cc \"$@\"\n", 0755);
  }
  void list_objects(const std::string &list) {
    write_file("objects",
               "int drux_rts_status(void);\nvoid greet(void);\n"
               "/* BEGIN Object list\n" +
                   list +
                   "   END Object list */\n"
                   "int main(void) { greet(); return drux_rts_status(); }\n");
  }
  // The linked program greets, and the intermediate files are gone.
  void expect_hello_runs() {
    EXPECT_FALSE(file_exists("b_hello.c"));
    EXPECT_FALSE(file_exists("b_hello.o"));
    EXPECT_FALSE(file_exists("b_hello.rsp"));
    run_result r = run_program({dir_ + "/hello"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Hello from Ada\n");
  }
};

TEST_F(HostLinkCliTest, LinksARealProgramWithTheHostCompiler) {
  list_objects(dir_ + "/util.o\n-L" + dir_ + "/rts\n");
  run_result r = drive({"hello.ali"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_hello_runs();
}

// A directory whose name holds every character that a response file gives a meaning.
const std::string kOddDir = "odd dir 'q\"uo\\te *$x\t";

TEST_F(HostLinkCliTest, LinksMoreObjectsThanACommandLineCarries) {
  mkdir(kOddDir.c_str(), 0755);
  ASSERT_EQ(rename("util.o", (kOddDir + "/util.o").c_str()), 0);
  write_file("user.rsp", "-L'" + dir_ + "/rts'\n");
  std::string list = kOddDir + "/util.o\n";
  for (const std::string &path : many_object_links(kOddDir, "empty.o", 12000)) list += path + "\n";
  list_objects(list);
  run_result r = drive({"-v", "hello.ali", "@user.rsp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind("bin/sparc-rtems-gcc")),
            "bin/sparc-rtems-gcc @b_hello.rsp \n");
  expect_hello_runs();
}

const std::string kBegin = "/* BEGIN Object list\n";
const std::string kEnd = "   END Object list */\n";

// An object list of count lines of 100 KiB each: more than one command line carries.
std::string long_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; i++) lines += "-L" + std::string(100 * 1024, 'd') + "\n";
  return lines;
}

TEST_F(DriverCliTest, ALinkTheSystemRefusesGoesThroughAResponseFile) {
  // Each argument reads back as itself: blanks, an empty one, quotes, a backslash, a tab,
  // and a user's own response file, which stays a reference to it.
  write_file("objects", kBegin + long_lines(64) + "a b\n\nq\"'\\$*\tt\n@mine.rsp\n" + kEnd);
  // An earlier run's response file lends the new one nothing: it is made private.
  write_file("b_hello.rsp", "-wrapper\n", 0666);
  run_result r = drive({"-v", "-g", "hello.ali"}, {"STANDIN_SIGNALS_link=" + dir_ + "/ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_mode("b_hello.rsp"), 0600u);
  // The link inherits no signal that the writing of the response file ignored: SIGXFSZ.
  // (Signals that the C library keeps for itself may come ignored from the suite's own
  // caller, which no test can change, and are left out.)
  unsigned long long ignored = std::stoull(read_file("ignored"), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << read_file("ignored");
  unlink("ignored");
  EXPECT_EQ(r.out,
            "bin/sparc-rtems-druxbind hello.ali \nbin/sparc-rtems-gcc -c -g b_hello.c \n"
            "bin/sparc-rtems-gcc @b_hello.rsp \n");
  EXPECT_EQ(log().substr(log().rfind("link")), "link [@b_hello.rsp]\n");
  std::string lines = long_lines(64);
  EXPECT_EQ(read_file("b_hello.rsp"), "-v\n-g\nb_hello.o\n" + lines +
                                          "a\\ b\n\"\"\nq\\\"\\'\\\\$*\\\tt\n@mine.rsp\n"
                                          "-o\nhello\n-ldrux\n");
  // An intermediate file: kept when the link fails, removed after one that succeeds.
  r = drive({"hello.ali"}, {"STANDIN_FAIL_link=1"});
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(file_exists("b_hello.rsp"));
  r = drive({"hello.ali"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The stand-in does not read the response file, so it writes a.out.
  EXPECT_EQ(list_tree(dir_),
            (std::vector<std::string>{"a.out", "bin/", "bin/sparc-rtems-druxbind",
                                      "bin/sparc-rtems-gcc", "hello.ali", "log", "objects"}));
}

TEST_F(DriverCliTest, UnderALargeStackTheKernelsCapDecides) {
  // Under a stack of 1 GiB the kernel still takes no more than 6 MiB: 7 MB go to the
  // response file at once, and the echo shows that command alone.
  stack_limit_kib_ = 1 << 20;
  write_file("objects", kBegin + long_lines(70) + kEnd);
  run_result r = drive({"-v", "hello.ali"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "bin/sparc-rtems-druxbind hello.ali \nbin/sparc-rtems-gcc -c b_hello.c \n"
            "bin/sparc-rtems-gcc @b_hello.rsp \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(log().substr(log().rfind("link")), "link [@b_hello.rsp]\n");
  EXPECT_FALSE(file_exists("b_hello.rsp"));
}

// What the kernel counts of the driver's link under the fixture's environment: every
// string of argv and the environment with its NUL and a pointer of 8 bytes, the program's
// path, and the stand-in's interpreter, "/bin/sh".
uint64_t counted_for_link(const std::vector<std::string> &args,
                          const std::vector<std::string> &env_set) {
  uint64_t total = args[0].size() + 1 + 8;
  for (const std::string &arg : args) total += arg.size() + 1 + 8;
  for (char **variable = environ; *variable; variable++) {
    std::string entry = *variable;
    bool replaced = false;
    for (const std::string &set : env_set)
      replaced = replaced || entry.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
    if (!replaced) total += entry.size() + 1 + 8;
  }
  for (const std::string &set : env_set) total += set.size() + 1 + 8;
  return total;
}

// At the edge of what the kernel takes, the echo shows the one command that runs: the
// link itself at the edge, its response file one byte past it.
TEST_F(DriverCliTest, TheEchoShowsTheCommandThatRunsAtTheEdgeOfTheKernelsLimit) {
  if (getenv("DRUX_TEST_WRAPPER"))
    GTEST_SKIP() << "the wrapper gives the driver an environment of its own";
  const uint64_t limit = (8192u << 10) / 4;  // a quarter of the fixture's stack limit
  const std::vector<std::string> env = {"PATH=bin:/usr/bin:/bin", "STANDIN_LOG=" + dir_ + "/log",
                                        "STANDIN_BINDER_OUTPUT=" + dir_ + "/objects"};
  std::vector<std::string> lines(20, "-L" + std::string(100000, 'd'));
  for (uint64_t past : {0, 1}) {
    SCOPED_TRACE(past ? "one byte past the edge" : "at the edge");
    std::vector<std::string> args = {"bin/sparc-rtems-gcc", "-v", "b_hello.o"};
    args.insert(args.end(), lines.begin(), lines.end());
    args.insert(args.end(), {"-L", "-o", "hello", "-ldrux"});
    args[3 + lines.size()] += std::string(limit + past - counted_for_link(args, env), 'e');
    std::string list;
    for (size_t i = 3; i < args.size() - 3; i++) list += args[i] + "\n";
    write_file("objects", kBegin + list + kEnd);
    run_result r = drive({"-v", "hello.ali"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string steps = "bin/sparc-rtems-druxbind hello.ali \nbin/sparc-rtems-gcc -c b_hello.c \n";
    std::string link = log().substr(log().rfind("link"));
    if (past) {
      EXPECT_EQ(r.out, steps + "bin/sparc-rtems-gcc @b_hello.rsp \n");
      EXPECT_EQ(link, "link [@b_hello.rsp]\n");
    } else {
      std::string echoed;
      for (const std::string &arg : args) echoed += arg + " ";
      EXPECT_TRUE(r.out == steps + echoed + "\n") << "the echo is not the link alone";
      EXPECT_EQ(link.substr(0, 24), "link [-v] [b_hello.o] [-");
    }
  }
}

// Another run's files never reach a run: eight at once on one ALI file, each with its own
// object list and executable, wait for each other and each links its own.
TEST_F(DriverCliTest, ConcurrentRunsInOneDirectoryNeverCross) {
  std::string script;
  for (int i = 0; i < 8; i++) {
    std::string n = std::to_string(i);
    write_file("objects" + n, "/* BEGIN Object list\nrun" + n + ".o\n   END Object list */\n");
    script += "(STANDIN_BINDER_OUTPUT=objects" + n + " STANDIN_LOG=log" + n + " '" + kDriver +
              "' hello.ali -o prog" + n + "; echo $? >status" + n + ") & ";
  }
  run_options options;
  options.env_set = {"PATH=bin:/usr/bin:/bin", "STANDIN_SLEEP=0.05"};
  ASSERT_EQ(run_program(sh_command(script + "wait"), options).status, 0);
  for (int i = 0; i < 8; i++) {
    std::string n = std::to_string(i);
    SCOPED_TRACE("run " + n);
    EXPECT_EQ(read_file("status" + n), "0\n");
    EXPECT_EQ(read_file("prog" + n), "executable\n");
    EXPECT_EQ(read_file("log" + n),
              "binder [hello.ali] [-r]\ncompile [-c] [b_hello.c]\n"
              "link [b_hello.o] [run" +
                  n + ".o] [-o] [prog" + n + "] [-ldrux]\n");
  }
  EXPECT_FALSE(file_exists("b_hello.c"));
  EXPECT_FALSE(file_exists("b_hello.o"));
}

// A stand-in for each tool that, in the step that STANDIN_WAIT names, says it is there and
// waits for a signal; given SIGHUP, SIGINT or SIGTERM it takes a moment, notes it and fails.
// The other steps are the stand-in's own.
const char kWaitingTool[] =
    "#!/bin/sh\n"
    "role=link\n"
    "case \"${0##*/}\" in *druxbind*) role=binder ;; esac\n"
    "for arg in \"$@\"; do [ \"$arg\" = -c ] && role=compile; done\n"
    "[ \"$role\" = \"$STANDIN_WAIT\" ] || exec \"bin/${0##*/}\" \"$@\"\n"
    "for s in HUP INT TERM; do\n"
    "  trap \"kill \\$waiter; sleep 0.3; echo $role $s >got; exit 3\" $s\n"
    "done\n"
    "sleep 60 & waiter=$!\n"
    "echo $role >waiting\n"
    "wait\n";

// SIGHUP, SIGINT and SIGTERM sent to the driver alone reach the step that runs: the driver
// waits until it has ended, then ends by that signal, and nothing runs after it. What the
// earlier steps made stays, as on any failure.
TEST_F(DriverCliTest, SignalsToTheDriverReachTheStepThatRuns) {
  mkdir("wait", 0755);
  write_file("wait/sparc-rtems-druxbind", kWaitingTool, 0755);
  write_file("wait/sparc-rtems-gcc", kWaitingTool, 0755);
  struct {
    const char *step;
    std::string log;  // what ran before it
    std::vector<std::string> kept;
  } steps[] = {
      {"binder", "", {}},
      {"compile", "binder [hello.ali] [-r]\n", {"b_hello.c"}},
      {"link", "binder [hello.ali] [-r]\ncompile [-c] [b_hello.c]\n", {"b_hello.c", "b_hello.o"}},
  };
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    for (const auto &step : steps) {
      std::string name = sigabbrev_np(signal_number);
      SCOPED_TRACE(name + " during the " + step.step);
      run_options options;
      options.env_set = {"PATH=wait:/usr/bin:/bin", "STANDIN_LOG=" + dir_ + "/log",
                         "STANDIN_BINDER_OUTPUT=" + dir_ + "/objects",
                         std::string("STANDIN_WAIT=") + step.step};
      options.signal_on_entry = "waiting";
      options.signal_number = signal_number;
      run_result r = run_program({kDriver, "hello.ali"}, options);
      EXPECT_TRUE(r.signal_sent);
      EXPECT_EQ(r.status, -signal_number);
      EXPECT_EQ(r.err, "");
      // The step had ended, having had the signal, before the driver did.
      EXPECT_EQ(read_file("got"), std::string(step.step) + " " + name + "\n");
      EXPECT_EQ(read_file("log"), step.log);
      for (const char *file : {"b_hello.c", "b_hello.o", "hello"}) {
        bool kept = std::find(step.kept.begin(), step.kept.end(), file) != step.kept.end();
        EXPECT_EQ(file_exists(file), kept) << file;
      }
      for (const char *file : {"got", "waiting", "log", "b_hello.c", "b_hello.o"}) unlink(file);
    }
  }
}

// A signal that ends the driver while it writes the response file leaves nothing of it,
// SIGKILL and a fault's signal sent from outside included: the file has no name until it is
// whole, and an earlier run's went first. Each long line rests once written (a preloaded
// library), so that no machine, however loaded, lets the link begin first.
TEST_F(DriverCliTest, ASignalWhileTheResponseFileIsWrittenLeavesNothingOfIt) {
  if (!preloads_work()) GTEST_SKIP() << kNoPreloads;
  write_file("objects", kBegin + long_lines(64) + kEnd);
  // SIGABRT leaves no core file behind (and, unlike SIGSEGV, no sanitizer takes it).
  struct rlimit core;
  getrlimit(RLIMIT_CORE, &core);
  struct rlimit no_core = {0, core.rlim_max};
  setrlimit(RLIMIT_CORE, &no_core);
  for (int signal_number : {SIGKILL, SIGABRT, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(signal_number));
    write_file("b_hello.rsp", "-old\n");
    run_options options;
    options.stack_limit_kib = 8192;
    options.env_set = {"PATH=bin:/usr/bin:/bin", "STANDIN_BINDER_OUTPUT=" + dir_ + "/objects",
                       std::string("LD_PRELOAD=") + SLOW_COPY_PATH};
    options.signal_on_unnamed = ".";
    options.signal_number = signal_number;
    run_result r = run_program({kDriver, "hello.ali"}, options);
    EXPECT_TRUE(r.signal_sent);
    EXPECT_EQ(r.status, -signal_number);
    EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{
                                   "b_hello.c", "b_hello.o", "bin/", "bin/sparc-rtems-druxbind",
                                   "bin/sparc-rtems-gcc", "hello.ali", "objects"}));
  }
  setrlimit(RLIMIT_CORE, &core);
}

}  // namespace
