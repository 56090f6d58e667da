// druxchop leaves whole files only: on a device that fills part-way and when a signal
// ends it, every unit file holds its new bytes, its old bytes (with -w) or is absent; and
// a -w replacement keeps what the old file had, or leaves the old file.
#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

const std::string kChop = DRUXCHOP_PATH;

// A source of count units of size bytes each, and its listing for the names u1 .. u<count>
// (in the directories d0 .. d<dirs - 1> in turn, where dirs is not 0).
struct split_input {
  std::vector<std::string> units;
  std::string listing;
};

split_input make_input(int count, size_t size, int dirs = 0) {
  split_input input;
  std::string source;
  for (int i = 1; i <= count; i++) {
    std::string unit = "-- unit " + std::to_string(i) + "\n";
    unit += std::string(size - unit.size() - 1, static_cast<char>('a' + i % 26)) + "\n";
    std::string name = "u" + std::to_string(i);
    if (dirs > 0) name = "d" + std::to_string(i % dirs) + "/" + name;
    input.listing += listing_entry(i, static_cast<long long>(source.size()), name);
    input.units.push_back(unit);
    source += unit;
  }
  write_file("multi.ada", source);
  return input;
}

// Runs druxchop with argv, the listing on standard input and library preloaded, which
// makes a fault that no real file system here can be made to give; env is added.
run_result chop_preloading(const char *library, const std::vector<std::string> &argv,
                           const std::string &listing, std::vector<std::string> env = {}) {
  run_options options;
  options.input = stdin_file;
  options.input_text = listing;
  options.env_set = {std::string("LD_PRELOAD=") + library};
  options.env_set.insert(options.env_set.end(), env.begin(), env.end());
  return run_program(argv, options);
}

std::string pragma(int line) {
  char digits[8];
  snprintf(digits, sizeof digits, "%06d", line);
  return std::string("pragma Source_Reference (") + digits + ", \"../multi.ada\");\n";
}

class WholeFilesFaultTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (!shell("mkdir probe && unshare -m sh -c 'mount -t tmpfs -o size=16k tmpfs probe' && "
               "rmdir probe"))
      GTEST_SKIP() << "this machine lets no test mount a tmpfs in a namespace of its own";
  }

  // Runs druxchop in small/, a tmpfs of size_kib mounted in a mount namespace of its own,
  // after setup has run there; what small/ holds afterwards is copied into after/.
  run_result chop_on_small_tmpfs(int size_kib, const std::string &setup,
                                 const std::vector<std::string> &args, const std::string &listing) {
    mkdir("small", 0755);
    std::vector<std::string> argv = {
        "/usr/bin/unshare",
        "-m",
        "/bin/sh",
        "-c",
        "mount -t tmpfs -o size=" + std::to_string(size_kib) + "k tmpfs small && cd small && " +
            setup + " && \"$0\" \"$@\"; status=$?; cp -a . ../after; exit $status",
        kChop};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options options;
    options.input = stdin_file;
    options.input_text = listing;
    return run_program(argv, options);
  }

  // Every name of after/ with its bytes.
  std::map<std::string, std::string> files_after() {
    std::map<std::string, std::string> files;
    for (const std::string &name : list_tree(dir_ + "/after"))
      files[name] = read_file(dir_ + "/after/" + name);
    return files;
  }
};

TEST_F(WholeFilesFaultTest, AFullDeviceLeavesNoPieceOfANewUnit) {
  // Three pages each: the second unit fills the device part-way, then nothing fits.
  split_input input = make_input(4, 10000);
  for (bool pragma_line : {false, true}) {
    SCOPED_TRACE(pragma_line ? "with -r" : "without -r");
    std::vector<std::string> args = {"../multi.ada"};
    if (pragma_line) args.insert(args.begin(), "-r");
    run_result r = chop_on_small_tmpfs(16, "true", args, input.listing);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "error writing output file 'u2'\nerror writing output file 'u3'\n"
              "error writing output file 'u4'\n");
    std::string head = pragma_line ? pragma(1) : "";
    EXPECT_EQ(files_after(), (std::map<std::string, std::string>{{"u1", head + input.units[0]}}));
    ASSERT_TRUE(shell("rm -rf after"));
  }
}

TEST_F(WholeFilesFaultTest, AFullDeviceKeepsEachOldUnitUntilItsNewOneIsWhole) {
  // Old units of one page each; new ones of five: two fit, the third fills the device.
  split_input input = make_input(4, 20000);
  for (bool pragma_line : {false, true}) {
    SCOPED_TRACE(pragma_line ? "with -r" : "without -r");
    std::vector<std::string> args = {"-w", "../multi.ada"};
    if (pragma_line) args.insert(args.begin(), "-r");
    run_result r = chop_on_small_tmpfs(
        64, "for u in u1 u2 u3 u4; do echo old $u >$u; done && chmod 640 u3 && chmod 604 u1", args,
        input.listing);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error writing output file 'u3'\nerror writing output file 'u4'\n");
    std::string head = pragma_line ? pragma(1) : "";
    std::string head2 = pragma_line ? pragma(2) : "";
    EXPECT_EQ(files_after(), (std::map<std::string, std::string>{{"u1", head + input.units[0]},
                                                                 {"u2", head2 + input.units[1]},
                                                                 {"u3", "old u3\n"},
                                                                 {"u4", "old u4\n"}}));
    EXPECT_EQ(file_mode("after/u1"), 0604u);  // the replaced file's mode
    EXPECT_EQ(file_mode("after/u3"), 0640u);  // the kept file's own
    ASSERT_TRUE(shell("rm -rf after"));
  }
}

