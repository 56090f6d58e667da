// What the tests share: a fresh temporary directory, files, and running a program.
#ifndef TESTING_TEST_UTIL_H_
#define TESTING_TEST_UTIL_H_

#include <ctype.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

// Where standard input of a program run comes from.
enum stdin_kind { stdin_null, stdin_file, stdin_pipe, stdin_closed, stdin_terminal };

struct run_options {
  stdin_kind input = stdin_null;
  std::string input_text;              // the file's or the pipe's bytes
  std::string input_path;              // with stdin_file: this file instead of input_text
  std::vector<std::string> env_set;    // NAME=VALUE pairs added to the environment
  std::vector<std::string> env_unset;  // names taken out of the environment
  std::string file_size_limit;         // ulimit -f in 512-byte blocks (SIGXFSZ as inherited)
  size_t memory_limit_mib = 0;         // limit of the address space, when not 0
  size_t stack_limit_kib = 0;          // limit of the stack, which bounds exec's arguments
  int descriptor_limit = 0;            // limit of the open descriptors, when not 0
  std::string stdout_path;             // standard output to this file instead of captured
  bool stdout_closed = false;          // standard output closed instead of captured
  bool stderr_to_stdout = false;       // standard error into standard output's capture
  bool sigchld_ignored = false;        // the program starts with SIGCHLD ignored
  unsigned timeout_seconds = 120;      // a run still going then is ended by SIGALRM
  // When set, the program gets signal_number as soon as a file whose name begins with this
  // path's last component holds bytes in its directory (relative to the current one).
  std::string signal_on_entry;
  // When set, the same as soon as the program holds a file without a name, holding bytes, in
  // this directory.
  std::string signal_on_unnamed;
  int signal_on_files = 1;      // how many such files there must be at once
  int signal_number = SIGTERM;  // 0 sends nothing
  // When set, this file is made (new, holding "taken\n") just before the signal goes out.
  std::string take_name;
};

struct run_result {
  int status = -1;           // exit status, or minus the signal that ended the program
  bool signal_sent = false;  // the entry or the unnamed file appeared and the signal went out
  bool name_taken = false;   // take_name was made new then
  std::string out;
  std::string err;
};

// Runs argv[0] with argv in the current directory and captures both output streams.
// Under DRUX_TEST_WRAPPER the project's own programs run inside that command, which must
// log nothing into the directory that "{logs}" in it names.
run_result run_program(const std::vector<std::string> &argv, const run_options &options = {});

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644);
mode_t file_mode(const std::string &path);  // permission bits, or 0 when missing
bool file_exists(const std::string &path);  // anything at all, links not followed
// Every name below dir with what it holds: the bytes and mode of a regular file, the
// target of a link, the kind of anything else.
std::map<std::string, std::string> snapshot_tree(const std::string &dir);
// The names whose entries differ between two snapshots, sorted.
std::vector<std::string> changed_names(const std::map<std::string, std::string> &before,
                                       const std::map<std::string, std::string> &after);
// Runs a shell command in the current directory; answers whether it succeeded.
bool shell(const std::string &command);
// The argument vector that runs script with sh -c.
std::vector<std::string> sh_command(const std::string &script);

// Makes count hard links to object in dir, each named by a path of about 200 bytes, and
// answers their paths: a link of more objects than one command line can carry.
std::vector<std::string> many_object_links(const std::string &dir, const std::string &object,
                                           int count);

// One entry of a unit listing, as the compiler's unit lister writes it.
std::string listing_entry(long long line, long long offset, const std::string &name,
                          const std::string &unit = "U");

// ---- Tables of named rows for value-parameterised tests.

// A row with its optional fields set by edit, so that they are set by name.
template <typename Row, typename Edit>
Row with(Row row, Edit edit) {
  edit(row);
  return row;
}

// The rows of several groups, in order.
template <typename Row>
std::vector<Row> all_rows(std::initializer_list<std::vector<Row> (*)()> groups) {
  std::vector<Row> rows;
  for (auto group : groups) {
    std::vector<Row> some = group();
    rows.insert(rows.end(), some.begin(), some.end());
  }
  return rows;
}

// Prints a table's row by its what, in test names and failure messages; for a row type
// of a test file's own, in its namespace.
#define DRUX_PRINT_ROW_AS_ITS_WHAT(Row)                    \
  inline void PrintTo(const Row &row, std::ostream *out) { \
    *out << row.what;                                      \
  }

// Names each test of a table after its row's what, every character other than a letter
// or a digit made '_', as GoogleTest requires.
struct row_name {
  template <typename Row>
  std::string operator()(const testing::TestParamInfo<Row> &info) const {
    std::string name;
    for (char c : info.param.what) name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
  }
};

// Why shell commands that make a device node cannot run here, or "" when they can.
std::string device_node_unsupported(const std::string &setup);

// Every name below dir, sorted, with "/" after directories; dir itself left out.
std::vector<std::string> list_tree(const std::string &dir);

// Removes dir and everything below it, following no link.
void remove_tree(const std::string &dir);

// Runs each test in a fresh temporary directory that is its current directory, with the
// umask 022 that the tests assume.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;  // absolute path of the temporary directory

 private:
  std::string old_cwd_;
  mode_t old_umask_ = 0;
};

// Gives every signal its default action and empties the signal mask, whatever the test
// run inherited (nohup ignores SIGHUP, a shell without job control SIGINT and SIGQUIT): a
// child of a test starts as a child of an interactive shell would.
void default_signals();
// "" when got holds the files of want with their bytes, and nothing else; else the first
// file that differs, by its size and the offset of its first different byte (files of
// megabytes are never printed).
std::string first_difference(const std::map<std::string, std::string> &got,
                             const std::map<std::string, std::string> &want);

// Whether a test may limit a program's address space: not under a sanitizer or a wrapper.
bool memory_limits_work();
// Whether a limit of descriptors reaches the program alone (a wrapper such as valgrind
// keeps descriptors of its own under it).
bool descriptor_limits_work();
// argv run as the user nobody, through setpriv (which only root may do).
std::vector<std::string> as_nobody(const std::vector<std::string> &argv);
// Whether the user nobody may run program (root runs the tests, setpriv is there, and
// every directory above program lets others through).
bool nobody_may_run(const std::string &program);
// Whether a test may limit a program's processes: not under AddressSanitizer, whose leak
// check at the end needs one.
bool process_limits_work();
// Whether a library may be preloaded into the tools: not where AddressSanitizer's runtime
// is a shared library, which must come first.
bool preloads_work();
// Why a test that preloads a library is skipped where preloads_work() says no.
constexpr char kNoPreloads[] =
    "AddressSanitizer's shared runtime (g++'s) must be loaded before any preloaded library";

// Whether a preloaded library stands before every call it defines: not under
// ThreadSanitizer, whose runtime in the program takes fstat, ioctl, flistxattr and write
// itself.
bool preloads_reach_every_call();
constexpr char kCallsTakenBySanitizer[] =
    "ThreadSanitizer's runtime takes the call before any preloaded library";

// Makes path a link to the stand-in binder and compiler driver, standin_tool.sh.
void link_standin(const std::string &path);
// Makes dir with the stand-in binder and compiler driver under their default names.
void make_standin_tools(const std::string &dir);

#endif  // TESTING_TEST_UTIL_H_
