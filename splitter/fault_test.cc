// Faults and bad inputs that a user's machine can give druxchop: what the user sees, the
// status, and that nothing but the listed names was created or changed.
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

const std::string kChop = DRUXCHOP_PATH;
const std::string kSource =
    "package A is end A;\npackage body A is end A;\n" + std::string(20000, '-') + "\n";

// How a row's program is run.
enum fault_wrap {
  direct,
  full_fs,    // with ./small a 16 KiB tmpfs, in a mount namespace of its own
  as_nobody,  // under another user than the owner of the files, when run as root
};

struct fault_row {
  const char *what;   // the input or the fault
  const char *setup;  // shell commands run in the fresh directory first
  std::vector<std::string> args;
  std::string listing;
  std::string err;  // what the user sees
  int status;
  std::vector<std::string> changed;  // the names that may be created or changed
  // Optional fields, set by name through with().
  fault_wrap wrap = direct;
  stdin_kind input = stdin_file;
  std::string size_limit = "";
  const char *inside = "";       // under full_fs: shell commands run after the mount
  std::string stdout_path = "";  // standard output to this file of the directory
  bool stdout_closed = false;    // standard output closed
  std::vector<std::pair<std::string, std::string>> files = {};  // names and their bytes after
};

// A row with its optional fields set by edit.
fault_row with(fault_row row, void (*edit)(fault_row &)) {
  edit(row);
  return row;
}

std::string entry(int line, int offset, const std::string &name) {
  return "U line " + std::to_string(line) + ", offset " + std::to_string(offset) + ", file name " +
         name + "\n";
}

const std::string kTwoUnits = entry(1, 0, "a.ads") + entry(2, 20, "a.adb");