// Replaced files are freed a little after their renames: a device with room for one more
// page than the old units fills while they are, and each unit then waits for that room.
TEST_F(WholeFilesFaultTest, ADeviceFullOfReplacedFilesStillBeingFreedTakesEveryUnit) {
  split_input input = make_input(200, 4000);
  std::string old = "i=1; while [ $i -le 200 ]; do head -c 4000 /dev/zero >u$i; i=$((i + 1)); done";
  run_result r = chop_on_small_tmpfs(201 * 4, old, {"-w", "../multi.ada"}, input.listing);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::map<std::string, std::string> files = files_after();
  ASSERT_EQ(files.size(), 200u);
  for (int i = 0; i < 200; i++) EXPECT_EQ(files["u" + std::to_string(i + 1)], input.units[i]) << i;
}

// A listing with holes, on a file system in memory: reading it gives the holes no room, so
// that the file system stays as it was (a listing far larger than the file system's room).
TEST_F(WholeFilesFaultTest, ASparseListingTakesNoRoomOnTheFileSystemItIsOn) {
  split_input input = make_input(2, 64);
  write_file("entries", input.listing);
  mkdir("small", 0755);
  run_result r =
      run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                   "mount -t tmpfs -o size=1024k tmpfs small && cp entries small/listing && "
                   "truncate -s 64M small/listing && stat -c %b small/listing >blocks && "
                   "\"$0\" multi.ada <small/listing; status=$?; stat -c %b small/listing >>blocks; "
                   "exit $status",
                   kChop});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::string blocks = read_file("blocks");
  std::string before = blocks.substr(0, blocks.find('\n') + 1);
  EXPECT_EQ(blocks, before + before) << "the listing's blocks before and after the run";
  EXPECT_EQ(read_file("u1"), input.units[0]);
  EXPECT_EQ(read_file("u2"), input.units[1]);
}

// However few descriptors the process may have, the replaced files waiting to be freed and
// the directories held take only what the writers leave spare: every unit is written.
TEST_F(WholeFilesFaultTest, FewDescriptorsLoseNoUnit) {
  if (!descriptor_limits_work()) GTEST_SKIP() << "a wrapper keeps descriptors of its own";
  split_input input = make_input(400, 64, 20);
  const struct {
    int limit;
    const char *writers;
  } cases[] = {{40, "-j1"}, {64, "-j4"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.writers);
    ASSERT_TRUE(
        shell("rm -rf d*; i=0; while [ $i -lt 20 ]; do mkdir d$i; i=$((i + 1)); done; "
              "i=1; while [ $i -le 400 ]; do echo old >d$((i % 20))/u$i; i=$((i + 1)); done"));
    run_options options;
    options.input = stdin_file;
    options.input_text = input.listing;
    options.descriptor_limit = c.limit;
    run_result r = run_program({kChop, c.writers, "-w", "multi.ada"}, options);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (int i = 1; i <= 400; i++) {
      std::string path = "d" + std::to_string(i % 20) + "/u" + std::to_string(i);
      ASSERT_EQ(read_file(path), input.units[i - 1]) << path;
    }
  }
}

TEST_F(WholeFilesFaultTest, AScriptInAFullDirectoryKeepsTheOldOneOrNone) {
  split_input input = make_input(2, 100);
  for (bool old_script : {true, false}) {
    SCOPED_TRACE(old_script ? "over an old script" : "with no script before");
    std::string setup = "head -c 16384 /dev/zero >filler 2>/dev/null; true";
    if (old_script) setup = "echo old script >multi.sh && chmod 750 multi.sh && " + setup;
    run_result r = chop_on_small_tmpfs(16, setup, {"-s", "../multi.ada", ".."}, input.listing);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error writing compilation script 'multi.sh'\n");
    std::vector<std::string> names = {"filler"};
    if (old_script) names.push_back("multi.sh");
    EXPECT_EQ(list_tree(dir_ + "/after"), names);
    if (old_script) {
      EXPECT_EQ(read_file("after/multi.sh"), "old script\n");
      EXPECT_EQ(file_mode("after/multi.sh"), 0750u);
    }
    ASSERT_TRUE(shell("rm -rf after u1 u2"));
  }
}

// When the script's stream cannot be had (memory runs out), the old script keeps its
// bytes and mode, and no empty script takes its name; the units are written.
class ScriptStreamFaultTest : public TempDirTest {};

TEST_F(ScriptStreamFaultTest, AScriptWithoutAStreamKeepsTheOldOneOrNone) {
  if (!preloads_work()) GTEST_SKIP() << kNoPreloads;
  split_input input = make_input(2, 100);
  for (bool old_script : {true, false}) {
    SCOPED_TRACE(old_script ? "over an old script" : "with no script before");
    if (old_script) {
      write_file("multi.sh", "old script\n");
      chmod("multi.sh", 0750);
    }
    run_result r = chop_preloading(FAIL_FDOPEN_PATH, {kChop, "-s", "multi.ada"}, input.listing);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unable to create compilation script 'multi.sh'\n");
    std::vector<std::string> names = {"multi.ada"};
    if (old_script) names.push_back("multi.sh");
    names.insert(names.end(), {"u1", "u2"});
    EXPECT_EQ(list_tree("."), names);
    if (old_script) {
      EXPECT_EQ(read_file("multi.sh"), "old script\n");
      EXPECT_EQ(file_mode("multi.sh"), 0750u);
    }
    ASSERT_TRUE(shell("rm -f multi.sh u1 u2"));
  }
}

// One read of the source that fails (as a failing disk or a network file system can make
// it) costs its own unit alone: that unit is not written, a new one left absent and an
// old one kept, and every later unit has its own bytes.
class ReadFaultTest : public TempDirTest {};

