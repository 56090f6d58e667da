// Faults and bad inputs that a user's machine can give druxchop, one named row each: what
// the user sees, the status, and that nothing but the listed names was created or changed.
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

const std::string kChop = DRUXCHOP_PATH;
// Two units, then a long tail that belongs to the second.
const std::string kSource =
    "package A is end A;\npackage body A is end A;\n" + std::string(20000, '-') + "\n";
const std::string kSysFile = "/sys/kernel/mm/transparent_hugepage/enabled";

// How a row's program is run.
enum fault_wrap {
  direct,
  full_fs,    // with ./small a 16 KiB tmpfs, in a mount namespace of its own
  as_nobody,  // under another user than the owner of the files, when run as root
};

struct fault_row {
  std::string what;   // the input or the fault; the row's name
  const char *setup;  // shell commands run in the fresh directory first
  std::vector<std::string> args;
  std::string err;  // what the user sees
  int status;
  std::vector<std::string> changed;  // the names that may be created or changed
  run_options run;                   // the listing, and how the program is run
  // Optional fields, set by name through with().
  fault_wrap wrap = direct;
  const char *inside = "";        // under full_fs: shell commands run after the mount
  std::string merged = "";        // with stderr into stdout, all that the user sees
  const char *needs_file = "";    // a file of the machine that the row reads
  size_t blank_listing_mib = 0;   // the listing is this many MiB of blanks, made at the run
  size_t listing_repeats = 0;     // the listing is its text this many times, made at the run
  bool only_32_bit = false;       // a size that only a 32-bit host cannot hold
  std::string never_opened = "";  // a FIFO or device that the run must not open
  std::vector<std::pair<std::string, std::string>> files = {};  // names and their bytes after
};

DRUX_PRINT_ROW_AS_ITS_WHAT(fault_row)

// A run with listing on standard input, and all it must give.
fault_row row(const std::string &what, const char *setup, const std::vector<std::string> &args,
              const std::string &listing, const std::string &err, int status,
              const std::vector<std::string> &changed) {
  fault_row r = {what, setup, args, err, status, changed, {}};
  r.run.input = stdin_file;
  r.run.input_text = listing;
  r.run.timeout_seconds = 20;  // a FIFO that blocks the run must not hang the suite
  return r;
}

// A run refused before anything is written: status 1, nothing created or changed.
fault_row refused(const std::string &what, const char *setup, const std::vector<std::string> &args,
                  const std::string &listing, const std::string &err) {
  return row(what, setup, args, listing, err, 1, {});
}

std::string entry(long long line, long long offset, const std::string &name) {
  return listing_entry(line, offset, name);
}

const std::string kTwoUnits = entry(1, 0, "a.ads") + entry(2, 20, "a.adb");

// A unit whose file is not opened, which the other unit's file does not hinder.
fault_row not_opened(const std::string &what, const char *setup,
                     const std::vector<std::string> &args, const std::string &listing,
                     const std::string &path, const std::vector<std::string> &changed) {
  fault_row r =
      row(what, setup, args, listing, "unable to open output file '" + path + "'\n", 1, changed);
  if (strstr(setup, "mkfifo") || strstr(setup, "mknod")) r.never_opened = path;
  return r;
}

// A script whose name is taken by what is never opened; the units are written.
fault_row no_script(const std::string &what, const char *setup) {
  fault_row r = row(what, setup, {"-s", "multi.ada"}, kTwoUnits,
                    "unable to create compilation script 'multi.sh'\n", 1, {"a.adb", "a.ads"});
  if (strstr(setup, "mkfifo")) r.never_opened = "multi.sh";
  return r;
}

// A listing the scan refuses at line: nothing is created, not even with -s.
fault_row bad_listing(const std::string &what, const std::string &listing, int line,
                      const std::string &fault) {
  return refused(what, "", {"-s", "multi.ada"}, listing,
                 "unit listing line " + std::to_string(line) + ": " + fault + "\n");
}

