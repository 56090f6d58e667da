// Faults that a user's machine can give druxbindlink, one named row each: what the user
// sees, the status, and that nothing but the listed names was created or changed.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

const std::string kDriver = DRUXBINDLINK_PATH;

struct fault_row {
  std::string what;           // the input or the fault; the row's name
  std::string binder_output;  // what the stand-in binder writes as b_hello.c
  std::vector<std::string> args;
  std::string path;  // PATH, before the system's own folders; unset when run.env_unset says
  std::string err;   // what the user sees
  int status;
  std::vector<std::string> changed;  // the names that may be created or changed
  run_options run;                   // further variables for the stand-ins, the outputs
  // Optional fields, set by name through with().
  const char *setup = "";  // shell commands run in the fresh directory first
  std::string out = "";    // what the driver and the stand-ins print
  int long_lines = 0;      // lines of 100 KiB put into the object list at the run
};

DRUX_PRINT_ROW_AS_ITS_WHAT(fault_row)

const std::string kList = "/* BEGIN Object list\nx.o\n   END Object list */\n";
const std::string kCannotOpen = "Failed to open binder output\n";
const std::string kCannotRead = "Error reading binder output\n";
const std::vector<std::string> kBoth = {"b_hello.c", "b_hello.o"};

fault_row row(const std::string &what, const std::string &binder_output,
              const std::vector<std::string> &args, const std::string &path, const std::string &err,
              int status, const std::vector<std::string> &changed) {
  return {what, binder_output, args, path, err, status, changed, {}};
}

// A binder output that the driver reads after -linkonly: it is made by setup, and the
// stand-in compile leaves b_hello.o.
fault_row linkonly_output(const std::string &what, const char *setup, const std::string &err,
                          const std::vector<std::string> &changed = {"b_hello.o"}) {
  fault_row r = row(what, kList, {"-linkonly", "hello.ali"}, "bin", err, 1, changed);
  r.setup = setup;
  return r;
}

// A binder that succeeds and writes text as b_hello.c, which the driver refuses.
fault_row bad_binder_output(const std::string &what, const std::string &text,
                            const std::string &err = kCannotRead) {
  return row(what, text, {"hello.ali"}, "bin", err, 1, kBoth);
}

// A step whose stand-in env makes fail; only the files made before it may stay.
fault_row step_fault(const std::string &what, const std::string &env, const std::string &err,
                     const std::vector<std::string> &changed) {
  fault_row r = row(what, kList, {"hello.ali"}, "bin", err, 4, changed);
  r.run.env_set = {env};
  return r;
}

// A run with PATH as given (or unset): the tools are looked for along it.
fault_row path_fault(const std::string &what, const std::vector<std::string> &args,
                     const std::string &path, const std::string &err, int status,
                     const std::vector<std::string> &changed) {
  return row(what, kList, args, path, err, status, changed);
}

fault_row without_path(fault_row r) {
  r.run.env_unset = {"PATH"};
  return r;
}

std::string many_entries(int count, const std::string &last) {
  std::string path;
  for (int i = 0; i < count; i++) path += "/nonexistent/entry" + std::to_string(i) + ":";
  return path + last;
}