TEST_F(ReadFaultTest, AFailedReadOfOneUnitMovesNoOther) {
  if (!preloads_work()) GTEST_SKIP() << kNoPreloads;
  split_input input = make_input(3, 100);
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "with -w over old units" : "into new files");
    if (overwrite) {
      for (const char *name : {"u1", "u2", "u3"}) write_file(name, std::string("old ") + name);
    }
    std::vector<std::string> argv = {kChop, "multi.ada"};
    if (overwrite) argv.insert(argv.begin() + 1, "-w");
    run_result r = chop_preloading(FAIL_READ_PATH, argv, input.listing, {"DRUX_FAIL_READ_AT=150"});
    EXPECT_EQ(r.err, "error reading source file 'multi.ada'\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file("u1"), input.units[0]);
    if (overwrite)
      EXPECT_EQ(read_file("u2"), "old u2");
    else
      EXPECT_FALSE(file_exists("u2"));
    EXPECT_EQ(read_file("u3"), input.units[2]);
    EXPECT_EQ(list_tree(".").size(), overwrite ? 4u : 3u);  // no temporary
  }
}

// A source whose second unit is large enough that its copy is still under way when its
// file (unnamed, or a temporary with -w) holds bytes, for a signal to come mid-copy: a/u1 of 100
// bytes, b/u2 of 64 MiB, b/u3 of 100, so that the first temporary in b/ is the second unit's.
const char *const kSlowNames[] = {"a/u1", "b/u2", "b/u3"};

split_input make_slow_input() {
  split_input input;
  std::string source;
  const size_t sizes[] = {100, 64 << 20, 100};
  for (int i = 0; i < 3; i++) {
    std::string unit = "-- unit " + std::to_string(i + 1) + "\n";
    unit += std::string(sizes[i] - unit.size() - 1, static_cast<char>('a' + i)) + "\n";
    input.listing += listing_entry(i + 1, static_cast<long long>(source.size()), kSlowNames[i]);
    input.units.push_back(unit);
    source += unit;
  }
  write_file("multi.ada", source);
  write_file("listing", input.listing);
  return input;
}

const char kTemporaryPrefix[] = ".druxchop temporary";

// A run with the listing file on standard input that gets signal_number once files of the
// split hold bytes in b/ (named temporaries with -w, files without a name else), each copy
// resting once its bytes are there (a preloaded library), so that no machine, however
// loaded, lets the split end first.
run_options signalled_mid_copy(bool overwrite, int signal_number) {
  run_options options;
  options.input = stdin_file;
  options.input_path = "listing";
  if (overwrite)
    options.signal_on_entry = std::string("b/") + kTemporaryPrefix;
  else
    options.signal_on_unnamed = "b";
  options.signal_number = signal_number;
  options.env_set = {std::string("LD_PRELOAD=") + SLOW_COPY_PATH};
  return options;
}

// Splits the slow input (with -w over old units, or into new files) with the given number
// of writers and sends signal_number when the second unit's file holds bytes: the run ends
// by it, the first unit stands whole, the second and third hold their old bytes or are
// absent (with several writers, each may be either, or whole); nothing else is left but,
// after SIGKILL, a -w temporary that nothing could remove.
void check_split_ended_mid_copy(const split_input &input, int signal_number, bool overwrite,
                                const char *writers = "1") {
  mkdir("a", 0755);
  mkdir("b", 0755);
  std::map<std::string, std::string> expected = {{"a/u1", input.units[0]}};
  for (int i = 0; i < 3 && overwrite; i++) {
    std::string old = std::string("old ") + kSlowNames[i] + "\n";
    write_file(kSlowNames[i], old);
    if (i > 0) expected[kSlowNames[i]] = old;
  }
  // Without the library the copy goes at its own pace, and the split may end first.
  if (!preloads_work()) GTEST_SKIP() << kNoPreloads;
  run_options options = signalled_mid_copy(overwrite, signal_number);
  std::vector<std::string> argv = {kChop, "-j", writers, "multi.ada"};
  if (overwrite) argv.insert(argv.begin() + 1, "-w");
  run_result r = run_program(argv, options);
  ASSERT_TRUE(r.signal_sent) << "the split ended before its second unit was under way";
  EXPECT_EQ(r.status, -signal_number);
  EXPECT_EQ(r.err, "");
  std::map<std::string, std::string> left;
  for (const std::string &name : list_tree(".")) {
    if (name == "multi.ada" || name == "listing" || name.back() == '/') continue;
    if (overwrite && signal_number == SIGKILL && name.find(kTemporaryPrefix) != std::string::npos) {
      // Named as the man page says: the prefix, a blank and six letters or digits.
      std::string rest = name.substr(name.find(kTemporaryPrefix) + sizeof kTemporaryPrefix - 1);
      EXPECT_EQ(rest.size(), 7u) << name;
      EXPECT_EQ(rest.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1),
                std::string::npos)
          << name;
      EXPECT_EQ(rest[0], ' ') << name;
      continue;
    }
    left[name] = read_file(name);
  }
  // Beside the second unit, other writers may have the first and the third unfinished or
  // done; and the second may be done too where the signal reaches the thread that takes it
  // only later (valgrind runs one thread at a time, and delivers when that one runs).
  for (int i : {0, 1, 2}) {
    if (strcmp(writers, "1") == 0) break;
    const char *name = kSlowNames[i];
    if (left.count(name) && left[name] == input.units[i])
      expected[name] = input.units[i];
    else if (!overwrite)
      expected.erase(name);
    else
      expected[name] = std::string("old ") + name + "\n";
  }
  EXPECT_EQ(first_difference(left, expected), "");
  ASSERT_TRUE(shell("rm -rf a b"));
}

class SignalFaultTest : public TempDirTest {};