std::vector<fault_row> listing_rows() {
  const std::string no_offset = "no \"offset\" follows \" line\"";
  const std::string no_file_name = "no \"file name\" follows \"offset\"";
  const std::string no_line = "no line number follows \" line\"";
  const std::string no_number = "no number follows \"offset\"";
  const std::string range = "number outside the range -2147483648 to 2147483647";
  const std::string no_name = "no name follows \"file name\"";
  return {
      with(bad_listing("an entry without offset after a good one",
                       entry(1, 0, "a.ads") + entry(2, 0, "b.ads") + "B line 3, file name b.adb\n",
                       3, no_offset),
           [](fault_row &r) {
             // The whole plan comes before the message, also in one file.
             r.merged = "splitting multi.ada into: \n   a.ads \n   b.ads \n" + r.err;
           }),
      bad_listing("a line key with nothing after it",
                  "ok line 1 offset 0 file name a\nbad line 2\n", 2, no_offset),
      bad_listing("an entry without file name", "U line 1,\noffset 0\n", 2, no_file_name),
      bad_listing("a last entry without file name",
                  entry(1, 0, "a.ads") + entry(2, 0, "b.ads") + "C line 3 offset 2\n", 3,
                  no_file_name),
      bad_listing("a listing that ends in the file name key", "x line 1 offset 0 file name", 1,
                  "no name follows \"file name\""),
      bad_listing("an entry whose file name is missing before the next entry",
                  entry(1, 0, "a.ads") + "Sensors line 14, offset 100\n" +
                      entry(20, 120, "sensors-filters.ads"),
                  2, no_file_name),
      bad_listing("an entry whose file name is missing before the next entry on its line",
                  "S line 14, offset 100, T line 20, offset 120, file name t.ads\n", 1,
                  no_file_name),
      with(bad_listing("a terminal as the listing", "", 0, ""),
           [](fault_row &r) {
             r.run.input = stdin_terminal;
             r.err =
                 "the unit listing is read from standard input, not a terminal: "
                 "druxchop [-krsw] [-j writers] filename [directory] < listing\n";
           }),
      bad_listing("a file name key misspelt", "x line 2 offset 0\n\nfile nam b\n", 1, no_file_name),
      bad_listing("a file name key misspelt after the offset's line",
                  "x line 2\n\noffset 0 file nam b\n", 3, no_file_name),
      bad_listing("no line number", "U line x offset 0 file name a\n", 1, no_line),
      bad_listing("a listing that ends in the line key", "x line", 1, no_line),
      bad_listing("a listing that ends after the line key", "x line ", 1, no_line),
      bad_listing("no offset number", "U line 1 offset x file name a\n", 1, no_number),
      bad_listing("a sign apart from its offset", "x line 1 offset - 0 file name a\n", 1,
                  no_number),
      bad_listing("an offset out of range", "U line 1 offset 4294967296 file name a\n", 1, range),
      bad_listing("a line number out of range", "x line 2147483648 offset 0 file name a\n", 1,
                  range),
      bad_listing("an offset of twenty digits",
                  "x line 1 offset 99999999999999999999 file name a\n", 1, range),
      bad_listing("a negative line number", entry(-4, 0, "a"), 1, "negative line number"),
      bad_listing("the least line number", "x line -2147483648 offset 0 file name a\n", 1,
                  "negative line number"),
      bad_listing("a negative offset", entry(1, -1, "a"), 1, "negative offset"),
      bad_listing("a decreasing offset", entry(1, 5, "a") + entry(2, 4, "b"), 2,
                  "offset smaller than the one before it"),
      bad_listing("no name after file name", "U line 1 offset 0 file name\n", 1, no_name),
      bad_listing("only blanks after file name", "x line 1 offset 0 file name   \n", 1, no_name),
      bad_listing("a name of 10000 bytes", entry(1, 0, std::string(10000, 'n')), 1,
                  "file name of 10000 bytes or more"),
      // However many units a listing holds, a name given twice is found before anything
      // is written.
      refused(
          "a name listed twice near the end of 5000 units", "", {"multi.ada"},
          [] {
            std::string text;
            for (int i = 0; i < 5000; i++)
              text += entry(1, 0, "u" + std::to_string(i == 4998 ? 7 : i));
            return text;
          }(),
          "output file 'u7' is listed for two units\n"),
      // A listing that fits in memory, whose table of units does not.
      with(refused("no memory for the table of 1,500,000 units", "", {"multi.ada"},
                   "x line 0 offset 0 file name a\n", "out of memory\n"),
           [](fault_row &r) {
             r.listing_repeats = 1500000;
             r.run.memory_limit_mib = 64;
           }),
      // The listing's own bytes fit: blanks of its size (and more) pass in that memory.
      with(row("as many bytes of blanks in the memory that the table lacks", "", {"multi.ada"}, "",
               "", 0, {}),
           [](fault_row &r) {
             r.blank_listing_mib = 43;  // 1,500,000 entries of 30 bytes: 42.9 MiB
             r.run.memory_limit_mib = 64;
           }),
  };
}

