// Tests that run druxchop in a fresh directory and check all it prints and writes.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

const std::string kChop = DRUXCHOP_PATH;
// Expected on standard error after the message about a bad option or a bad -j value, and alone
// when no filename is given.
const std::string kUsage = "usage: druxchop [-krsw] [-j writers] filename [directory]\n";

// A source of four units with CRLF lines, tabs and bytes outside ASCII; a preamble
// before the first unit belongs to none.
const std::string kPkgSpec = "package Pkg is\r\n\tprocedure P;\r\nend Pkg;\r\n";
const std::string kPkgBody = "package body Pkg is\n   procedure P is null;\nend Pkg;\n";
const std::string kUtilSpec = "-- caf\xc3\xa9 \xff\x01 tabs\t\there\npackage Util is end;\n";
// No newline ends this unit, so it shows that the last unit runs to the end of the source and that
// nothing is added to it.
const std::string kMain = "with Pkg;\nprocedure Main is begin Pkg.P; end;";
const std::string kSource = kPkgSpec + kPkgBody + kUtilSpec + kMain;

// Takes at most four names, one for each offset below. With fewer, the last one named also gets
// the rest of the source: three names leave kUtilSpec + kMain to util.ads.
std::string listing(const std::vector<std::string> &names = {"pkg.ads", "pkg.adb", "util.ads",
                                                             "main.adb"}) {
  size_t offsets[] = {0, kPkgSpec.size(), kPkgSpec.size() + kPkgBody.size(),
                      kPkgSpec.size() + kPkgBody.size() + kUtilSpec.size()};
  // The first lines of the pieces: the spec and the body have three lines each and the third unit
  // two, which gives 1, 1 + 3 = 4, 4 + 3 = 7 and 7 + 2 = 9.
  int lines[] = {1, 4, 7, 9};
  std::string text = "Units in multi.ada:\n";
  for (size_t i = 0; i < names.size(); i++)
    text += listing_entry(lines[i], offsets[i], names[i], "Unit" + std::to_string(i));
  return text;
}

class ChopCliTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    write_file("multi.ada", kSource);
  }
  run_result chop(const std::vector<std::string> &args, const std::string &listing_text,
                  run_options options = {}) {
    std::vector<std::string> argv = {kChop};
    argv.insert(argv.end(), args.begin(), args.end());
    // The listing has to reach the tool, so options that leave standard input null get a file
    // instead. A test that asks for stdin_pipe keeps its pipe.
    if (options.input == stdin_null) options.input = stdin_file;
    options.input_text = listing_text;
    return run_program(argv, options);
  }
};

std::string pragma(int line, const std::string &name) {
  char digits[8];
  snprintf(digits, sizeof digits, "%06d", line % 1000000);
  return std::string("pragma Source_Reference (") + digits + ", \"" + name + "\");\n";
}

TEST_F(ChopCliTest, SplitsEachUnitIntoItsFileByteForByte) {
  run_result r = chop({"multi.ada"}, listing());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "splitting multi.ada into: \n   pkg.ads \n   pkg.adb \n   util.ads \n"
            "   main.adb \n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("pkg.ads"), kPkgSpec);
  EXPECT_EQ(read_file("pkg.adb"), kPkgBody);
  EXPECT_EQ(read_file("util.ads"), kUtilSpec);
  EXPECT_EQ(read_file("main.adb"), kMain);
  EXPECT_EQ(list_tree(dir_),
            (std::vector<std::string>{"main.adb", "multi.ada", "pkg.adb", "pkg.ads", "util.ads"}));
  // 0644 is 0666 less a umask of 022, so this line depends on the umask that the test runs under.
  EXPECT_EQ(file_mode("pkg.ads"), 0644u);
}