std::vector<fault_row> binder_output_rows() {
  return {
      // What is not a regular file is refused before the compile could block on it.
      linkonly_output("a FIFO in the place of the binder output", "mkfifo b_hello.c", kCannotOpen,
                      {}),
      linkonly_output("a directory in the place of the binder output", "mkdir b_hello.c",
                      kCannotOpen, {}),
      linkonly_output("an endless device in the place of the binder output",
                      "mknod b_hello.c c 1 5", kCannotOpen, {}),
      linkonly_output("a link to an endless device in the place of the binder output",
                      "ln -s /dev/zero b_hello.c", "Intermediate file 'b_hello.c' is a link\n", {}),
      linkonly_output("no binder output at all", "", kCannotOpen, {}),
      with(row("a binder that leaves a FIFO as its output", kList,
               {"-druxbind", "fifobinder", "hello.ali"}, "bin", kCannotOpen, 1, {"b_hello.c"}),
           [](fault_row &r) {
             r.setup =
                 "printf '#!/bin/sh\\nmkfifo b_hello.c\\n' >fifobinder && chmod 755 fifobinder";
           }),
      linkonly_output("a binder output left without an object list", "echo 'int x;' >b_hello.c",
                      kCannotRead),
      linkonly_output("a binder output behind a link",
                      "echo '/* BEGIN Object' >o.c && ln -s o.c b_hello.c",
                      "Intermediate file 'b_hello.c' is a link\n", {}),
      row("a binder that writes no output", kList, {"-druxbind", "/bin/true", "hello.ali"}, "bin",
          kCannotOpen, 1, {}),
      bad_binder_output("an empty binder output", ""),
      bad_binder_output("a binder output with no begin marker", "x.o\n   END Object\n"),
      bad_binder_output("a binder output with no end marker", "/* BEGIN Object list\nx.o\n"),
      bad_binder_output("a binder output that ends in its begin marker", "/* BEGIN Object"),
      bad_binder_output("a binder output with a NUL byte",
                        std::string("/* BEGIN Object\nx\0.o\n   END Object\n", 35),
                        "Binder output holds a NUL byte in its object list\n"),
      // The link's arguments pass what the system takes, so they go to b_hello.rsp.
      with(row("a response file that cannot be written whole", kList,
               {"hello.ali", "-L" + std::string(1000, 'e')}, "bin",
               "Could not write b_hello.rsp: File too large\n", 4, kBoth),
           [](fault_row &r) {
             r.long_lines = 64;
             // b_hello.c fits under the limit; the response file, 1 KiB longer, does not.
             r.run.file_size_limit = "12801";
           }),
      with(row("a directory in the place of the response file", kList, {"hello.ali"}, "bin",
               "Could not write b_hello.rsp: not a regular file\n", 4, kBoth),
           [](fault_row &r) {
             r.long_lines = 64;
             r.setup = "mkdir b_hello.rsp";
           }),
      // Refused before anything runs: the file that the link leads to keeps its bytes, and
      // the link stays as it was.
      with(row("a link in the place of the response file", kList, {"hello.ali"}, "bin",
               "Intermediate file 'b_hello.rsp' is a link\n", 1, {}),
           [](fault_row &r) {
             r.long_lines = 64;
             r.setup = "echo precious >victim && ln -s victim b_hello.rsp";
           }),
      with(row("a link in the place of the binder object", kList, {"hello.ali"}, "bin",
               "Intermediate file 'b_hello.o' is a link\n", 1, {}),
           [](fault_row &r) { r.setup = "echo precious >victim && ln -s victim b_hello.o"; }),
      // A second name could be another user's file, which the binder would write into.
      with(row("a second name of another file in the place of the binder output", kList,
               {"hello.ali"}, "bin", "Intermediate file 'b_hello.c' is a link\n", 1, {}),
           [](fault_row &r) { r.setup = "echo precious >victim && ln victim b_hello.c"; }),
      // Found when the response file is written: the compile made the directory.
      with(row("a directory that takes the response file's name during the run", kList,
               {"-druxlink", "mkrsp", "hello.ali"}, "bin",
               "Could not write b_hello.rsp: not a regular file\n", 4,
               {"b_hello.c", "b_hello.o", "b_hello.rsp/"}),
           [](fault_row &r) {
             r.long_lines = 64;
             r.setup =
                 "printf '#!/bin/sh\\nmkdir b_hello.rsp\\nexec bin/sparc-rtems-gcc \"$@\"\\n' "
                 ">mkrsp && chmod 755 mkrsp";
           }),
  };
}