std::vector<fault_row> output_rows() {
  return {
      not_opened("a device in a unit's place, with -w", "mknod full.ads c 1 7", {"-w", "multi.ada"},
                 entry(1, 0, "full.ads") + entry(2, 20, "a.adb"), "full.ads", {"a.adb"}),
      with(not_opened("a directory in a unit's place, with -w", "mkdir a.ads", {"-w", "multi.ada"},
                      kTwoUnits, "a.ads", {"a.adb"}),
           [](fault_row &r) {
             // The whole plan comes before the write step's message, also in one file.
             r.merged = "splitting multi.ada into: \n   a.ads \n   a.adb \n\n" + r.err;
           }),
      // Each unit is read at its own offset, whatever became of the units before it; the
      // last one, listed within a line, is warned of and written, and the status is that of
      // the two units alone.
      with(row("a directory and a missing directory in units' places", "mkdir a.adb", {"multi.ada"},
               kTwoUnits + entry(3, 45, "no/such/b.ads") + entry(4, 46, "c.adb"),
               "warning: unit listing line 4: offset 46 of output file 'c.adb' does not begin a "
               "line of source file 'multi.ada'\n"
               "unable to open output file 'a.adb'\nunable to open output file 'no/such/b.ads'\n",
               2, {"a.ads", "c.adb"}),
           [](fault_row &r) {
             r.files = {{"a.ads", kSource.substr(0, 20)}, {"c.adb", kSource.substr(46)}};
           }),
      row("a unit's name of 255 bytes, the most a name may have", "", {"multi.ada"},
          entry(1, 0, std::string(251, 'n') + ".ads") + entry(2, 20, "a.adb"), "", 0,
          {"a.adb", std::string(251, 'n') + ".ads"}),
      not_opened("a dangling link in a unit's place", "ln -s target.ads a.ads", {"multi.ada"},
                 kTwoUnits, "a.ads", {"a.adb"}),
      not_opened("a dangling link in a unit's place, with -w", "ln -s target.ads a.ads",
                 {"-w", "multi.ada"}, kTwoUnits, "a.ads", {"a.adb"}),
      with(not_opened("a FIFO in a unit's place", "mkfifo a.ads", {"multi.ada"}, kTwoUnits, "a.ads",
                      {"a.adb"}),
           [](fault_row &r) {
             r.files = {{"a.adb", kSource.substr(20)}};
           }),
      not_opened("a FIFO in a unit's place, with -w", "mkfifo a.ads", {"-w", "multi.ada"},
                 kTwoUnits, "a.ads", {"a.adb"}),
      with(row("a link to a regular file in a unit's place is followed, with -w",
               "echo old >target.ads; ln -s target.ads a.ads", {"-w", "multi.ada"}, kTwoUnits, "",
               0, {"a.adb", "target.ads"}),
           [](fault_row &r) {
             r.files = {{"target.ads", kSource.substr(0, 20)}};
           }),
      with(
          row("a link from another directory to a regular file in a unit's place, with -w",
              "mkdir sub; echo old >target.ads; ln -s ../target.ads sub/a.ads", {"-w", "multi.ada"},
              entry(1, 0, "sub/a.ads") + entry(2, 20, "a.adb"), "", 0, {"a.adb", "target.ads"}),
          [](fault_row &r) {
            r.files = {{"target.ads", kSource.substr(0, 20)}};
          }),
      refused("a dangling link to an earlier unit's file, with -w", "ln -s a.ads a.adb",
              {"-w", "multi.ada"}, kTwoUnits, "output file 'a.adb' is listed for two units\n"),
      refused("a dangling link from another directory to an earlier unit's file",
              "mkdir sub; ln -s ../a.ads sub/b.adb", {"-w", "multi.ada"},
              entry(1, 0, "a.ads") + entry(2, 20, "sub/b.adb"),
              "output file 'sub/b.adb' is listed for two units\n"),
      refused("a dangling link named as the script, to a unit's file",
              "mkdir units; ln -s units/a.adb multi.sh", {"-s", "multi.ada", "units"}, kTwoUnits,
              "compilation script 'multi.sh' would replace output file 'units/a.adb'\n"),
      no_script("a dangling link named as the script, to elsewhere",
                "ln -s nowhere/script multi.sh"),
      no_script("a FIFO named as the script", "mkfifo multi.sh"),
      no_script("a directory named as the script", "mkdir multi.sh"),
      refused("a unit named as the source, with -w", "", {"-w", "multi.ada"},
              entry(1, 0, "a.ads") + entry(2, 20, "multi.ada"),
              "output file 'multi.ada' would replace the source file 'multi.ada'\n"),
      refused("a unit named as the source in another spelling, with -w", "", {"-w", "multi.ada"},
              entry(1, 0, "a.ads") + entry(2, 20, "./multi.ada"),
              "output file './multi.ada' would replace the source file 'multi.ada'\n"),
      refused("a unit that is a hard link to the source, with -w", "ln multi.ada hard.ada",
              {"-w", "multi.ada"}, entry(1, 0, "a.ads") + entry(2, 20, "hard.ada"),
              "output file 'hard.ada' would replace the source file 'multi.ada'\n"),
      refused("a unit that is a symbolic link to the source, with -w", "ln -s multi.ada soft.ada",
              {"-w", "multi.ada"}, entry(1, 0, "a.ads") + entry(2, 20, "soft.ada"),
              "output file 'soft.ada' would replace the source file 'multi.ada'\n"),
      refused("two units with one name", "", {"multi.ada"},
              entry(1, 0, "a.adb") + entry(2, 20, "a.adb"),
              "output file 'a.adb' is listed for two units\n"),
      refused("two units with one name in a directory that is missing", "", {"multi.ada"},
              entry(1, 0, "none/a.adb") + entry(2, 20, "none/a.adb"),
              "output file 'none/a.adb' is listed for two units\n"),
      refused("two units with one file in two spellings", "", {"multi.ada"},
              entry(1, 0, "a.adb") + entry(2, 20, "./a.adb"),
              "output file './a.adb' is listed for two units\n"),
      refused("two units with one file in a doubled slash", "mkdir out", {"-w", "multi.ada", "out"},
              entry(1, 0, "a.adb") + entry(2, 20, "/a.adb"),
              "output file 'out//a.adb' is listed for two units\n"),
      refused("two units with hard links to one file, with -w", "echo old >a.adb; ln a.adb b.adb",
              {"-w", "multi.ada"}, entry(1, 0, "a.adb") + entry(2, 20, "b.adb"),
              "output file 'b.adb' is listed for two units\n"),
      refused("a script named as the source", "cp multi.ada build.sh", {"-s", "build.sh"},
              kTwoUnits,
              "compilation script 'build.sh' would replace the source file 'build.sh'\n"),
      refused("a script named as the first unit", "", {"-s", "multi.ada", "."},
              entry(1, 0, "multi.sh") + entry(2, 20, "a.adb"),
              "compilation script 'multi.sh' would replace output file './multi.sh'\n"),
      refused("a script named as a unit", "", {"-s", "multi.ada", "."},
              entry(1, 0, "a.ads") + entry(2, 20, "multi.sh"),
              "compilation script 'multi.sh' would replace output file './multi.sh'\n"),
      refused("an existing script that links to a unit, with -w",
              "echo old >a.adb; ln -s a.adb multi.sh", {"-s", "-w", "multi.ada"}, kTwoUnits,
              "compilation script 'multi.sh' would replace output file 'a.adb'\n"),
      refused("an existing unit file stops the run before a missing source is opened",
              "echo old >a.ads", {"missing.ada"}, kTwoUnits,
              "a.ads already exists, use -w to overwrite\nno files have been written\n"),
  };
}

