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
  std::vector<std::string> env;  // further variables for the stand-ins
  std::string path;              // PATH, before the system's own folders
  std::string err;               // what the user sees
  int status;
  std::vector<std::string> changed;  // the names that may be created or changed
  // Optional fields, set by name through with().
  const char *setup = "";        // shell commands run in the fresh directory first
  std::string out = "";          // what the driver and the stand-ins print
  std::string stdout_path = "";  // standard output to this file of the directory
  bool stdout_closed = false;    // standard output closed
  bool path_unset = false;       // no PATH at all
  std::string size_limit = "";   // ulimit -f of the driver and its children, in 512 bytes
  int long_lines = 0;            // lines of 100 KiB put into the object list at the run
  bool sigchld_ignored = false;  // the driver starts with SIGCHLD ignored
};

void PrintTo(const fault_row &row, std::ostream *out) {
  *out << row.what;
}

fault_row (*const with)(fault_row, void (*)(fault_row &)) = with_fields<fault_row>;

const std::string kList = "/* BEGIN Object list\nx.o\n   END Object list */\n";

std::string many_entries(int count, const std::string &last) {
  std::string path;
  for (int i = 0; i < count; i++) path += "/nonexistent/entry" + std::to_string(i) + ":";
  return path + last;
}

// A binder output that the driver reads after -linkonly: it is made by setup, and the
// stand-in compile leaves b_hello.o.
fault_row linkonly_output(const std::string &what, const char *setup, const std::string &err,
                          const std::vector<std::string> &changed = {"b_hello.o"}) {
  fault_row row = {what, kList, {"-linkonly", "hello.ali"}, {}, "bin", err, 1, changed};
  row.setup = setup;
  return row;
}

std::vector<fault_row> binder_output_rows() {
  const std::string cannot_open = "Failed to open binder output\n";
  const std::string cannot_read = "Error reading binder output\n";
  const std::vector<std::string> both = {"b_hello.c", "b_hello.o"};
  return {
      // What is not a regular file is refused before the compile could block on it.
      linkonly_output("a FIFO in the place of the binder output", "mkfifo b_hello.c", cannot_open,
                      {}),
      linkonly_output("a directory in the place of the binder output", "mkdir b_hello.c",
                      cannot_open, {}),
      linkonly_output("an endless device in the place of the binder output",
                      "mknod b_hello.c c 1 5", cannot_open, {}),
      linkonly_output("a link to an endless device in the place of the binder output",
                      "ln -s /dev/zero b_hello.c", cannot_open, {}),
      linkonly_output("no binder output at all", "", cannot_open, {}),
      with({"a binder that leaves a FIFO as its output",
            kList,
            {"-druxbind", "fifobinder", "hello.ali"},
            {},
            "bin",
            cannot_open,
            1,
            {"b_hello.c"}},
           [](fault_row &r) {
             r.setup =
                 "printf '#!/bin/sh\\nmkfifo b_hello.c\\n' >fifobinder && chmod 755 fifobinder";
           }),
      linkonly_output("a binder output left without an object list", "echo 'int x;' >b_hello.c",
                      cannot_read),
      linkonly_output("an empty binder output behind a link",
                      ": >empty.c && ln -s empty.c b_hello.c", cannot_read),
      {"a binder that writes no output",
       kList,
       {"-druxbind", "/bin/true", "hello.ali"},
       {},
       "bin",
       cannot_open,
       1,
       {}},
      {"an empty binder output", "", {"hello.ali"}, {}, "bin", cannot_read, 1, both},
      {"a binder output with no begin marker",
       "x.o\n   END Object\n",
       {"hello.ali"},
       {},
       "bin",
       cannot_read,
       1,
       both},
      {"a binder output with no end marker",
       "/* BEGIN Object list\nx.o\n",
       {"hello.ali"},
       {},
       "bin",
       cannot_read,
       1,
       both},
      {"a binder output that ends in its begin marker",
       "/* BEGIN Object",
       {"hello.ali"},
       {},
       "bin",
       cannot_read,
       1,
       both},
      {"a binder output with a NUL byte",
       std::string("/* BEGIN Object\nx\0.o\n   END Object\n", 35),
       {"hello.ali"},
       {},
       "bin",
       "Binder output holds a NUL byte in its object list\n",
       1,
       both},
      // The link's arguments pass what the system takes, so they go to b_hello.rsp.
      with({"a response file that cannot be written whole",
            kList,
            {"hello.ali", "-L" + std::string(1000, 'e')},
            {},
            "bin",
            "Could not write b_hello.rsp: File too large\n",
            4,
            both},
           [](fault_row &r) {
             r.long_lines = 64;
             // b_hello.c fits under the limit; the response file, 1 KiB longer, does not.
             r.size_limit = "12801";
           }),
      with({"a directory in the place of the response file",
            kList,
            {"hello.ali"},
            {},
            "bin",
            "Could not write b_hello.rsp: not a regular file\n",
            4,
            both},
           [](fault_row &r) {
             r.long_lines = 64;
             r.setup = "mkdir b_hello.rsp";
           }),
  };
}