// Thousands of units, specs and bodies in turn, each with its pragma line: the plan, the
// script (each body once, no spec that has its body) and every file, byte for byte.
TEST_F(ChopCliTest, SplitsThousandsOfUnitsWithThePlanAndTheScript) {
  const int pairs = 2500;
  std::string source, text, plan = "splitting big.ada into: \n", script;
  std::vector<std::string> names, units;
  for (int i = 0; i < 2 * pairs; i++) {
    std::string name = "p" + std::to_string(i / 2) + (i % 2 ? ".adb" : ".ads");
    std::string unit =
        "package " + std::string(i % 2 ? "body " : "") + "P" + std::to_string(i / 2) + " is end;\n";
    // The offset must be taken before the unit is appended below, while the source's size is still
    // the position of the unit's first byte.
    text += listing_entry(i + 1, static_cast<long long>(source.size()), name);
    plan += "   out/" + name + " \n";
    if (i % 2) script += "sparc-rtems-gcc -c $* out/" + name + "\n";
    names.push_back(name);
    units.push_back(pragma(i + 1, "big.ada") + unit);
    source += unit;
  }
  write_file("big.ada", source);
  mkdir("out", 0755);
  run_result r = chop({"-r", "-s", "big.ada", "out"}, text);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, plan + "\nscript big.sh written\n");
  EXPECT_EQ(read_file("big.sh"), script);
  // ASSERT ends the test at the first file that differs, where EXPECT could report thousands.
  for (size_t i = 0; i < names.size(); i++) {
    ASSERT_EQ(read_file("out/" + names[i]), units[i]) << names[i];
  }
  // The count shows that nothing else, such as a temporary, stays in the output directory.
  EXPECT_EQ(list_tree(dir_ + "/out").size(), names.size());
}

TEST_F(ChopCliTest, NewUnitFilesTakeTheUmask) {
  for (mode_t mask : {022, 002, 077}) {
    SCOPED_TRACE(mask);
    // The files of the round before must go: the runs are made without -w, and existing files
    // would stop them.
    for (const char *name : {"pkg.ads", "pkg.adb", "util.ads", "main.adb"}) unlink(name);
    umask(mask);
    ASSERT_EQ(chop({"multi.ada"}, listing()).status, 0);
    // The masks give 0644, 0664 and 0600 in turn; the tool inherits the umask set here.
    EXPECT_EQ(file_mode("pkg.ads"), 0666u & ~mask);
    EXPECT_EQ(file_mode("main.adb"), 0666u & ~mask);
  }
}

TEST_F(ChopCliTest, PipedListingActsLikeARedirectedOne) {
  // A heading longer than the first read from a pipe: the entries come after it.
  std::string text = std::string(70000, '=') + "\n" + listing();
  run_result from_file = chop({"multi.ada", "."}, text);
  // Read before the second run, which writes the same file again and so needs -w.
  std::string first = read_file("main.adb");
  run_options piped;
  piped.input = stdin_pipe;
  run_result from_pipe = chop({"-w", "multi.ada", "."}, text, piped);
  EXPECT_EQ(from_pipe.status, 0);
  EXPECT_EQ(from_pipe.out, from_file.out);
  EXPECT_EQ(from_pipe.err, "");
  EXPECT_EQ(read_file("main.adb"), first);
}

// A listing file is read from where standard input stands, as a read would: a line that
// a shell read before is not the tool's.
TEST_F(ChopCliTest, AListingFileIsReadFromWhereStandardInputStands) {
  // The first line is a well-formed entry on purpose: a tool that read the file from its start
  // would list gone.adb in the plan and write it.
  write_file("listing", "Gone line 1, offset 0, file name gone.adb\n" + listing());
  run_options options;
  options.input = stdin_file;
  options.input_path = "listing";
  std::vector<std::string> argv = sh_command("read -r first; exec \"$0\" multi.ada");
  // The path becomes the script's $0, which exec then runs on the same open file, at the position
  // where read left it.
  argv.push_back(kChop);
  run_result r = run_program(argv, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("gone"), std::string::npos) << r.out;
  EXPECT_FALSE(file_exists("gone.adb"));
  EXPECT_TRUE(file_exists("main.adb"));
}