std::vector<fault_row> machine_rows() {
  return {
      // Every end of the run looks at standard output, an early one too.
      with(row("standard output on a full device, then a bad listing", "", {"multi.ada"},
               "x line 1\n",
               "unit listing line 1: no \"offset\" follows \" line\"\n"
               "error writing standard output\n",
               1, {}),
           [](fault_row &r) { r.run.stdout_path = "/dev/full"; }),
      with(row("standard output on a full device", "", {"-s", "multi.ada"}, kTwoUnits,
               "error writing standard output\n", 1, {"a.adb", "a.ads", "multi.sh"}),
           [](fault_row &r) { r.run.stdout_path = "/dev/full"; }),
      with(row("standard output closed", "", {"-s", "multi.ada"}, kTwoUnits,
               "error writing standard output\n", 1, {"a.adb", "a.ads", "multi.sh"}),
           [](fault_row &r) {
             r.run.stdout_closed = true;
             r.files = {{"a.ads", "package A is end A;\n"},
                        {"multi.sh", "sparc-rtems-gcc -c $* a.adb\n"}};
           }),
      with(refused("standard input closed", "", {"multi.ada"}, kTwoUnits,
                   "unable to read the unit listing from standard input\n"),
           [](fault_row &r) { r.run.input = stdin_closed; }),
      with(row("a write cut short by a file size limit", "", {"multi.ada"}, kTwoUnits,
               "error writing output file 'a.adb'\n", 1, {"a.ads"}),
           [](fault_row &r) {
             // The unit that could not be written whole is removed again.
             r.run.file_size_limit = "16";
             r.files = {{"a.ads", kSource.substr(0, 20)}};
           }),
      with(row("a write cut short by a file size limit, with -w over old units",
               "echo old a.ads >a.ads; echo old a.adb >a.adb; chmod 640 a.adb",
               {"-w", "-r", "multi.ada"}, kTwoUnits, "error writing output file 'a.adb'\n", 1,
               {"a.ads"}),
           [](fault_row &r) {
             // The old unit stays as it was, mode included; no temporary is left.
             r.run.file_size_limit = "16";
             r.files = {{"a.ads", "pragma Source_Reference (000001, \"multi.ada\");\n" +
                                      kSource.substr(0, 20)},
                        {"a.adb", "old a.adb\n"}};
           }),
      with(refused("a full file system for a unit file", "mkdir small", {"multi.ada", "small"},
                   kTwoUnits, "error writing output file 'small/a.adb'\n"),
           [](fault_row &r) { r.wrap = full_fs; }),
      with(row("a full file system for the script", "mkdir small", {"-s", "../multi.ada", ".."},
               entry(1, 0, "a.adb"), "error writing compilation script 'multi.sh'\n", 1, {"a.adb"}),
           [](fault_row &r) {
             r.wrap = full_fs;
             r.inside = "head -c 16384 /dev/zero >small/filler 2>/dev/null; cd small && ";
           }),
      with(refused("no memory for a piped listing", "", {"multi.ada"}, "", "out of memory\n"),
           [](fault_row &r) {
             r.run.input = stdin_pipe;
             r.blank_listing_mib = 64;
             r.run.memory_limit_mib = 48;
           }),
      with(refused("no memory for the listing", "", {"multi.ada"}, "", "out of memory\n"),
           [](fault_row &r) {
             r.blank_listing_mib = 64;
             r.run.memory_limit_mib = 48;
           }),
      // Larger than the machine's memory and swap: refused before a byte of it is read.
      with(refused("a listing larger than any memory the process could have",
                   "truncate -s 1T huge.lst", {"multi.ada"}, "", "out of memory\n"),
           [](fault_row &r) { r.run.input_path = "huge.lst"; }),
      with(refused("a listing whose size a 32-bit host cannot hold",
                   "truncate -s 4294967294 huge.lst", {"multi.ada"}, "", "out of memory\n"),
           [](fault_row &r) {
             r.run.input_path = "huge.lst";
             r.only_32_bit = true;
           }),
      // One byte less: the buffer for it and its two bytes more fills the address space.
      with(refused("a listing one byte short of what a 32-bit host cannot hold",
                   "truncate -s 4294967293 huge.lst", {"multi.ada"}, "", "out of memory\n"),
           [](fault_row &r) {
             r.run.input_path = "huge.lst";
             r.only_32_bit = true;
           }),
      refused("a source that is a FIFO", "mkfifo fifo.ada", {"fifo.ada"}, kTwoUnits,
              "source file 'fifo.ada' is not a regular file\n"),
      refused("a source that is a directory", "mkdir dir.ada", {"dir.ada"}, kTwoUnits,
              "source file 'dir.ada' is not a regular file\n"),
      refused("a source that is missing", "", {"gone.ada"}, kTwoUnits,
              "unable to open source file 'gone.ada'\n"),
      refused("a source that is missing, with an empty listing", "", {"gone.ada"}, "",
              "unable to open source file 'gone.ada'\n"),
      with(refused("a source that cannot be read", "chmod 0 multi.ada; chmod 755 .", {"multi.ada"},
                   kTwoUnits, "unable to open source file 'multi.ada'\n"),
           [](fault_row &r) { r.wrap = as_nobody; }),
      refused("a source of 2 GiB", "truncate -s 2147483648 multi.ada", {"multi.ada"},
              entry(1, 0, "a.ads"), "source file 'multi.ada' is 2 GiB or larger\n"),
      with(refused("a source that reads back shorter than its size", "", {kSysFile},
                   entry(1, 0, "a.ads"), "error reading source file '" + kSysFile + "'\n"),
           [](fault_row &r) { r.needs_file = kSysFile.c_str(); }),
      refused("an offset past the source's end", "", {"-s", "multi.ada"},
              entry(1, 0, "a") + entry(2, 99999, "b"),
              "offset 99999 of unit 2 lies past the end of source file 'multi.ada'\n"),
  };
}