std::vector<fault_row> rows() {
  return {
      {"a device in a unit's place, with -w",
       "mknod full.ads c 1 7",
       {"-w", "multi.ada"},
       entry(1, 0, "full.ads") + entry(2, 20, "a.adb"),
       "unable to open output file 'full.ads'\n",
       1,
       {"a.adb"}},
      {"a directory in a unit's place, with -w",
       "mkdir a.ads",
       {"-w", "multi.ada"},
       kTwoUnits,
       "unable to open output file 'a.ads'\n",
       1,
       {"a.adb"}},
      {"a dangling link in a unit's place",
       "ln -s target.ads a.ads",
       {"multi.ada"},
       kTwoUnits,
       "unable to open output file 'a.ads'\n",
       1,
       {"a.adb"}},
      {"a dangling link in a unit's place, with -w",
       "ln -s target.ads a.ads",
       {"-w", "multi.ada"},
       kTwoUnits,
       "unable to open output file 'a.ads'\n",
       1,
       {"a.adb"}},
      with({"a FIFO in a unit's place",
            "mkfifo a.ads",
            {"multi.ada"},
            kTwoUnits,
            "unable to open output file 'a.ads'\n",
            1,
            {"a.adb"}},
           [](fault_row &r) {
             r.files = {{"a.adb", kSource.substr(20)}};
           }),
      {"a FIFO in a unit's place, with -w",
       "mkfifo a.ads",
       {"-w", "multi.ada"},
       kTwoUnits,
       "unable to open output file 'a.ads'\n",
       1,
       {"a.adb"}},
      {"a link to a regular file in a unit's place is followed, with -w",
       "echo old >target.ads; ln -s target.ads a.ads",
       {"-w", "multi.ada"},
       kTwoUnits,
       "",
       0,
       {"a.adb", "target.ads"}},
      {"a unit named as the source, with -w",
       "",
       {"-w", "multi.ada"},
       entry(1, 0, "a.ads") + entry(2, 20, "multi.ada"),
       "output file 'multi.ada' would replace the source file 'multi.ada'\n",
       1,
       {}},
      {"a unit named as the source in another spelling, with -w",
       "",
       {"-w", "multi.ada"},
       entry(1, 0, "a.ads") + entry(2, 20, "./multi.ada"),
       "output file './multi.ada' would replace the source file 'multi.ada'\n",
       1,
       {}},
      {"a unit that is a hard link to the source, with -w",
       "ln multi.ada hard.ada",
       {"-w", "multi.ada"},
       entry(1, 0, "a.ads") + entry(2, 20, "hard.ada"),
       "output file 'hard.ada' would replace the source file 'multi.ada'\n",
       1,
       {}},
      {"a unit that is a symbolic link to the source, with -w",
       "ln -s multi.ada soft.ada",
       {"-w", "multi.ada"},
       entry(1, 0, "a.ads") + entry(2, 20, "soft.ada"),
       "output file 'soft.ada' would replace the source file 'multi.ada'\n",
       1,
       {}},
      {"two units with one name",
       "",
       {"multi.ada"},
       entry(1, 0, "a.adb") + entry(2, 20, "a.adb"),
       "output file 'a.adb' is listed for two units\n",
       1,
       {}},
      {"two units with one file in two spellings",
       "",
       {"multi.ada"},
       entry(1, 0, "a.adb") + entry(2, 20, "./a.adb"),
       "output file './a.adb' is listed for two units\n",
       1,
       {}},
      {"two units with one file in a doubled slash",
       "mkdir out",
       {"-w", "multi.ada", "out"},
       entry(1, 0, "a.adb") + entry(2, 20, "/a.adb"),
       "output file 'out//a.adb' is listed for two units\n",
       1,
       {}},
      {"two units with hard links to one file, with -w",
       "echo old >a.adb; ln a.adb b.adb",
       {"-w", "multi.ada"},
       entry(1, 0, "a.adb") + entry(2, 20, "b.adb"),
       "output file 'b.adb' is listed for two units\n",
       1,
       {}},
      {"a script named as the source",
       "cp multi.ada build.sh",
       {"-s", "build.sh"},
       kTwoUnits,
       "compilation script 'build.sh' would replace the source file 'build.sh'\n",
       1,
       {}},
      {"a script named as a unit",
       "",
       {"-s", "multi.ada", "."},
       entry(1, 0, "a.ads") + entry(2, 20, "multi.sh"),
       "compilation script 'multi.sh' would replace output file './multi.sh'\n",
       1,
       {}},
      {"an existing script that links to a unit, with -w",
       "echo old >a.adb; ln -s a.adb multi.sh",
       {"-s", "-w", "multi.ada"},
       kTwoUnits,
       "compilation script 'multi.sh' would replace output file 'a.adb'\n",
       1,
       {}},
      with({"standard output on a full device",
            "mknod full c 1 7",
            {"-s", "multi.ada"},
            kTwoUnits,
            "error writing standard output\n",
            1,
            {"a.adb", "a.ads", "multi.sh"}},
           [](fault_row &r) { r.stdout_path = "full"; }),
      with({"standard output closed",
            "",
            {"-s", "multi.ada"},
            kTwoUnits,
            "error writing standard output\n",
            1,
            {"a.adb", "a.ads", "multi.sh"}},
           [](fault_row &r) {
             r.stdout_closed = true;
             r.files = {{"a.ads", "package A is end A;\n"},
                        {"multi.sh", "sparc-rtems-gcc -c $* a.adb\n"}};
           }),
      with({"a write cut short by a file size limit",
            "",
            {"multi.ada"},
            kTwoUnits,
            "error writing output file 'a.adb'\n",
            1,
            {"a.adb", "a.ads"}},
           [](fault_row &r) { r.size_limit = "16"; }),
      with({"a full file system for a unit file",
            "mkdir small",
            {"multi.ada", "small"},
            kTwoUnits,
            "error writing output file 'small/a.adb'\n",
            1,
            {}},
           [](fault_row &r) { r.wrap = full_fs; }),
      with({"a full file system for the script",
            "mkdir small",
            {"-s", "../multi.ada", ".."},
            entry(1, 0, "a.adb"),
            "error writing compilation script 'multi.sh'\n",
            1,
            {"a.adb"}},
           [](fault_row &r) {
             r.wrap = full_fs;
             r.inside = "head -c 16384 /dev/zero >small/filler 2>/dev/null; cd small && ";
           }),
      {"a source that is a FIFO",
       "mkfifo fifo.ada",
       {"fifo.ada"},
       kTwoUnits,
       "source file 'fifo.ada' is not a regular file\n",
       1,
       {}},
      {"a source that is a directory",
       "mkdir dir.ada",
       {"dir.ada"},
       kTwoUnits,
       "source file 'dir.ada' is not a regular file\n",
       1,
       {}},
      {"a source that is missing",
       "",
       {"gone.ada"},
       kTwoUnits,
       "unable to open source file 'gone.ada'\n",
       1,
       {}},
      with({"a source that cannot be read",
            "chmod 0 multi.ada; chmod 755 .",
            {"multi.ada"},
            kTwoUnits,
            "unable to open source file 'multi.ada'\n",
            1,
            {}},
           [](fault_row &r) { r.wrap = as_nobody; }),
      with({"standard input closed",
            "",
            {"multi.ada"},
            kTwoUnits,
            "unable to read the unit listing from standard input\n",
            1,
            {}},
           [](fault_row &r) { r.input = stdin_closed; }),
      {"an entry without offset",
       "",
       {"multi.ada"},
       "U line 1, file name a\n",
       "unit listing line 1: no \"offset\" follows \" line\"\n",
       1,
       {}},
      {"an entry without file name",
       "",
       {"multi.ada"},
       "U line 1,\noffset 0\n",
       "unit listing line 2: no \"file name\" follows \"offset\"\n",
       1,
       {}},
      {"no line number",
       "",
       {"multi.ada"},
       "U line x offset 0 file name a\n",
       "unit listing line 1: no line number follows \" line\"\n",
       1,
       {}},
      {"no offset number",
       "",
       {"multi.ada"},
       "U line 1 offset x file name a\n",
       "unit listing line 1: no number follows \"offset\"\n",
       1,
       {}},
      {"a number out of range",
       "",
       {"multi.ada"},
       "U line 1 offset 4294967296 file name a\n",
       "unit listing line 1: number outside the range -2147483648 to 2147483647\n",
       1,
       {}},
      {"a negative line number",
       "",
       {"multi.ada"},
       entry(-1, 0, "a"),
       "unit listing line 1: negative line number\n",
       1,
       {}},
      {"a negative offset",
       "",
       {"multi.ada"},
       entry(1, -1, "a"),
       "unit listing line 1: negative offset\n",
       1,
       {}},
      {"a decreasing offset",
       "",
       {"multi.ada"},
       entry(1, 5, "a") + entry(2, 4, "b"),
       "unit listing line 2: offset smaller than the one before it\n",
       1,
       {}},
      {"an offset past the source's end",
       "",
       {"multi.ada"},
       entry(1, 0, "a") + entry(2, 99999, "b"),
       "offset 99999 of unit 2 lies past the end of source file 'multi.ada'\n",
       1,
       {}},
      {"no name after file name",
       "",
       {"multi.ada"},
       "U line 1 offset 0 file name\n",
       "unit listing line 1: no name follows \"file name\"\n",
       1,
       {}},
      {"a name of 10000 bytes",
       "",
       {"multi.ada"},
       entry(1, 0, std::string(10000, 'n')),
       "unit listing line 1: file name of 10000 bytes or more\n",
       1,
       {}},
      {"999 units",
       "",
       {"multi.ada"},
       [] {
         std::string text;
         for (int i = 0; i < 999; i++) text += entry(1, 0, "u" + std::to_string(i));
         return text;
       }(),
       "unit listing line 999: more than 998 units\n",
       1,
       {}},
  };
}