// A listing file that another process cuts short while it is scanned is a listing that
// could not be read, told as such, and nothing is written: never a crash.
TEST_F(ChopCliTest, AListingFileCutShortWhileItIsReadIsReported) {
  if (!preloads_work()) GTEST_SKIP() << kNoPreloads;
  run_options options;
  options.env_set = {std::string("LD_PRELOAD=") + SHRINK_MAPPED_PATH};
  run_result r = chop({"multi.ada"}, std::string(1 << 20, ' ') + listing(), options);
  EXPECT_EQ(r.err, "unable to read the unit listing from standard input\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "splitting multi.ada into: \n");
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"multi.ada"}));
}

TEST_F(ChopCliTest, HeadsEachFileWithTheSourceReferenceUnderR) {
  mkdir("src", 0755);
  mkdir("out", 0755);
  write_file("src/multi.ada", kSource);
  std::string text = listing() + listing_entry(1000007, kSource.size(), "empty.ads");
  run_result r = chop({"-r", "src/multi.ada", "out/"}, text);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("out/pkg.ads"), pragma(1, "src/multi.ada") + kPkgSpec);
  EXPECT_EQ(read_file("out/pkg.adb"), pragma(4, "src/multi.ada") + kPkgBody);
  EXPECT_EQ(read_file("out/main.adb"), pragma(9, "src/multi.ada") + kMain);
  EXPECT_EQ(read_file("out/empty.ads"), pragma(7, "src/multi.ada"));  // its digits: 000007
}

TEST_F(ChopCliTest, BytesBeforeTheFirstOffsetGoToNoUnit) {
  // The first entry starts behind the spec, so those bytes belong to no unit, and no file may
  // receive them.
  std::string text = listing_entry(4, kPkgSpec.size(), "body.adb") +
                     listing_entry(7, kPkgSpec.size() + kPkgBody.size(), "rest.ads");
  run_result r = chop({"multi.ada"}, text);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("body.adb"), kPkgBody);
  EXPECT_EQ(read_file("rest.ads"), kUtilSpec + kMain);
  // The only entry at the source's very end: all is skipped, and its unit is empty.
  r = chop({"multi.ada"}, listing_entry(9, kSource.size(), "end.ads"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("end.ads"), "");
}

TEST_F(ChopCliTest, OptionsAndOperandsAsGetoptReadsThem) {
  mkdir("out", 0755);
  std::string plan =
      "splitting multi.ada into: \n   out/pkg.ads \n   out/pkg.adb \n"
      "   out/util.ads \n   out/main.adb \n\n";
  struct {
    std::vector<std::string> args;
    bool existing;  // the unit files exist beforehand
    // Sets POSIXLY_CORRECT, under which getopt stops at the first operand. The same arguments then
    // give status 1 in place of 0, because the unit files exist and -w is not seen as an option.
    bool posix;
    int status;
    std::string out;
  } cases[] = {
      {{"multi.ada", "out"}, false, false, 0, plan},
      {{"-k", "multi.ada", "out"}, false, false, 0, plan},
      {{"multi.ada", "out", "-w"}, true, false, 0, plan},
      {{"multi.ada", "out", "-w"}, true, true, 1, plan},  // -w is a third operand
      {{"-ww", "-k", "multi.ada", "out", "extra"}, true, false, 0, plan},
      {{"multi.ada", "out/"}, false, false, 0, plan},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " ... " + c.args.back());
    for (const char *name : {"out/pkg.ads", "out/pkg.adb", "out/util.ads", "out/main.adb"}) {
      // Clears what the case before wrote, so that only the cases marked as existing meet files
      // already there.
      unlink(name);
      if (c.existing) write_file(name, "old");
    }
    run_options options;
    if (c.posix) options.env_set = {"POSIXLY_CORRECT=1"};
    run_result r = chop(c.args, listing(), options);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The plan is expected from the refused run too: it is printed before existing files stop the
    // run.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(read_file("out/pkg.adb"), c.status == 0 ? kPkgBody : "old");
  }
}