// Every signal that a user, a limit or a job control system sends, with and without -w.
TEST_F(SignalFaultTest, ASignalMidCopyLeavesNoPieceAndNoTemporary) {
  split_input input = make_slow_input();
  const int signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE,      SIGALRM,  SIGTERM, SIGUSR1,
                         SIGUSR2, SIGVTALRM, SIGPROF, SIGRTMIN + 3, SIGRTMAX, SIGXCPU};
  for (int signal_number : signals) {
    // valgrind keeps the last real-time signal for itself: the tool never gets it there.
    if (signal_number == SIGRTMAX && getenv("DRUX_TEST_WRAPPER")) continue;
    for (bool overwrite : {false, true}) {
      for (const char *writers : {"1", "4"}) {
        SCOPED_TRACE(std::string(strsignal(signal_number)) + (overwrite ? " with -w" : "") +
                     ", writers: " + writers);
        check_split_ended_mid_copy(input, signal_number, overwrite, writers);
      }
    }
  }
}

// SIGKILL cannot be caught: it may leave a -w temporary, never a piece under a unit's name.
TEST_F(SignalFaultTest, SigkillMidCopyLeavesNoPieceUnderAUnitsName) {
  split_input input = make_slow_input();
  for (bool overwrite : {false, true}) {
    for (const char *writers : {"1", "4"}) {
      SCOPED_TRACE(std::string(overwrite ? "with -w" : "into new files") + ", writers: " + writers);
      check_split_ended_mid_copy(input, SIGKILL, overwrite, writers);
    }
  }
}

// A signal while four writers each have a unit in flight: the run ends by it, every unit
// is as it was (old, or absent), and not one temporary is left.
// Each unit's copy holds once its bytes are there (a preloaded library, for a minute at
// most), so that all four are seen in flight at once however slowly the writers start.
TEST_F(SignalFaultTest, ASignalWhileFourUnitsAreInFlightLeavesNoneOfThem) {
  if (!preloads_work()) GTEST_SKIP() << kNoPreloads;
  std::string source, listing;
  for (int i = 0; i < 4; i++) {
    std::string unit = "-- unit " + std::to_string(i + 1) + "\n";
    unit += std::string((1 << 20) - unit.size() - 1, static_cast<char>('a' + i)) + "\n";
    listing +=
        listing_entry(i + 1, static_cast<long long>(source.size()), "b/u" + std::to_string(i + 1));
    source += unit;
  }
  write_file("multi.ada", source);
  write_file("listing", listing);
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "with -w" : "into new files");
    mkdir("b", 0755);
    for (int i = 0; i < 4 && overwrite; i++) write_file("b/u" + std::to_string(i + 1), "old\n");
    run_options options = signalled_mid_copy(overwrite, SIGTERM);
    options.signal_on_files = 4;
    options.env_set.push_back("DRUX_SLOW_COPY_SECONDS=60");
    std::vector<std::string> argv = {kChop, "-j", "4", "multi.ada"};
    if (overwrite) argv.insert(argv.begin() + 1, "-w");
    run_result r = run_program(argv, options);
    ASSERT_TRUE(r.signal_sent) << "the split ended before four units were under way at once";
    EXPECT_EQ(r.status, -SIGTERM);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> left = list_tree("b");
    // Each was mid-copy: none stands, old files stay as they were.
    std::vector<std::string> expected;
    for (int i = 0; i < 4 && overwrite; i++) {
      std::string name = "u" + std::to_string(i + 1);
      expected.push_back(name);
      EXPECT_EQ(read_file("b/" + name), "old\n");
    }
    EXPECT_EQ(left, expected);  // nothing else: no temporary
    ASSERT_TRUE(shell("rm -rf b"));
  }
}

// A name that something takes while the unit's bytes are copied is left to it: the unit
// is reported, and the units after it are written. Each copy rests once its bytes are there
// (a preloaded library), so that the name is taken before the unit is put in place.
TEST_F(SignalFaultTest, ANameTakenMidCopyIsLeftToWhatTookIt) {
  if (!preloads_work()) GTEST_SKIP() << kNoPreloads;
  split_input input = make_slow_input();
  for (const char *writers : {"1", "4"}) {
    SCOPED_TRACE(std::string("writers: ") + writers);
    mkdir("a", 0755);
    mkdir("b", 0755);
    run_options options;
    options.input = stdin_file;
    options.input_path = "listing";
    options.signal_on_unnamed = "b";
    options.signal_number = 0;
    options.take_name = "b/u2";
    options.env_set = {std::string("LD_PRELOAD=") + SLOW_COPY_PATH};
    run_result r = run_program({kChop, "-j", writers, "multi.ada"}, options);
    ASSERT_TRUE(r.name_taken) << "the split ended before its second unit was under way";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unable to open output file 'b/u2'\n");
    EXPECT_EQ(list_tree("."), (std::vector<std::string>{"a/", "a/u1", "b/", "b/u2", "b/u3",
                                                        "listing", "multi.ada"}));
    EXPECT_EQ(read_file("a/u1"), input.units[0]);
    EXPECT_EQ(read_file("b/u2"), "taken\n");
    EXPECT_EQ(read_file("b/u3"), input.units[2]);
    ASSERT_TRUE(shell("rm -rf a b"));
  }
}

}  // namespace

namespace {

// What a -w replacement carries over from the file it replaces, and what it refuses to
// replace; each case is skipped where the file system or the privilege for it is missing.
class ReplacementFaultTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    write_file("multi.ada",
               "package U1 is end U1;\npackage U2 is end U2;\npackage U3 is end U3;\n");
    listing_ = listing_entry(1, 0, "u1") + listing_entry(2, 22, "u2") + listing_entry(3, 44, "u3");
  }
  run_result chop(std::vector<std::string> argv) {
    run_options options;
    options.input = stdin_file;
    options.input_text = listing_;
    return run_program(argv, options);
  }
  std::string listing_;
};