class SplitterFaultTest : public TempDirTest, public testing::WithParamInterface<fault_row> {
 protected:
  // Why a row cannot run on this machine, or "" when it can.
  std::string unsupported(const fault_row &row) {
    bool root = geteuid() == 0;
    std::string why = device_node_unsupported(row.setup);
    if (!why.empty()) return why;
    if (row.wrap == full_fs && !shell("mkdir probe && unshare -m sh -c "
                                      "'mount -t tmpfs -o size=16k tmpfs probe' && rmdir probe"))
      return "this machine lets no test mount a tmpfs in a namespace of its own";
    if (row.wrap == as_nobody && root && access("/usr/bin/setpriv", X_OK) != 0)
      return "running as another user needs setpriv";
    if (row.run.stdout_closed && getenv("DRUX_TEST_WRAPPER"))
      return "the wrapper's own log file takes the closed descriptor";
    if (row.run.memory_limit_mib > 0 && !memory_limits_work())
      return "a sanitizer or wrapper needs more address space";
    if (row.only_32_bit && sizeof(size_t) > 4)
      return "this host's sizes hold it (reading it would take minutes)";
    if (*row.needs_file && access(row.needs_file, R_OK) != 0)
      return std::string("this machine has no ") + row.needs_file;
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

  // The row's own run, with a large listing made only now.
  run_options options(const fault_row &row) {
    run_options options = row.run;
    std::string text = options.input_text;
    for (size_t i = 1; i < row.listing_repeats; i++) options.input_text += text;
    options.input_text += std::string(row.blank_listing_mib << 20, ' ');
    return options;
  }
};

TEST_P(SplitterFaultTest, IsReportedAndTouchesNothingElse) {
  const fault_row &row = GetParam();
  std::string why = unsupported(row);
  if (!why.empty()) GTEST_SKIP() << why;
  write_file("multi.ada", kSource);
  ASSERT_TRUE(shell(row.setup));
  auto before = snapshot_tree(dir_);
  // Opening a FIFO wakes what waits at its other end, and a device's open acts of its own.
  int opens = -1;
  if (!row.never_opened.empty()) {
    opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(inotify_add_watch(opens, row.never_opened.c_str(), IN_OPEN), 0);
  }
  run_result r = run_program(command(row), options(row));
  if (opens >= 0) {
    alignas(inotify_event) char events[4096];
    EXPECT_LE(read(opens, events, sizeof events), 0) << row.never_opened << " was opened";
    close(opens);
  }
  EXPECT_EQ(r.err, row.err);
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(changed_names(before, snapshot_tree(dir_)), row.changed);
  for (const auto &file : row.files) EXPECT_EQ(read_file(file.first), file.second) << file.first;
  if (!row.merged.empty()) {
    run_options merged = options(row);
    merged.stderr_to_stdout = true;
    EXPECT_EQ(run_program(command(row), merged).out, row.merged);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SplitterFaultTest,
    testing::ValuesIn(all_rows<fault_row>({listing_rows, output_rows, machine_rows})), row_name());

// The same rows with four writers: what a user sees does not change with their number.
// A run starts no more writers than it has units, so each row that gets as far as the
// writers (a row refused before starts none, and so does a row of no unit) is given units
// up to four: empty ones at the source's end, so that the last unit keeps its bytes, named
// as new files beside the row's own and added to what the row's run plans, changes and
// puts in its script.
std::vector<fault_row> with_four_writers(std::vector<fault_row> rows) {
  for (fault_row &r : rows) {
    r.what += ", by four writers";
    r.args.insert(r.args.begin(), "-j4");
    int units = 0;
    for (size_t at = 0; (at = r.run.input_text.find(", file name ", at)) != std::string::npos;)
      units++, at++;
    if (units == 0 || (r.status == 1 && r.changed.empty() && r.wrap != full_fs)) continue;
    std::vector<std::string> more;
    for (int unit = units + 1; unit <= 4; unit++) {
      more.push_back("w" + std::to_string(unit) + ".ads");
      r.run.input_text += entry(1000 + unit, static_cast<long long>(kSource.size()), more.back());
    }
    // On the small file system the new files stay in its namespace, unless the units go
    // to the directory above it.
    if (r.wrap != full_fs || r.args.back() == "..") {
      r.changed.insert(r.changed.end(), more.begin(), more.end());
      std::sort(r.changed.begin(), r.changed.end());
    }
    size_t plan_end = r.merged.find(" \n\n");
    for (const std::string &name : more) {
      if (plan_end != std::string::npos) {
        r.merged.insert(plan_end + 2, "   " + name + " \n");
        plan_end += name.size() + 5;
      }
      for (auto &file : r.files) {
        if (file.first == "multi.sh") file.second += "sparc-rtems-gcc -c $* " + name + "\n";
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(FourWriters, SplitterFaultTest,
                         testing::ValuesIn(with_four_writers(
                             all_rows<fault_row>({listing_rows, output_rows, machine_rows}))),
                         row_name());

}  // namespace