TEST_F(ChopCliTest, BadOptionsAndOperandsStopBeforeAnything) {
  write_file("plain", "");
  // The messages that begin with kChop are in getopt's form, which names the program; the tool's
  // own do not. "--help" is read as a group of short options, so '-' is the first one refused.
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-x", "multi.ada"}, kChop + ": invalid option -- 'x'\n" + kUsage},
      {{"--help"}, kChop + ": invalid option -- '-'\n" + kUsage},
      {{"-rsx", "multi.ada"}, kChop + ": invalid option -- 'x'\n" + kUsage},
      {{}, kUsage},
      {{"-r", "-s"}, kUsage},
      {{"multi.ada", "plain"}, "plain is not a valid directory\n"},
      {{"multi.ada", "missing"}, "missing is not a valid directory\n"},
      {{"multi.ada", ""}, " is not a valid directory\n"},
      {{"-j", "0", "multi.ada"}, "-j takes a number of writers from 1 to 64, not '0'\n" + kUsage},
      {{"-j65", "multi.ada"}, "-j takes a number of writers from 1 to 64, not '65'\n" + kUsage},
      {{"-j", "4x", "multi.ada"}, "-j takes a number of writers from 1 to 64, not '4x'\n" + kUsage},
      {{"-j", "", "multi.ada"}, "-j takes a number of writers from 1 to 64, not ''\n" + kUsage},
      {{"-j", "99999999999", "multi.ada"},
       "-j takes a number of writers from 1 to 64, not '99999999999'\n" + kUsage},
      {{"multi.ada", "-j"}, kChop + ": option requires an argument -- 'j'\n" + kUsage},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The listing is a good one, so a run that went on in spite of its arguments would show in the
    // output and in the tree.
    run_result r = chop(c.args, listing());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"multi.ada", "plain"}));
}