// An executable's name that the run would overwrite or remove, refused before anything
// runs.
fault_row output_name(const std::string &what, const std::string &name, const std::string &err,
                      const char *setup = "") {
  fault_row r = row(what, kList, {"hello.ali", "-o", name}, "bin",
                    "Output file '" + name + "' " + err + "\n", 1, {});
  r.setup = setup;
  return r;
}

std::vector<fault_row> output_name_rows() {
  const std::string removed = "would be removed as an intermediate file";
  return {
      output_name("-o naming the binder output", "b_hello.c", removed),
      output_name("-o naming the binder object", "b_hello.o", removed),
      output_name("-o naming the response file", "b_hello.rsp", removed),
      output_name("-o naming the binder output by another spelling", "./b_hello.c", removed),
      output_name("-o naming an old binder object through a link", "obj", removed,
                  "echo old >b_hello.o && ln -s b_hello.o obj"),
      output_name("-o naming the binder object through links of one character", "y", removed,
                  "ln -s b_hello.o z && ln -s z y"),
      output_name("-o naming the ALI file through a link", "ali", "would overwrite the ALI file",
                  "ln -s hello.ali ali"),
      // Judged by where the links end, which the link would write through.
      output_name("-o naming the binder output through two dangling links", "prog", removed,
                  "ln -s b_hello.c p1 && ln -s p1 prog"),
  };
}

std::vector<fault_row> step_rows() {
  return {
      with(row("an ALI file whose name leaves no unit name", kList, {"src/.ali"}, "bin",
               "No unit name in ALI file name 'src/.ali'\n", 1, {}),
           [](fault_row &r) { r.setup = "mkdir src && echo V >src/.ali"; }),
      step_fault("a binder that fails", "STANDIN_FAIL_binder=3", "", {}),
      step_fault("a binder killed by a signal", "STANDIN_KILL_binder=KILL",
                 "bin/sparc-rtems-druxbind killed by signal 9 (Killed)\n", {}),
      step_fault("a compile that fails", "STANDIN_FAIL_compile=1", "", {"b_hello.c"}),
      step_fault("a compiler driver killed by a signal", "STANDIN_KILL_compile=SEGV",
                 "bin/sparc-rtems-gcc killed by signal 11 (Segmentation fault)\n", {"b_hello.c"}),
      step_fault("a link that fails", "STANDIN_FAIL_link=255", "", kBoth),
      step_fault("a linker killed by a signal", "STANDIN_KILL_link=TERM",
                 "bin/sparc-rtems-gcc killed by signal 15 (Terminated)\n", kBoth),
      with(row("a linker without execute permission", kList,
               {"-v", "-druxlink", "noexec", "hello.ali"}, "bin",
               "Could not run ./noexec: Permission denied\n", 4, {"b_hello.c"}),
           [](fault_row &r) {
             r.setup = "printf '#!/bin/sh\\n' >noexec && chmod 644 noexec";
             r.out = "bin/sparc-rtems-druxbind hello.ali \n./noexec -c b_hello.c \n";
           }),
      with(row("a linker in a format this host cannot run", kList,
               {"-v", "-druxlink", "badformat", "hello.ali"}, "bin",
               "Could not run ./badformat: Exec format error\n", 4, {"b_hello.c"}),
           [](fault_row &r) {
             r.setup = "printf '\\177ELF garbage' >badformat && chmod 755 badformat";
             r.out = "bin/sparc-rtems-druxbind hello.ali \n./badformat -c b_hello.c \n";
           }),
  };
}