std::string access_list_text(const char *path) {
  acl_t acl = acl_get_file(path, ACL_TYPE_ACCESS);
  if (!acl) return "none";
  char *text = acl_to_any_text(acl, NULL, ',', 0);
  std::string result = text ? text : "";
  acl_free(text);
  acl_free(acl);
  return result;
}

// Gives path the access list of text; false where the file system keeps none.
bool set_access_list(const char *path, acl_type_t type, const char *text) {
  acl_t acl = acl_from_text(text);
  EXPECT_NE(acl, nullptr) << text;
  int set = acl ? acl_set_file(path, type, acl) : -1;
  acl_free(acl);
  return set == 0;
}

int inode_flags(const char *path) {
  int fd = open(path, O_RDONLY), flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  close(fd);
  return flags;
}

TEST_F(ReplacementFaultTest, KeepsTheAccessListAttributesAndFlagsOfTheReplacedFile) {
  write_file("u1", "old u1\n", 0640);
  if (!set_access_list("u1", ACL_TYPE_ACCESS, "u::rw-,u:12345:rw-,g::r--,m::rw-,o::---"))
    GTEST_SKIP() << "no access lists on this file system";
  if (setxattr("u1", "user.origin", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes on this file system";
  int fd = open("u1", O_RDONLY), flags = 0;
  bool flagged = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_NODUMP_FL | FS_NOATIME_FL;
  flagged = flagged && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  const std::string list = access_list_text("u1");
  struct stat before;
  ASSERT_EQ(stat("u1", &before), 0);

  run_result r = chop({kChop, "-w", "multi.ada"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("u1"), "package U1 is end U1;\n");
  struct stat after;
  ASSERT_EQ(stat("u1", &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name
  EXPECT_EQ(access_list_text("u1"), list);
  EXPECT_EQ(file_mode("u1"), 0660u);  // the list's mask shows as the group's bits
  char value[16] = {};
  EXPECT_EQ(getxattr("u1", "user.origin", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
  if (flagged) {
    EXPECT_EQ(inode_flags("u1") & (FS_NODUMP_FL | FS_NOATIME_FL), FS_NODUMP_FL | FS_NOATIME_FL);
  }
  // A new unit inherits nothing of another.
  EXPECT_EQ(access_list_text("u2"), "user::rw-,group::r--,other::r--");
  EXPECT_EQ(getxattr("u2", "user.origin", value, sizeof value), -1);
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"multi.ada", "u1", "u2", "u3"}));
}

// A new file takes the default access list of its directory; a replacement takes the old
// file's permissions instead, which here have none.
TEST_F(ReplacementFaultTest, AReplacementTakesNoAccessListFromItsDirectory) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  write_file("d/u1", "old u1\n", 0640);
  if (!set_access_list("d", ACL_TYPE_DEFAULT, "u::rwx,u:12345:rwx,g::r-x,m::rwx,o::r-x"))
    GTEST_SKIP() << "no access lists on this file system";
  run_result r = chop({kChop, "-w", "multi.ada", "d"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("d/u1"), "package U1 is end U1;\n");
  EXPECT_EQ(access_list_text("d/u1"), "user::rw-,group::r--,other::---");
  EXPECT_EQ(file_mode("d/u1"), 0640u);
  EXPECT_EQ(access_list_text("d/u2"), "user::rw-,user:12345:rwx,group::r-x,mask::rw-,other::r--");
}

// An unprivileged user's -w replaces only what that user may write, and never a file whose
// attributes the user may not give the new one (file capabilities, here): both keep their
// old bytes, and the other units are replaced.
TEST_F(ReplacementFaultTest, AnotherUsersRunReplacesOnlyWhatItMayWriteAndCarryOver) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  const uid_t nobody = 65534;
  ASSERT_EQ(chown(dir_.c_str(), nobody, nobody), 0);
  write_file("u1", "old u1\n", 0444);
  ASSERT_EQ(chown("u1", nobody, nobody), 0);
  write_file("u2", "old u2\n", 0666);
  vfs_cap_data cap = {};
  cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  cap.data[0].permitted = 1u << CAP_NET_RAW;
  if (setxattr("u2", "security.capability", &cap, XATTR_CAPS_SZ_2, 0) != 0)
    GTEST_SKIP() << "no file capabilities on this file system";
  write_file("u3", "old u3\n", 0644);
  ASSERT_EQ(chown("u3", nobody, nobody), 0);

  run_result r = chop(as_nobody({kChop, "-w", "multi.ada"}));
  EXPECT_EQ(r.err,
            "unable to open output file 'u1'\n"
            "unable to keep the attributes of output file 'u2': Operation not permitted\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file("u1"), "old u1\n");
  EXPECT_EQ(file_mode("u1"), 0444u);
  EXPECT_EQ(read_file("u2"), "old u2\n");
  EXPECT_EQ(getxattr("u2", "security.capability", NULL, 0), XATTR_CAPS_SZ_2);
  EXPECT_EQ(read_file("u3"), "package U3 is end U3;\n");
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"multi.ada", "u1", "u2", "u3"}));
}

// A write takes file capabilities and set-id bits away: they are given to the new file
// after its bytes, and stay, as does the group of a set-gid file.
TEST_F(ReplacementFaultTest, KeepsCapabilitiesAndSetIdBitsGivenAfterTheBytes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give file capabilities";
  write_file("u1", "old u1\n", 0755);
  vfs_cap_data cap = {};
  cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  cap.data[0].permitted = 1u << CAP_NET_RAW;
  if (setxattr("u1", "security.capability", &cap, XATTR_CAPS_SZ_2, 0) != 0)
    GTEST_SKIP() << "no file capabilities on this file system";
  write_file("u2", "old u2\n");
  write_file("u3", "old u3\n");
  ASSERT_EQ(chmod("u2", 04755), 0);
  ASSERT_EQ(chown("u3", 0, 100), 0);  // root's own file, in another group than root's
  ASSERT_EQ(chmod("u3", 02775), 0);
  run_result r = chop({kChop, "-w", "multi.ada"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("u1"), "package U1 is end U1;\n");
  EXPECT_EQ(getxattr("u1", "security.capability", NULL, 0), XATTR_CAPS_SZ_2);
  EXPECT_EQ(file_mode("u2"), 04755u);
  EXPECT_EQ(file_mode("u3"), 02775u);
  struct stat st;
  ASSERT_EQ(stat("u3", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 100u);
}

// Set-id bits that the system refuses to give the new file (fchmod refused, here by a
// preloaded library) keep the old file, with or without attributes beside them.
TEST_F(ReplacementFaultTest, SetIdBitsThatCannotBeGivenKeepTheOldFile) {
  if (!preloads_work()) GTEST_SKIP() << kNoPreloads;
  write_file("u1", "old u1\n");
  write_file("u2", "old u2\n");
  ASSERT_EQ(chmod("u1", 04755), 0);
  ASSERT_EQ(chmod("u2", 02755), 0);
  if (setxattr("u2", "user.origin", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes on this file system";
  run_result r = chop_preloading(FAIL_FCHMOD_PATH, {kChop, "-w", "multi.ada"}, listing_);
  EXPECT_EQ(r.err,
            "unable to keep the attributes of output file 'u1': Operation not permitted\n"
            "unable to keep the attributes of output file 'u2': Operation not permitted\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file("u1"), "old u1\n");
  EXPECT_EQ(file_mode("u1"), 04755u);
  EXPECT_EQ(read_file("u2"), "old u2\n");
  EXPECT_EQ(file_mode("u2"), 02755u);
  EXPECT_EQ(read_file("u3"), "package U3 is end U3;\n");
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"multi.ada", "u1", "u2", "u3"}));
}

// Calls that fail for another reason than a refusal (EIO, as a network or FUSE file system
// gives it), preloaded: an owner that cannot be given keeps the old file and is told, never
// dropped for the group alone; a unit whose temporary cannot be removed is told as failed,
// then its temporary; a source that cannot be examined once opened is a failed read.
TEST_F(ReplacementFaultTest, CallsThatFailForAnotherReasonAreToldAsWhatFailed) {
  if (!preloads_work()) GTEST_SKIP() << kNoPreloads;
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  write_file("u1", "old u1\n");
  ASSERT_EQ(chown("u1", 65534, 0), 0);  // the group is the one the new file gets anyway
  run_result r = chop_preloading(FAIL_CALL_PATH, {kChop, "-w", "multi.ada"}, listing_,
                                 {"DRUX_FAIL_CALL=fchown"});
  EXPECT_EQ(r.err, "unable to keep the attributes of output file 'u1': Input/output error\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file("u1"), "old u1\n");
  EXPECT_EQ(read_file("u2"), "package U2 is end U2;\n");

  split_input input = make_input(2, 2000);
  write_file("u1", "old u1\n");
  run_options options;
  options.input = stdin_file;
  options.input_text = input.listing;
  options.file_size_limit = "2";  // 1 KiB: each unit's write fails
  options.env_set = {std::string("LD_PRELOAD=") + FAIL_CALL_PATH, "DRUX_FAIL_CALL=unlinkat"};
  r = run_program({kChop, "-w", "multi.ada"}, options);
  std::vector<std::string> left;
  for (const std::string &name : list_tree(".")) {
    if (name.rfind(kTemporaryPrefix, 0) == 0) left.push_back(name);
  }
  ASSERT_EQ(left.size(), 2u);
  auto stays = [](const std::string &name) {
    return "unable to remove temporary file '" + name + "': Input/output error\n";
  };
  std::string first = "error writing output file 'u1'\n",
              second = "error writing output file 'u2'\n";
  EXPECT_TRUE(r.err == first + stays(left[0]) + second + stays(left[1]) ||
              r.err == first + stays(left[1]) + second + stays(left[0]))
      << r.err;
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(read_file("u1"), "old u1\n");

  if (!preloads_reach_every_call()) GTEST_SKIP() << kCallsTakenBySanitizer;
  r = chop_preloading(FAIL_CALL_PATH, {kChop, "-w", "multi.ada"}, input.listing,
                      {"DRUX_FAIL_CALL=fstat", "DRUX_FAIL_PATH=" + dir_ + "/multi.ada"});
  EXPECT_EQ(r.err, "error reading source file 'multi.ada'\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file("u1"), "old u1\n");

  // What the old file has that cannot be learned (its inode flags, its attributes) keeps
  // it, as one that cannot be given would.
  write_file("u2", "old u2\n");
  for (const char *call : {"ioctl", "flistxattr"}) {
    SCOPED_TRACE(call);
    r = chop_preloading(FAIL_CALL_PATH, {kChop, "-w", "multi.ada"}, input.listing,
                        {std::string("DRUX_FAIL_CALL=") + call});
    EXPECT_EQ(r.err,
              "unable to keep the attributes of output file 'u1': Input/output error\n"
              "unable to keep the attributes of output file 'u2': Input/output error\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file("u1"), "old u1\n");
    EXPECT_EQ(read_file("u2"), "old u2\n");
  }

  // A write that stores nothing (here the pragma's), into a replacement or a new file, is a
  // write that failed.
  ASSERT_EQ(unlink("u2"), 0);
  r = chop_preloading(FAIL_CALL_PATH, {kChop, "-r", "-w", "multi.ada"}, input.listing,
                      {"DRUX_FAIL_CALL=write"});
  EXPECT_EQ(r.err, "error writing output file 'u1'\nerror writing output file 'u2'\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file("u1"), "old u1\n");
  EXPECT_FALSE(file_exists("u2"));
}

// A user who may not give a file away keeps its group where the user belongs to it, and
// its set-id bits on the user's own files; where the group cannot be kept (the user is no
// member), the old file stays and the unit is reported. A file whose group may write it,
// of a group the user is no member of, is one the user may not write: turned away before
// anything is made.
TEST_F(ReplacementFaultTest, AnotherUsersRunKeepsTheGroupOrTheOldFile) {
  if (!nobody_may_run(kChop)) GTEST_SKIP() << "needs root, setpriv and a druxchop nobody may run";
  const uid_t nobody = 65534;
  const gid_t users = 100;
  ASSERT_EQ(chown(dir_.c_str(), nobody, nobody), 0);
  write_file("multi.ada", read_file("multi.ada") + "package U4 is end U4;\n");
  listing_ += listing_entry(4, 66, "u4");
  write_file("u4", "old u4\n", 0664);
  write_file("u1", "old u1\n", 0664);
  ASSERT_EQ(chown("u1", 0, users), 0);
  write_file("u2", "old u2\n", 0666);
  write_file("u3", "old u3\n");
  ASSERT_EQ(chown("u3", nobody, nobody), 0);
  ASSERT_EQ(chmod("u3", 06755), 0);
  run_result r = chop({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                       "--groups=" + std::to_string(users), kChop, "-w", "multi.ada"});
  EXPECT_EQ(r.err,
            "unable to keep the attributes of output file 'u2': Operation not permitted\n"
            "unable to open output file 'u4'\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file("u4"), "old u4\n");
  struct stat st;
  ASSERT_EQ(stat("u1", &st), 0);
  EXPECT_EQ(read_file("u1"), "package U1 is end U1;\n");
  EXPECT_EQ(st.st_uid, nobody);  // only root gives a file away
  EXPECT_EQ(st.st_gid, users);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_EQ(stat("u2", &st), 0);
  EXPECT_EQ(read_file("u2"), "old u2\n");
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(read_file("u3"), "package U3 is end U3;\n");
  EXPECT_EQ(file_mode("u3"), 06755u);
  EXPECT_EQ(list_tree(dir_), (std::vector<std::string>{"multi.ada", "u1", "u2", "u3", "u4"}));
}

// A user who may give files away (CAP_CHOWN alone) but not change the mode of another's
// file replaces root's world-writable file: the new file is given to root first, and then
// needs nothing that only the owner may give, as it has no attributes and was made with
// the old mode (under umask 0).
TEST_F(ReplacementFaultTest, AUserWhoMayOnlyGiveFilesAwayReplacesAnothersFile) {
  if (!nobody_may_run(kChop)) GTEST_SKIP() << "needs root, setpriv and a druxchop nobody may run";
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  write_file("u1", "old u1\n", 0666);
  if (listxattr("u1", NULL, 0) != 0) GTEST_SKIP() << "files here carry extended attributes";
  std::vector<std::string> argv = sh_command(
      "umask 0; exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
      "--inh-caps=+chown --ambient-caps=+chown \"$0\" -w multi.ada");
  argv.push_back(kChop);
  run_result r = chop(argv);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat("u1", &st), 0);
  EXPECT_EQ(read_file("u1"), "package U1 is end U1;\n");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// The checks look at the rows' files one after the other: a file that another process
// moves from one unit's name to another's between the two looks is seen under both, yet
// the two names never held one file at once. Both units are replaced.
TEST_F(ReplacementFaultTest, AFileMovedBetweenTheChecksLooksIsNotTwoUnitsFile) {
  if (!preloads_work()) GTEST_SKIP() << kNoPreloads;
  split_input input = make_input(2, 64);
  write_file("u1", "old u1\n");
  write_file("u2", "old u2\n");
  run_result r = chop_preloading(MOVE_ON_LOOK_PATH, {kChop, "-w", "multi.ada"}, input.listing,
                                 {"DRUX_MOVE_ON_LOOK=u2", "DRUX_MOVE_FROM=u1"});
  ASSERT_TRUE(file_exists("u1.moved")) << "the file was never moved between the looks";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("u1"), input.units[0]);
  EXPECT_EQ(read_file("u2"), input.units[1]);
}

// Two -w runs over one directory at once: each one's renames free inode numbers that the
// other's new files take, and neither takes those for files of its own.
TEST_F(ReplacementFaultTest, TwoRunsAtOnceOverOneDirectoryRefuseNothing) {
  split_input input = make_input(300, 64);
  write_file("listing", input.listing);
  run_options from_listing;
  from_listing.input = stdin_file;
  from_listing.input_path = "listing";
  ASSERT_EQ(run_program({kChop, "multi.ada"}, from_listing).status, 0);
  std::string twice =
      "for i in 1 2 3 4 5 6; do \"$0\" -w multi.ada <listing >/dev/null & a=$!;"
      " \"$0\" -w multi.ada <listing >/dev/null; b=$?; wait $a; echo \"$? $b\"; done";
  std::vector<std::string> argv = sh_command(twice);
  argv.push_back(kChop);
  run_result r = run_program(argv);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "0 0\n0 0\n0 0\n0 0\n0 0\n0 0\n");
  for (int i = 0; i < 300; i++) ASSERT_EQ(read_file("u" + std::to_string(i + 1)), input.units[i]);
}

}  // namespace

namespace {

// Runs script under sh in a mount namespace of its own, with druxchop as $0 and a new
// directory under /tmp as $1, in which the script makes an image and mounts it on mnt (or
// prints "unmountable"); the directory and all in it are removed afterwards, also what a
// script that failed half-way left there. env is added to the environment of every program
// the script runs.
run_result run_on_image(const std::string &script, const std::vector<std::string> &arguments = {},
                        const std::vector<std::string> &env = {}) {
  char dir[] = "/tmp/drux-image-XXXXXX";
  if (!mkdtemp(dir)) return {};
  std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, kChop, dir};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  run_options options;
  options.env_set = env;
  run_result r = run_program(argv, options);
  // The mounts were the namespace's own, and went with it: nothing here leads elsewhere.
  remove_tree(dir);
  return r;
}

// On a file system that shares the blocks of a copy (XFS), the kernel's copy of a unit
// takes no room: a split on a nearly full device goes through where copying each unit's
// bytes through the buffer would need the room of the whole source. Room is left for the
// trial of the buffer alone, and then not even for that: a unit that finds no room in the
// buffer's trial is copied by the kernel, and so is every later one. A kernel copy that
// fails once for want of room (a preloaded library makes the first one fail so) is no
// refusal of the kernel: the unit is tried again there, and the later ones go there too.
TEST(CloningFileSystemFaultTest, ANearlyFullDeviceTakesEveryUnitThroughTheKernelCopy) {
  if (geteuid() != 0 || access("/usr/sbin/mkfs.xfs", X_OK) != 0 ||
      access("/dev/loop-control", F_OK))
    GTEST_SKIP() << "needs root, mkfs.xfs and loop devices for an XFS image";
  // 40 units of 4 MiB, each on a block boundary, then a filler that leaves 10 MiB free
  // (room for the 8 MiB that the buffer copies while the two ways are timed), or 2 MiB.
  struct {
    const char *room, *failing;
  } cases[] = {{"10485760", ""}, {"2097152", ""}, {"2097152", "copy_file_range"}};
  for (const auto &c : cases) {
    std::string room = c.room;
    SCOPED_TRACE("room left: " + room + (*c.failing ? ", the first kernel copy failing" : ""));
    if (*c.failing && !preloads_work()) GTEST_SKIP() << kNoPreloads;  // the last case
    std::string script =
        "set -e; cd \"$1\"; truncate -s 320M image; mkdir mnt;"
        "mkfs.xfs -q -m reflink=1 image && mount -o loop image mnt 2>/dev/null ||"
        "  { echo unmountable; exit; };"
        "cd mnt; i=0; : >listing;"
        "while [ $i -lt 40 ]; do"
        "  echo \"U line $((i + 1)), offset $((i * 4194304)), file name u$i\" >>listing;"
        "  { printf -- '-- unit %07d\\n' $i; head -c 4194287 /dev/zero | tr '\\0' x; echo; }"
        "  >>multi.ada; i=$((i + 1)); done;"
        "sync multi.ada; free=$(df -B1 --output=avail . | tail -n 1); fallocate -l $((free - "
        "$2)) filler;"
        "status=0; DRUX_FAIL_CALL=$3 \"$0\" multi.ada <listing >/dev/null || status=$?;"
        "echo \"status $status\";"
        "i=0; while [ $i -lt 40 ]; do cat u$i; i=$((i + 1)); done | cmp - multi.ada && echo whole";
    std::vector<std::string> env;
    if (*c.failing) env.push_back(std::string("LD_PRELOAD=") + FAIL_CALL_PATH);
    run_result r = run_on_image(script, {room, c.failing}, env);
    if (r.out == "unmountable\n")
      GTEST_SKIP() << "this machine mounts no XFS image in a namespace of a test's own";
    EXPECT_EQ(r.out, "status 0\nwhole\n") << r.err;
  }
}

// A file system that makes no file without a name (here an ext2 image served through
// FUSE, which also cannot rename without replacing) takes each new unit through a
// temporary name, which is gone when the split ends. The script first shows, through perl
// (part of every Debian system), that the image makes no such file.
TEST(NamedTemporaryFaultTest, AFileSystemWithoutUnnamedFilesTakesNewUnitsThroughTemporaries) {
  if (geteuid() != 0 || access("/usr/bin/fuse2fs", X_OK) != 0 || access("/dev/fuse", F_OK))
    GTEST_SKIP() << "needs root, fuse2fs and /dev/fuse for a FUSE file system";
  std::string script =
      "cd \"$1\"; truncate -s 8M image; mkdir mnt; mkfs.ext2 -q image;"
      "fuse2fs -o fakeroot,hard_remove image mnt 2>/dev/null || { echo unmountable; exit; }; cd "
      "mnt;"
      "perl -e 'sysopen(F, \".\", " +
      std::to_string(O_WRONLY | O_TMPFILE) +
      ", 0600) or print \"no unnamed files\\n\"';"
      "printf 'package U1 is end U1;\\npackage U2 is end U2;\\n' >multi.ada;"
      "printf 'U1 line 1, offset 0, file name u1.ads\\nU2 line 2, offset 22, file name "
      "u2.ads\\n' | \"$0\" multi.ada >/dev/null; echo \"status $?\"; ls -A; cat u1.ads u2.ads;"
      "cd ..; umount mnt";
  run_result r = run_on_image(script);
  if (r.out == "unmountable\n")
    GTEST_SKIP() << "this machine mounts no FUSE file system in a test's namespace";
  EXPECT_EQ(
      r.out,
      "no unnamed files\nstatus 0\nlost+found\nmulti.ada\nu1.ads\nu2.ads\npackage U1 is end U1;\n"
      "package U2 is end U2;\n")
      << r.err;
}

}  // namespace