std::vector<fault_row> step_rows() {
  return {
      {"a binder that fails", kList, {"hello.ali"}, {"STANDIN_FAIL_binder=3"}, "bin", "", 4, {}},
      {"a binder killed by a signal",
       kList,
       {"hello.ali"},
       {"STANDIN_KILL_binder=KILL"},
       "bin",
       "bin/sparc-rtems-druxbind killed by signal 9 (Killed)\n",
       4,
       {}},
      {"a compile that fails",
       kList,
       {"hello.ali"},
       {"STANDIN_FAIL_compile=1"},
       "bin",
       "",
       4,
       {"b_hello.c"}},
      {"a compiler driver killed by a signal",
       kList,
       {"hello.ali"},
       {"STANDIN_KILL_compile=SEGV"},
       "bin",
       "bin/sparc-rtems-gcc killed by signal 11 (Segmentation fault)\n",
       4,
       {"b_hello.c"}},
      {"a link that fails",
       kList,
       {"hello.ali"},
       {"STANDIN_FAIL_link=255"},
       "bin",
       "",
       4,
       {"b_hello.c", "b_hello.o"}},
      {"a linker killed by a signal",
       kList,
       {"hello.ali"},
       {"STANDIN_KILL_link=TERM"},
       "bin",
       "bin/sparc-rtems-gcc killed by signal 15 (Terminated)\n",
       4,
       {"b_hello.c", "b_hello.o"}},
      with({"a linker without execute permission",
            kList,
            {"-v", "-druxlink", "noexec", "hello.ali"},
            {},
            "bin",
            "Could not run ./noexec: Permission denied\n",
            4,
            {"b_hello.c"}},
           [](fault_row &r) {
             r.setup = "printf '#!/bin/sh\\n' >noexec && chmod 644 noexec";
             r.out = "bin/sparc-rtems-druxbind hello.ali \n./noexec -c b_hello.c \n";
           }),
      with({"a linker in a format this host cannot run",
            kList,
            {"-v", "-druxlink", "badformat", "hello.ali"},
            {},
            "bin",
            "Could not run ./badformat: Exec format error\n",
            4,
            {"b_hello.c"}},
           [](fault_row &r) {
             r.setup = "printf '\\177ELF garbage' >badformat && chmod 755 badformat";
             r.out = "bin/sparc-rtems-druxbind hello.ali \n./badformat -c b_hello.c \n";
           }),
  };
}