std::vector<fault_row> output_and_path_rows() {
  const std::string lost = "error writing standard output\n";
  return {
      with(row("the echo to a full device", kList, {"-v", "hello.ali"}, "bin", lost, 1, {"hello"}),
           [](fault_row &r) { r.run.stdout_path = "/dev/full"; }),
      with(row("the echo to a closed standard output", kList, {"-v", "hello.ali"}, "bin", lost, 1,
               {"hello"}),
           [](fault_row &r) { r.run.stdout_closed = true; }),
      with(row("the usage to a full device", kList, {}, "bin", lost, 1, {}),
           [](fault_row &r) { r.run.stdout_path = "/dev/full"; }),
      with(row("SIGCHLD ignored by the caller", kList, {"hello.ali"}, "bin", "", 0, {"hello"}),
           [](fault_row &r) { r.run.sigchld_ignored = true; }),
      without_path(path_fault("PATH unset", {"hello.ali"}, "",
                              "Couldn't locate sparc-rtems-druxbind\n", 1, {})),
      without_path(path_fault("PATH unset, with -linkonly", {"-linkonly", "hello.ali"}, "",
                              "Couldn't locate sparc-rtems-gcc\n", 1, {})),
      path_fault("PATH of an empty folder and empty entries", {"hello.ali"},
                 "emptybin::", "Couldn't locate sparc-rtems-druxbind\n", 1, {}),
      path_fault("PATH of an empty folder, with -linkonly", {"-linkonly", "x.o"}, "emptybin",
                 "Couldn't locate sparc-rtems-gcc\n", 1, {}),
      path_fault("PATH of 5000 entries, the tools in the last", {"hello.ali"},
                 many_entries(5000, "bin"), "", 0, {"hello"}),
      path_fault("PATH of 5000 entries, no tool in any", {"hello.ali"},
                 many_entries(5000, "/nonexistent"), "Couldn't locate sparc-rtems-druxbind\n", 1,
                 {}),
  };
}

class DriverFaultTest : public TempDirTest, public testing::WithParamInterface<fault_row> {
 protected:
  // Why a row cannot run on this machine, or "" when it can.
  std::string unsupported(const fault_row &row) {
    std::string why = device_node_unsupported(row.setup);
    if (!why.empty()) return why;
    if (getenv("DRUX_TEST_WRAPPER") && row.run.stdout_closed)
      return "the wrapper's own log file takes the closed descriptor";
    return "";
  }

  // The row's own run, with the stand-ins' binder output and PATH.
  run_options options(const fault_row &row, const std::string &binder_output) {
    run_options options = row.run;
    options.env_set.push_back("STANDIN_BINDER_OUTPUT=" + binder_output);
    if (options.env_unset.empty()) options.env_set.push_back("PATH=" + row.path + ":/usr/bin:/bin");
    // Command lines are bounded by the stack: the same bound wherever the suite runs.
    options.stack_limit_kib = 8192;
    options.timeout_seconds = 20;  // a FIFO that blocks the run must not hang the suite
    return options;
  }
};

TEST_P(DriverFaultTest, IsReportedAndTouchesNothingElse) {
  const fault_row &row = GetParam();
  std::string why = unsupported(row);
  if (!why.empty()) GTEST_SKIP() << why;
  make_standin_tools("bin");
  mkdir("emptybin", 0755);
  write_file("hello.ali", "V\n");
  ASSERT_TRUE(shell(row.setup));
  // The stand-ins' own files live outside the directory that is watched.
  std::string outside = dir_ + ".objects";
  std::string binder_output = row.binder_output;
  for (int i = 0; i < row.long_lines; i++)
    binder_output.insert(binder_output.find('\n') + 1, "-L" + std::string(100 * 1024, 'd') + "\n");
  write_file(outside, binder_output);
  auto before = snapshot_tree(dir_);
  std::vector<std::string> argv = {kDriver};
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  run_result r = run_program(argv, options(row, outside));
  unlink(outside.c_str());
  EXPECT_EQ(r.err, row.err);
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(r.out, row.out);
  EXPECT_EQ(changed_names(before, snapshot_tree(dir_)), row.changed);
}

INSTANTIATE_TEST_SUITE_P(Rows, DriverFaultTest,
                         testing::ValuesIn(all_rows<fault_row>({binder_output_rows, step_rows,
                                                                output_and_path_rows,
                                                                output_name_rows})),
                         row_name());

