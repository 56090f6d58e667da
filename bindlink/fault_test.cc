// Faults that a user's machine can give druxbindlink: what the user sees, the status,
// and that nothing but the listed names was created or changed.
#include <sys/stat.h>
#include <unistd.h>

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
};

const std::string kList = "/* BEGIN Object list\nx.o\n   END Object list */\n";
const std::string kBoth[] = {"b_hello.c", "b_hello.o"};

std::string many_entries(int count, const std::string &last) {
  std::string path;
  for (int i = 0; i < count; i++) path += "/nonexistent/entry" + std::to_string(i) + ":";
  return path + last;
}

std::vector<fault_row> rows() {
  return {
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

TEST_F(DriverFaultTest, EachFaultIsReportedAndTouchesNothingElse) {
  for (const fault_row &row : rows()) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    mkdir("bin", 0755);
    link_standin("bin/sparc-rtems-druxbind");
    link_standin("bin/sparc-rtems-gcc");
    write_file("hello.ali", "V\n");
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
    std::vector<std::string> argv = {kDriver};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    run_result r = run_program(argv, options);
    unlink(outside.c_str());
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(changed_names(before, snapshot_tree(dir_)), row.changed);
  }
}

}  // namespace
