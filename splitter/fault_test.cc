// Faults and bad inputs that a user's machine can give druxchop: what the user sees, the
// status, and that nothing but the listed names was created or changed.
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
  fault_wrap wrap = direct;
  stdin_kind input = stdin_file;
  std::string size_limit = "";
  const char *inside = "";  // under full_fs: shell commands run after the mount
};

std::string entry(int line, int offset, const std::string &name) {
  return "U line " + std::to_string(line) + ", offset " + std::to_string(offset) + ", file name " +
         name + "\n";
}

const std::string kTwoUnits = entry(1, 0, "a.ads") + entry(2, 20, "a.adb");

std::vector<fault_row> rows() {
  return {
      {"a unit file on a full device",
       "mknod full.ads c 1 7",
       {"-w", "multi.ada"},
       entry(1, 0, "full.ads") + entry(2, 20, "a.adb"),
       "error writing output file 'full.ads'\n",
       1,
       {"a.adb"}},
      {"a write cut short by a file size limit",
       "",
       {"multi.ada"},
       kTwoUnits,
       "error writing output file 'a.adb'\n",
       1,
       {"a.adb", "a.ads"},
       direct,
       stdin_file,
       "16"},
      {"a full file system for a unit file",
       "mkdir small",
       {"multi.ada", "small"},
       kTwoUnits,
       "error writing output file 'small/a.adb'\n",
       1,
       {},
       full_fs},
      {"a full file system for the script",
       "mkdir small",
       {"-s", "../multi.ada", ".."},
       entry(1, 0, "a.adb"),
       "error writing compilation script 'multi.sh'\n",
       1,
       {"a.adb"},
       full_fs,
       stdin_file,
       "",
       "head -c 16384 /dev/zero >small/filler 2>/dev/null; cd small && "},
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
      {"a source that cannot be read",
       "chmod 0 multi.ada; chmod 755 .",
       {"multi.ada"},
       kTwoUnits,
       "unable to open source file 'multi.ada'\n",
       1,
       {},
       as_nobody},
      {"standard input closed",
       "",
       {"multi.ada"},
       kTwoUnits,
       "unable to read the unit listing from standard input\n",
       1,
       {},
       direct,
       stdin_closed},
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
    run_result r = run_program(command(row), options);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(changed_names(before, snapshot_tree(dir_)), row.changed);
  }
}

}  // namespace