class SplitterFaultTest : public TempDirTest {
 protected:
  // Why a row cannot run on this machine, or "" when it can.
  std::string unsupported(const fault_row &row) {
    bool root = geteuid() == 0;
    if (std::string(row.setup).find("mknod") != std::string::npos && !root)
      return "making a device node needs root";
    if (row.wrap == full_fs && !shell("mkdir probe && unshare -m sh -c "
                                      "'mount -t tmpfs -o size=16k tmpfs probe'"))
      return "this machine lets no test mount a tmpfs in a namespace of its own";
    if (row.wrap == as_nobody && root && access("/usr/bin/setpriv", X_OK) != 0)
      return "running as another user needs setpriv";
    if (row.stdout_closed && getenv("DRUX_TEST_WRAPPER"))
      return "the wrapper's own log file takes the closed descriptor";
    rmdir("probe");
    return "";
  }

  std::vector<std::string> command(const fault_row &row) {
    std::vector<std::string> argv;
    if (row.wrap == full_fs) {
      argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
              std::string("mount -t tmpfs -o size=16k tmpfs small && ") + row.inside +
                  "exec \"$0\" \"$@\""};
    } else if (row.wrap == as_nobody && geteuid() == 0) {
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.push_back(kChop);
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    return argv;
  }
};

TEST_F(SplitterFaultTest, EachFaultIsReportedAndTouchesNothingElse) {
  for (const fault_row &row : rows()) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    write_file("multi.ada", kSource);
    ASSERT_TRUE(shell(row.setup));
    std::string why = unsupported(row);
    if (!why.empty()) {
      std::cout << "[ SKIPPED  ] row '" << row.what << "': " << why << "\n";
      continue;
    }
    auto before = snapshot_tree(dir_);
    run_options options;
    options.input = row.input;
    options.input_text = row.listing;
    options.file_size_limit = row.size_limit;
    options.stdout_path = row.stdout_path;
    options.stdout_closed = row.stdout_closed;
    options.timeout_seconds = 20;  // a FIFO that blocks the run must not hang the suite
    run_result r = run_program(command(row), options);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(changed_names(before, snapshot_tree(dir_)), row.changed);
    for (const auto &file : row.files) EXPECT_EQ(read_file(file.first), file.second) << file.first;
  }
}

}  // namespace