TEST_F(ChopCliTest, DoubleDashMakesADashedNameTheSource) {
  write_file("-odd.adb", kSource);
  run_result r = chop({"-r", "--", "-odd.adb"}, listing_entry(1, 0, "a.adb"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("a.adb"), pragma(1, "-odd.adb") + kSource);
}

TEST_F(ChopCliTest, ExistingFilesStopTheRunUnlessW) {
  // A mode unlike that of a new file, so that the check after the run with -w can tell whether it
  // was carried over.
  write_file("pkg.ads", "old spec", 0600);
  write_file("util.ads", "old util");
  run_result r = chop({"multi.ada"}, listing({"pkg.ads", "pkg.adb", "util.ads"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "splitting multi.ada into: \n   pkg.ads \n   pkg.adb \n   util.ads \n\n");
  EXPECT_EQ(r.err,
            "pkg.ads already exists, use -w to overwrite\n"
            "util.ads already exists, use -w to overwrite\n"
            "no files have been written\n");
  // One existing file is enough to hold back the whole run: even the unit whose name is free is
  // not written.
  EXPECT_FALSE(file_exists("pkg.adb"));
  EXPECT_EQ(read_file("pkg.ads"), "old spec");

  // -w replaces the listed name alone: another hard link keeps the old bytes.
  ASSERT_EQ(link("util.ads", "util.keep"), 0);
  r = chop({"-w", "multi.ada"}, listing({"pkg.ads", "pkg.adb", "util.ads"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("pkg.ads"), kPkgSpec);
  // The mode comes from the file that was replaced; a new file would take 0666 less the umask.
  EXPECT_EQ(file_mode("pkg.ads"), 0600u);
  EXPECT_EQ(read_file("util.ads"), kUtilSpec + kMain);
  EXPECT_EQ(read_file("util.keep"), "old util");
  EXPECT_EQ(list_tree(dir_),
            (std::vector<std::string>{"multi.ada", "pkg.adb", "pkg.ads", "util.ads", "util.keep"}));
}

TEST_F(ChopCliTest, OneNameInTwoDirectoriesNamesTwoFiles) {
  mkdir("a", 0755);
  mkdir("b", 0755);
  // The units pair up by last name but not by path. Treating equal last names as one file would
  // lose a unit.
  run_result r = chop({"multi.ada"}, listing({"a/x.ads", "b/x.ads", "a/y.ads", "b/y.ads"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("a/x.ads"), kPkgSpec);
  EXPECT_EQ(read_file("b/x.ads"), kPkgBody);
  EXPECT_EQ(read_file("b/y.ads"), kMain);
}

TEST_F(ChopCliTest, StatusStopsAt255FailedUnits) {
  // An exit status keeps eight bits, so 300 failures passed on as they are would read as 300 - 256
  // = 44, and 256 of them as success. 254 lies below the limit and is reported exactly.
  for (int units : {254, 300}) {
    std::string text;
    // The directory "missing" is never made, so each unit fails and the count of failures equals
    // the count of entries.
    for (int i = 0; i < units; i++) text += listing_entry(1, 0, "missing/u" + std::to_string(i));
    run_result r = chop({"multi.ada"}, text);
    EXPECT_EQ(r.status, units < 255 ? units : 255);
  }
}

TEST_F(ChopCliTest, UnitsAtOneOffsetLeaveTheFirstEmpty) {
  std::string text = listing_entry(1, 0, "a.ads") + listing_entry(1, 0, "b.ads") +
                     listing_entry(4, kPkgSpec.size(), "c.adb");
  run_result r = chop({"-r", "multi.ada"}, text);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("a.ads"), pragma(1, "multi.ada"));
  EXPECT_EQ(read_file("b.ads"), pragma(1, "multi.ada") + kPkgSpec);
  EXPECT_EQ(read_file("c.adb"), pragma(4, "multi.ada") + kPkgBody + kUtilSpec + kMain);
}

TEST_F(ChopCliTest, SplitsASourceLargerThanItsMemoryLimit) {
  if (!memory_limits_work()) GTEST_SKIP() << "a sanitizer or wrapper needs more address space";
  // A preamble of odd length and a pattern that never repeats at the copy buffer's 4 MiB
  // step show any byte that a chunk of the copy drops, doubles or shifts.
  std::string source = "preamble\n";
  // Counting up with commas gives about 80 MiB of text, more than the 48 MiB limit below lets the
  // tool hold or map at once.
  for (int i = 0; source.size() < (80u << 20); i++) source += std::to_string(i) + ",";
  write_file("big.ada", source);
  run_options limited;
  limited.memory_limit_mib = 48;
  run_result r = chop({"-r", "big.ada"}, listing_entry(2, 9, "big.adb"), limited);
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both strings of 80 MiB.
  EXPECT_TRUE(read_file("big.adb") == pragma(2, "big.ada") + source.substr(9));
}

// An empty listing, or one of blanks, lists no unit; text without a single entry is no
// listing at all (the source given in its place, say), and nothing is written.
TEST_F(ChopCliTest, AListingWithoutAnEntryWritesNoUnitAndTextWithoutOneIsRefused) {
  struct {
    const char *what;
    std::string listing;
    int status;
  } cases[] = {
      {"empty", "", 0},           {"blanks", " \n\t\r\n\f\v", 0},          {"a word", "hello\n", 1},
      {"the source", kSource, 1}, {"a NUL byte", std::string(1, '\0'), 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    run_result r = chop({"multi.ada", "."}, c.listing);
    EXPECT_EQ(r.status, c.status);
    // The blank line that closes the plan tells the two outcomes apart: an accepted listing has it
    // even with no units, a refused one stops after the heading.
    EXPECT_EQ(r.out,
              c.status == 0 ? "splitting multi.ada into: \n\n" : "splitting multi.ada into: \n");
    EXPECT_EQ(r.err, c.status == 0 ? "" : "no unit entry found in the unit listing\n");
    EXPECT_EQ(list_tree(dir_), std::vector<std::string>{"multi.ada"});
  }
}

// A unit whose offset does not begin a line of the source (its listing made from another
// version of it) is warned of, naming its listing line; the split goes on as listed.
TEST_F(ChopCliTest, AnOffsetWithinALineIsWarnedOfAndTheSplitGoesOn) {
  struct {
    const char *what;
    char before;  // the byte before the second unit
    bool warned;
  } cases[] = {
      {"a line feed", '\n', false}, {"a carriage return", '\r', false},
      {"a form feed", '\f', false}, {"a vertical tab", '\v', false},
      {"a letter", 'x', true},      {"a blank", ' ', true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // "unit a" fills bytes 0 to 5 and the tested byte is number 6, so offset 7 is the first byte
    // of "unit b" in every case.
    write_file("multi.ada", std::string("unit a") + c.before + "unit b\n");
    std::string text =
        "header\n" + listing_entry(1, 0, "a.adb") + "\n" + listing_entry(1, 7, "b.adb");
    run_result r = chop({"multi.ada"}, text);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.warned
                         ? "warning: unit listing line 4: offset 7 of output file 'b.adb' does "
                           "not begin a line of source file 'multi.ada'\n"
                         : "");
    EXPECT_EQ(read_file("b.adb"), "unit b\n");
    // The next case runs without -w and would be refused if these files were still there.
    ASSERT_TRUE(shell("rm -f a.adb b.adb"));
  }
}

// ---- The compilation script.

TEST_F(ChopCliTest, ScriptCompilesBodiesAndSpecsWithoutBodies) {
  mkdir("src", 0755);
  mkdir("out", 0755);
  write_file("src/multi.ada", kSource);
  write_file("multi.sh", "an older script, replaced without -w\n", 0644);
  // The script takes the source's name without its directory and suffix, and goes into the current
  // directory: src/multi.ada gives multi.sh, not src/multi.sh or out/multi.sh.
  run_result r = chop({"-s", "src/multi.ada", "out"}, listing());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "splitting src/multi.ada into: \n   out/pkg.ads \n   out/pkg.adb \n"
            "   out/util.ads \n   out/main.adb \n\nscript multi.sh written\n");
  EXPECT_EQ(read_file("multi.sh"),
            "sparc-rtems-gcc -c $* out/pkg.adb\n"
            "sparc-rtems-gcc -c $* out/util.ads\n"
            "sparc-rtems-gcc -c $* out/main.adb\n");
  // The script gets its own mode and does not keep the 0644 of the file it replaces, unlike a unit
  // file replaced under -w.
  EXPECT_EQ(file_mode("multi.sh"), 0700u);
}

TEST_F(ChopCliTest, ScriptSelectionRule) {
  struct {
    std::vector<std::string> units;
    const char *dir;
    std::string script;
  } cases[] = {
      {{"pkg.ads", "pkg.adb"}, nullptr, "sparc-rtems-gcc -c $* pkg.adb\n"},
      {{"util.ads"}, nullptr, "sparc-rtems-gcc -c $* util.ads\n"},
      {{"notes.b", "pkg.ada", "pkg.adb"}, nullptr, "sparc-rtems-gcc -c $* pkg.adb\n"},
      {{"pkg.ada"}, nullptr, "sparc-rtems-gcc -c $* pkg.ada\n"},
      // Only the last character is replaced, and the whole path must match.
      {{"pkg.ads", "pkg.adbx"},
       nullptr,
       "sparc-rtems-gcc -c $* pkg.ads\nsparc-rtems-gcc -c $* pkg.adbx\n"},
      {{"sub/pkg.ads", "pkg.adb"},
       nullptr,
       "sparc-rtems-gcc -c $* sub/pkg.ads\nsparc-rtems-gcc -c $* pkg.adb\n"},
      {{"pkg.ads", "pkg.adb"},
       "lib.adb.d",
       "sparc-rtems-gcc -c $* lib.adb.d/pkg.ads\nsparc-rtems-gcc -c $* lib.adb.d/pkg.adb\n"},
      {{"b.adb", "a.ads", "a.adb"},
       nullptr,
       "sparc-rtems-gcc -c $* b.adb\nsparc-rtems-gcc -c $* a.adb\n"},
      // Names of one character: "s" has its body in "b", which is its own.
      {{"s", "b"}, nullptr, ""},
      {{}, nullptr, ""},
  };
  mkdir("lib.adb.d", 0755);
  mkdir("sub", 0755);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.units));
    write_file("multi.sh", "old script text\n", 0644);
    std::string text;
    for (const std::string &unit : c.units) text += listing_entry(1, 0, unit);
    std::vector<std::string> args = {"-s", "-w", "multi.ada"};
    if (c.dir) args.push_back(c.dir);
    run_result r = chop(args, text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("multi.sh"), c.script);
    EXPECT_EQ(file_mode("multi.sh"), 0700u);
    EXPECT_NE(r.out.find("script multi.sh written\n"), std::string::npos);
  }
}

TEST_F(ChopCliTest, ScriptPassesEveryPathAsOneWordAndItsOwnArguments) {
  // Blanks, a variable, backquotes and single quotes would each be split, expanded or taken away
  // by the shell if the script did not quote the path.
  std::string odd_dir = "my units $HOME `x` 'q'";
  mkdir(odd_dir.c_str(), 0755);
  mkdir("bin", 0755);
  link_standin("bin/sparc-rtems-gcc");
  run_result r = chop({"-s", "multi.ada", odd_dir}, listing({"pkg.ads", "pkg.adb", "-x.ads"}));
  ASSERT_EQ(r.status, 0) << r.err;
  run_options options;
  options.env_set = {"PATH=" + dir_ + "/bin:/usr/bin:/bin", "STANDIN_LOG=" + dir_ + "/log"};
  r = run_program({"/bin/sh", "multi.sh", "-O2", "-Wall"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  // Each pair of brackets holds one argument: the directory with its blanks stays one word, and
  // the script's own arguments arrive as two. pkg.ads is absent because its body is listed.
  EXPECT_EQ(read_file("log"), "compile [-c] [-O2] [-Wall] [" + odd_dir +
                                  "/pkg.adb]\n"
                                  "compile [-c] [-O2] [-Wall] [" +
                                  odd_dir + "/-x.ads]\n");

  // A path that begins with '-' is never taken for an option.
  r = chop({"-s", "multi.ada"}, listing({"-x.adb"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // The log is removed so that what is read next can only come from the second script.
  unlink("log");
  r = run_program({"/bin/sh", "multi.sh"}, options);
  EXPECT_EQ(read_file("log"), "compile [-c] [./-x.adb]\n");
}

}  // namespace

namespace {

// Closed standard descriptors are held where /dev/null cannot be opened for writing (a
// read-only file bound over it in a mount namespace of the test's own, for a user who may
// not write it): standard input stays closed, standard output takes the read-only null,
// and nothing else takes their numbers.
TEST_F(ChopCliTest, ClosedStandardDescriptorsStayUnusableWhereNullIsReadOnly) {
  if (!nobody_may_run(kChop))
    GTEST_SKIP() << "needs root, setpriv and a druxchop that another user may run";
  if (!shell("unshare -m true")) GTEST_SKIP() << "no mount namespace for the test";
  // The tool runs as another user here, who must be able to enter the directory and read the
  // source.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  write_file("read-only null", "", 0444);
  // The shell that mounts gets the tool's path as $0 and hands it on as $0 of the inner shell.
  // That one closes descriptors 0 and 1 and then becomes the tool, after setpriv has given up
  // root, which could open the null for writing in spite of its mode.
  run_result r = run_program(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
       "mount --bind 'read-only null' /dev/null && exec /usr/bin/setpriv --reuid=65534 "
       "--regid=65534 --clear-groups /bin/sh -c 'exec 0<&- 1>&- \"$0\" multi.ada' \"$0\"",
       kChop});
  // Both failures are reported, each on its own line: the listing cannot be read from the closed
  // input, and what was printed cannot be written to the read-only null.
  EXPECT_EQ(r.err,
            "unable to read the unit listing from standard input\n"
            "error writing standard output\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace

namespace {

// The names that exist are found however their directory is looked at: where one read of
// a directory of several rows answers (a plain directory), where no read can be had (a
// directory that the user may search but not read), where a read gives up (a directory of
// thousands of other entries, the existing names most likely among its later ones), and
// where a lookup finds a name that a read spells otherwise (a directory that folds case).
// Each time the run names every existing unit file and writes nothing.
struct existing_case {
  const char *name;
  const char *setup;  // shell commands in the test's directory; out/ holds the units
  bool as_nobody;     // druxchop runs as the user nobody
  bool folds_case;    // out/ is a directory that folds case, on an ext4 image mounted inside
};

const existing_case kExistingCases[] = {
    {"a_plain_directory", "mkdir out && echo old >out/pkg.adb && ln -s ../multi.ada out/main.adb",
     false, false},
    {"a_directory_that_may_be_searched_but_not_read",
     "mkdir out && echo old >out/pkg.adb && ln -s ../multi.ada out/main.adb && chmod 311 out", true,
     false},
    {"a_directory_of_thousands_of_other_entries",
     "mkdir out && (cd out && seq 3000 | xargs touch) && echo old >out/pkg.adb && "
     "ln -s ../multi.ada out/main.adb",
     false, false},
    {"a_directory_that_folds_case", "echo old >out/PKG.ADB && echo old >out/Main.adb", false, true},
};

class ExistingNamesTest : public TempDirTest,
                          public ::testing::WithParamInterface<existing_case> {};

TEST_P(ExistingNamesTest, AreFoundAndNothingIsWritten) {
  const existing_case &row = GetParam();
  write_file("multi.ada", kSource);
  std::vector<std::string> argv = {kChop, "multi.ada", "out"};
  if (row.as_nobody) {
    if (!nobody_may_run(kChop))
      GTEST_SKIP() << "needs root, setpriv and a druxchop that another user may run";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    argv = as_nobody(argv);
  }
  if (row.folds_case) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
    const char *mount =
        "mkdir out && mount -o loop cf.img out && mkdir out/out && chattr +F out/out";
    if (!shell("truncate -s 8M cf.img && mkfs.ext4 -q -O casefold cf.img 2>/dev/null") ||
        !shell(std::string("unshare -m sh -c '") + mount + "' 2>/dev/null"))
      GTEST_SKIP() << "this machine makes or mounts no ext4 image that folds case";
    shell("rm -rf out");
    // The run sees out/ as the folding directory on the image, in a namespace of its own.
    std::string script =
        std::string(mount) + " && cd out && " + row.setup + " && exec \"$0\" ../multi.ada out";
    argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, kChop};
  } else {
    ASSERT_TRUE(shell(row.setup));
  }
  std::vector<std::string> before = list_tree(dir_);
  run_options options;
  options.input = stdin_file;
  options.input_text = listing();
  run_result r = run_program(argv, options);
  EXPECT_EQ(r.err,
            "out/pkg.adb already exists, use -w to overwrite\n"
            "out/main.adb already exists, use -w to overwrite\n"
            "no files have been written\n");
  EXPECT_EQ(r.status, 1);
  if (!row.folds_case) {
    EXPECT_EQ(list_tree(dir_), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Directories, ExistingNamesTest, ::testing::ValuesIn(kExistingCases),
                         [](const ::testing::TestParamInfo<existing_case> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
