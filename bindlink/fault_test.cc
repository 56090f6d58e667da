// Faults that a user's machine can give druxbindlink: what the user sees, the status,
// and that nothing but the listed names was created or changed.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

const std::string kDriver = DRUXBINDLINK_PATH;

struct fault_row {
  const char *what;           // the input or the fault
  std::string binder_output;  // what the stand-in binder writes as b_hello.c
  std::vector<std::string> args;
  std::vector<std::string> env;  // further variables for the stand-ins
  std::string path;              // PATH, or "(unset)"
  std::string err;               // what the user sees
  int status;
  std::vector<std::string> changed;  // the names that may be created or changed
  // Optional fields, set by name through with().
  const char *setup = "";        // shell commands run in the fresh directory first
  std::string out = "";          // what the driver and the stand-ins print
  std::string stdout_path = "";  // standard output to this file of the directory
  bool stdout_closed = false;    // standard output closed
};

// A row with its optional fields set by edit.
fault_row with(fault_row row, void (*edit)(fault_row &)) {
  edit(row);
  return row;
}

const std::string kList = "/* BEGIN Object list\nx.o\n   END Object list */\n";
const std::string kBoth[] = {"b_hello.c", "b_hello.o"};

std::string many_entries(int count, const std::string &last) {
  std::string path;
  for (int i = 0; i < count; i++) path += "/nonexistent/entry" + std::to_string(i) + ":";
  return path + last;
}

std::vector<fault_row> rows() {
  return {
      with({"a FIFO in the place of the binder output",
            kList,
            {"-linkonly", "hello.ali"},
            {},
            "bin",
            "Failed to open binder output\n",
            1,
            {"b_hello.o"}},
           [](fault_row &r) { r.setup = "mkfifo b_hello.c"; }),
      with({"a directory in the place of the binder output",
            kList,
            {"-linkonly", "hello.ali"},
            {},
            "bin",
            "Failed to open binder output\n",
            1,
            {"b_hello.o"}},
           [](fault_row &r) { r.setup = "mkdir b_hello.c"; }),
      with({"an endless device in the place of the binder output",
            kList,
            {"-linkonly", "hello.ali"},
            {},
            "bin",
            "Failed to open binder output\n",
            1,
            {"b_hello.o"}},
           [](fault_row &r) { r.setup = "mknod b_hello.c c 1 5"; }),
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
      {"a binder that writes no output",
       kList,
       {"-druxbind", "/bin/true", "hello.ali"},
       {},
       "bin",
       "standin: b_hello.c: no such file\n",
       4,
       {}},
      {"an empty binder output",
       "",
       {"hello.ali"},
       {},
       "bin",
       "Error reading binder output\n",
       1,
       {"b_hello.c", "b_hello.o"}},
      {"a binder output with no end marker",
       "/* BEGIN Object list\nx.o\n",
       {"hello.ali"},
       {},
       "bin",
       "Error reading binder output\n",
       1,
       {"b_hello.c", "b_hello.o"}},
      {"a binder output with a NUL byte",
       std::string("/* BEGIN Object\nx\0.o\n   END Object\n", 35),
       {"hello.ali"},
       {},
       "bin",
       "Binder output holds a NUL byte in its object list\n",
       1,
       {"b_hello.c", "b_hello.o"}},
      {"a binder killed by a signal",
       kList,
       {"hello.ali"},
       {"STANDIN_KILL_binder=KILL"},
       "bin",
       "",
       4,
       {}},
      {"a compiler driver killed by a signal",
       kList,
       {"hello.ali"},
       {"STANDIN_KILL_compile=SEGV"},
       "bin",
       "",
       4,
       {"b_hello.c"}},
      {"a linker killed by a signal",
       kList,
       {"hello.ali"},
       {"STANDIN_KILL_link=TERM"},
       "bin",
       "",
       4,
       {"b_hello.c", "b_hello.o"}},
      {"PATH unset",
       kList,
       {"hello.ali"},
       {},
       "(unset)",
       "Couldn't locate sparc-rtems-druxbind\n",
       1,
       {}},
      {"PATH unset, with -linkonly",
       kList,
       {"-linkonly", "hello.ali"},
       {},
       "(unset)",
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

class DriverFaultTest : public TempDirTest {};

// Why a row cannot run on this machine, or "" when it can.
std::string unsupported(const fault_row &row) {
  if (std::string(row.setup).find("mknod") != std::string::npos && geteuid() != 0)
    return "making a device node needs root";
  if (row.stdout_closed && getenv("DRUX_TEST_WRAPPER"))
    return "the wrapper's own log file takes the closed descriptor";
  return "";
}

TEST_F(DriverFaultTest, EachFaultIsReportedAndTouchesNothingElse) {
  for (const fault_row &row : rows()) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    mkdir("bin", 0755);
    link_standin("bin/sparc-rtems-druxbind");
    link_standin("bin/sparc-rtems-gcc");
    write_file("hello.ali", "V\n");
    std::string why = unsupported(row);
    if (!why.empty()) {
      std::cout << "[ SKIPPED  ] row '" << row.what << "': " << why << "\n";
      continue;
    }
    ASSERT_TRUE(shell(row.setup));
    // The stand-ins' own files live outside the directory that is watched.
    std::string outside = dir_ + ".objects";
    write_file(outside, row.binder_output);
    auto before = snapshot_tree(dir_);
    run_options options;
    options.env_set = row.env;
    options.env_set.push_back("STANDIN_BINDER_OUTPUT=" + outside);
    if (row.path == "(unset)") {
      options.env_unset = {"PATH"};
    } else {
      options.env_set.push_back("PATH=" + row.path + ":/usr/bin:/bin");
    }
    options.stdout_path = row.stdout_path;
    options.stdout_closed = row.stdout_closed;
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
}

}  // namespace