// A stand-in for each tool that first, as the user nobody, makes the file that
// STANDIN_NOBODY_<step> names, writable by all, as another user at work in a shared
// directory could; then it is the stand-in itself.
const char kNobodyFirstTool[] =
    "#!/bin/sh\n"
    "role=link\n"
    "case \"${0##*/}\" in *druxbind*) role=binder ;; esac\n"
    "for arg in \"$@\"; do [ \"$arg\" = -c ] && role=compile; done\n"
    "eval \"made=\\${STANDIN_NOBODY_$role}\"\n"
    "[ -z \"$made\" ] || /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \\\n"
    "  /bin/sh -c \"umask 0 && echo -wrapper >$made\" || exit 9\n"
    "exec \"bin/${0##*/}\" \"$@\"\n";

class SharedDirFaultTest : public TempDirTest {};

// In a sticky directory that every user may write, as /tmp is, a file of the run's names
// that another user owns, left before the run or made while it runs, lends the run
// nothing: the run stops before the step that would read it, and the file stays that
// user's.
TEST_F(SharedDirFaultTest, AnotherUsersFileAmongTheRunsNamesIsRefused) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  if (run_program(as_nobody({"/bin/sh", "-c", "echo >probe"})).status != 0)
    GTEST_SKIP() << "the user nobody cannot reach the test's directory";
  unlink("probe");
  make_standin_tools("bin");
  mkdir("nobody", 0755);
  write_file("nobody/sparc-rtems-druxbind", kNobodyFirstTool, 0755);
  write_file("nobody/sparc-rtems-gcc", kNobodyFirstTool, 0755);
  write_file("hello.ali", "V\n");
  std::string lines;
  for (int i = 0; i < 64; i++) lines += "-L" + std::string(100 * 1024, 'd') + "\n";
  write_file(dir_ + ".objects", "/* BEGIN Object list\n" + lines + "   END Object list */\n");
  const std::string bound = "binder [hello.ali] [-r]\n";
  const std::string compiled = bound + "compile [-c] [b_hello.c]\n";
  struct {
    std::string file;
    const char *made_in;  // the step before which it is made; "" for before the run
    std::string log;      // the steps that ran
  } cases[] = {
      {"b_hello.rsp", "", ""},
      {"b_hello.c", "", ""},
      {"b_hello.o", "", ""},
      {"b_hello.c", "binder", bound},
      {"b_hello.o", "compile", compiled},
      {"b_hello.rsp", "compile", compiled},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file + " made " +
                 (*c.made_in ? std::string("before the ") + c.made_in : "first"));
    if (std::string(c.made_in) == "binder" &&
        read_file("/proc/sys/fs/protected_regular") != "0\n") {
      // The kernel itself then keeps the binder from writing into it.
      continue;
    }
    if (!*c.made_in) {
      write_file(c.file, "-wrapper\n", 0666);
      ASSERT_EQ(chown(c.file.c_str(), 65534, 65534), 0);
    }
    run_options options;
    options.stack_limit_kib = 8192;
    options.env_set = {
        "PATH=nobody:/usr/bin:/bin", "STANDIN_LOG=" + dir_ + ".log",
        "STANDIN_BINDER_OUTPUT=" + dir_ + ".objects",
        std::string("STANDIN_NOBODY_") + (*c.made_in ? c.made_in : "none") + "=" + c.file};
    run_result r = run_program({kDriver, "hello.ali"}, options);
    EXPECT_EQ(r.err, "Intermediate file '" + c.file + "' is owned by another user\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir_ + ".log"), c.log);
    EXPECT_FALSE(file_exists("hello"));
    struct stat st;
    ASSERT_EQ(lstat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    if (c.file == "b_hello.rsp") {
      EXPECT_EQ(read_file(c.file), "-wrapper\n");
    }
    for (const char *file : {"b_hello.c", "b_hello.o", "b_hello.rsp"}) unlink(file);
    unlink((dir_ + ".log").c_str());
  }
  unlink((dir_ + ".objects").c_str());
}

}  // namespace