std::vector<fault_row> output_and_path_rows() {
  return {
      with({"the echo to a full device",
            kList,
            {"-v", "hello.ali"},
            {},
            "bin",
            "error writing standard output\n",
            1,
            {"hello"}},
           [](fault_row &r) {
             r.setup = "mknod full c 1 7";
             r.stdout_path = "full";
           }),
      with({"the echo to a closed standard output",
            kList,
            {"-v", "hello.ali"},
            {},
            "bin",
            "error writing standard output\n",
            1,
            {"hello"}},
           [](fault_row &r) { r.stdout_closed = true; }),
      with({"the usage to a full device",
            kList,
            {},
            {},
            "bin",
            "error writing standard output\n",
            1,
            {}},
           [](fault_row &r) {
             r.setup = "mknod full c 1 7";
             r.stdout_path = "full";
           }),
      with({"PATH unset",
            kList,
            {"hello.ali"},
            {},
            "",
            "Couldn't locate sparc-rtems-druxbind\n",
            1,
            {}},
           [](fault_row &r) { r.path_unset = true; }),
      with({"PATH unset, with -linkonly",
            kList,
            {"-linkonly", "hello.ali"},
            {},
            "",
            "Couldn't locate sparc-rtems-gcc\n",
            1,
            {}},
           [](fault_row &r) { r.path_unset = true; }),
      with({"SIGCHLD ignored by the caller", kList, {"hello.ali"}, {}, "bin", "", 0, {"hello"}},
           [](fault_row &r) { r.sigchld_ignored = true; }),
      {"PATH of an empty folder and empty entries",
       kList,
       {"hello.ali"},
       {},
       "emptybin::",
       "Couldn't locate sparc-rtems-druxbind\n",
       1,
       {}},
      {"PATH of an empty folder, with -linkonly",
       kList,
       {"-linkonly", "x.o"},
       {},
       "emptybin",
       "Couldn't locate sparc-rtems-gcc\n",
       1,
       {}},
      {"PATH of 5000 entries, the tools in the last",
       kList,
       {"hello.ali"},
       {},
       many_entries(5000, "bin"),
       "",
       0,
       {"hello"}},
      {"PATH of 5000 entries, no tool in any",
       kList,
       {"hello.ali"},
       {},
       many_entries(5000, "/nonexistent"),
       "Couldn't locate sparc-rtems-druxbind\n",
       1,
       {}},
  };
}

class DriverFaultTest : public TempDirTest, public testing::WithParamInterface<fault_row> {
 protected:
  // Why a row cannot run on this machine, or "" when it can.
  std::string unsupported(const fault_row &row) {
    std::string why = device_node_unsupported(row.setup);
    if (!why.empty()) return why;
    if (getenv("DRUX_TEST_WRAPPER") && row.stdout_closed)
      return "the wrapper's own log file takes the closed descriptor";
    return "";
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
  run_options options;
  options.env_set = row.env;
  options.env_set.push_back("STANDIN_BINDER_OUTPUT=" + outside);
  if (row.path_unset) {
    options.env_unset = {"PATH"};
  } else {
    options.env_set.push_back("PATH=" + row.path + ":/usr/bin:/bin");
  }
  options.stdout_path = row.stdout_path;
  options.stdout_closed = row.stdout_closed;
  options.sigchld_ignored = row.sigchld_ignored;
  options.file_size_limit = row.size_limit;
  // Command lines are bounded by the stack: the same bound wherever the suite runs.
  options.stack_limit_kib = 8192;
  options.timeout_seconds = 20;  // a FIFO that blocks the run must not hang the suite
  std::vector<std::string> argv = {kDriver};
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  run_result r = run_program(argv, options);
  unlink(outside.c_str());
  EXPECT_EQ(r.err, row.err);
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(r.out, row.out);
  EXPECT_EQ(changed_names(before, snapshot_tree(dir_)), row.changed);
}

INSTANTIATE_TEST_SUITE_P(Rows, DriverFaultTest,
                         testing::ValuesIn(all_rows<fault_row>({binder_output_rows, step_rows,
                                                                output_and_path_rows})),
                         row_name());

}  // namespace
