// What the tests share: a fresh temporary directory, files, and running a program.
#include "testing/test_util.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// A test binary started with a standard descriptor closed (by a job runner, or `0<&-`)
// would hand that number to the first file a test opens, and the tests' own redirections
// of 0, 1 and 2 would then close it under them: each closed one is /dev/null instead,
// before any test runs. The tools' own handling of closed descriptors is tested by
// closing them in the child that runs a tool.
__attribute__((constructor)) void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) close(opened);  // only the lowest free number is taken
  }
}

// Makes a directory of the tree open to its owner, so that its entries can go. Nothing
// but directories is touched, and links are never followed: a link in a test's tree may
// lead to /dev/zero or to a file of the source tree.
int open_directory(const char *path, const struct stat *st, int, struct FTW *) {
  if (S_ISDIR(st->st_mode)) chmod(path, 0700);
  return 0;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

// Closes every descriptor from 3 on but keep (-1 for none): a program runs with what the
// test gives it alone, not what the test runner left open.
void close_the_rest(int keep) {
  if (keep < 3) {
    close_range(3, ~0u, 0);
    return;
  }
  if (keep > 3) close_range(3, static_cast<unsigned>(keep) - 1, 0);
  close_range(static_cast<unsigned>(keep) + 1, ~0u, 0);
}

void child_setup(const run_options &options, int stdin_pipe_read, const std::string &out,
                 const std::string &err) {
  default_signals();
  if (options.sigchld_ignored) signal(SIGCHLD, SIG_IGN);
  int master = -1;
  if (options.input == stdin_closed) {
    close(0);
  } else if (options.input == stdin_terminal) {
    // The master stays open in the program, so the terminal does not hang up under it.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(126);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    dup2(terminal, 0);
    close(terminal);
  } else if (options.input == stdin_pipe) {
    dup2(stdin_pipe_read, 0);
    close(stdin_pipe_read);
  } else {
    std::string file = options.input_path.empty() ? ".stdin" : options.input_path;
    const char *name = options.input == stdin_file ? file.c_str() : "/dev/null";
    int fd = open(name, O_RDONLY);
    dup2(fd, 0);
    close(fd);
  }
  int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.stdout_path.empty()) {
    close(out_fd);
    out_fd = open(options.stdout_path.c_str(), O_WRONLY);
  }
  dup2(out_fd, 1);
  dup2(options.stderr_to_stdout ? out_fd : err_fd, 2);
  close(out_fd);
  close(err_fd);
  if (options.stdout_closed) close(1);
  // A pending alarm survives exec, so a program that hangs ends with SIGALRM.
  if (options.timeout_seconds > 0) alarm(options.timeout_seconds);
  for (const std::string &pair : options.env_set) putenv(strdup(pair.c_str()));
  for (const std::string &name : options.env_unset) unsetenv(name.c_str());
  if (!options.file_size_limit.empty()) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = strtoul(options.file_size_limit.c_str(), NULL, 10) * 512;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (options.stack_limit_kib > 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = options.stack_limit_kib << 10;
    setrlimit(RLIMIT_STACK, &limit);
  }
  if (options.descriptor_limit > 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.descriptor_limit);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (options.memory_limit_mib > 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = options.memory_limit_mib << 20;
    setrlimit(RLIMIT_AS, &limit);
  }
  close_the_rest(master);
}

// How many times longer a run under the wrapper may take before it counts as hung.
const unsigned kWrappedSlowdown = 5;

// DRUX_TEST_WRAPPER, split at blanks: a command (valgrind, say) that the tests put in front
// of every run of the project's own programs; "{logs}" in it names a fresh directory.
std::vector<std::string> tool_wrapper(const std::string &program, std::string *logs) {
  std::vector<std::string> words;
  const char *wrapper = getenv("DRUX_TEST_WRAPPER");
  if (!wrapper || (program != DRUXCHOP_PATH && program != DRUXBINDLINK_PATH)) return words;
  char dir[] = "/tmp/drux-wrapper-XXXXXX";
  if (!mkdtemp(dir)) return words;
  *logs = dir;
  std::istringstream split(wrapper);
  for (std::string word; split >> word;) {
    size_t at = word.find("{logs}");
    if (at != std::string::npos) word.replace(at, 6, *logs);
    words.push_back(word);
  }
  return words;
}

// What the wrapper logged for a run and the processes it forked, which must be nothing.
void check_wrapper_logs(const std::string &logs) {
  for (const std::string &name : list_tree(logs)) {
    std::string log = read_file(logs + "/" + name);
    if (!log.empty()) ADD_FAILURE() << "the wrapper reported:\n" << log;
  }
  remove_tree(logs);
}

// Whether this build runs under AddressSanitizer (g++ says so by a macro, clang++ by a
// feature), whose leak check at the end needs a process of its own.
bool built_with_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

bool built_with_thread_sanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Whether this process holds AddressSanitizer's runtime as a shared library (g++'s way;
// clang++ links it into the program), which refuses to start after a preloaded one. The
// tools are built as the tests are, so they hold it too.
bool shared_address_sanitizer_runtime() {
  auto is_it = [](struct dl_phdr_info *info, size_t, void *) {
    const char *name = strrchr(info->dlpi_name, '/');
    return strncmp(name ? name + 1 : info->dlpi_name, "libasan.so", 10) == 0 ? 1 : 0;
  };
  return dl_iterate_phdr(is_it, nullptr) != 0;
}

// How many files in dir have a name that begins with prefix and hold bytes already.
int has_entry(const std::string &dir, const std::string &prefix) {
  DIR *stream = opendir(dir.c_str());
  if (!stream) return 0;
  int found = 0;
  while (struct dirent *entry = readdir(stream)) {
    struct stat st;
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
        fstatat(dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > 0)
      found++;
  }
  closedir(stream);
  return found;
}

// How many regular files without a name in dir that hold bytes already child holds.
int holds_unnamed(pid_t child, const std::string &dir) {
  char *absolute = realpath(dir.c_str(), NULL);
  if (!absolute) return 0;
  std::string prefix = std::string(absolute) + "/";
  free(absolute);
  std::string fds = "/proc/" + std::to_string(child) + "/fd";
  DIR *stream = opendir(fds.c_str());
  if (!stream) return 0;
  int found = 0;
  while (struct dirent *entry = readdir(stream)) {
    std::string link = fds + "/" + entry->d_name;
    char target[PATH_MAX];
    ssize_t length = readlink(link.c_str(), target, sizeof target);
    struct stat st;
    if (length > 0 && std::string(target, length).compare(0, prefix.size(), prefix) == 0 &&
        stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 && st.st_size > 0)
      found++;
  }
  closedir(stream);
  return found;
}

// Whether what options wait for has appeared: an entry by the prefix of its path's last
// component, or an unnamed file in a directory.
bool trigger_seen(pid_t child, const run_options &options) {
  if (!options.signal_on_unnamed.empty())
    return holds_unnamed(child, options.signal_on_unnamed) >= options.signal_on_files;
  const std::string &path = options.signal_on_entry;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string prefix = slash == std::string::npos ? path : path.substr(slash + 1);
  return has_entry(dir, prefix) >= options.signal_on_files;
}

// Sends the signal of options to child as soon as what they wait for appears, while the
// child runs, and first takes their name; answers whether it did.
bool signal_on_trigger(pid_t child, const run_options &options, run_result *result) {
  siginfo_t info;
  for (;;) {
    info.si_pid = 0;
    if (waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
      return false;  // it ended first
    if (trigger_seen(child, options)) break;
    usleep(50);
  }
  if (!options.take_name.empty()) {
    int fd = open(options.take_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    result->name_taken = fd >= 0 && write(fd, "taken\n", 6) == 6;
    if (fd >= 0) close(fd);
  }
  return kill(child, options.signal_number) == 0;
}

}  // namespace

void default_signals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // The C library keeps a few signals of its own and refuses them: those stay as they are.
  for (int s = 1; s < NSIG; s++) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &action, NULL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
}

std::string first_difference(const std::map<std::string, std::string> &got,
                             const std::map<std::string, std::string> &want) {
  for (const auto &entry : want) {
    auto found = got.find(entry.first);
    if (found == got.end()) return entry.first + " is missing";
    const std::string &a = found->second, &b = entry.second;
    if (a == b) continue;
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
    return entry.first + " holds " + std::to_string(a.size()) + " bytes where " +
           std::to_string(b.size()) + " are wanted, the first difference at byte " +
           std::to_string(at);
  }
  for (const auto &entry : got) {
    if (!want.count(entry.first))
      return entry.first + " is there, of " + std::to_string(entry.second.size()) + " bytes";
  }
  return "";
}

bool memory_limits_work() {
  return !built_with_address_sanitizer() && !built_with_thread_sanitizer() &&
         !getenv("DRUX_TEST_WRAPPER");
}

bool descriptor_limits_work() {
  return !getenv("DRUX_TEST_WRAPPER");
}

std::vector<std::string> as_nobody(const std::vector<std::string> &argv) {
  std::vector<std::string> run = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups"};
  run.insert(run.end(), argv.begin(), argv.end());
  return run;
}

bool nobody_may_run(const std::string &program) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return false;
  return run_program(as_nobody({"/usr/bin/test", "-x", program})).status == 0;
}

bool process_limits_work() {
  return !built_with_address_sanitizer();
}

bool preloads_work() {
  return !shared_address_sanitizer_runtime();
}

bool preloads_reach_every_call() {
  return preloads_work() && !built_with_thread_sanitizer();
}

namespace {

// The loader splits LD_PRELOAD at blanks: a library whose path holds one (a build in such a
// directory) is preloaded through a link to it in a fresh directory whose path holds none,
// which *link_dir names ("" where there is no blank). Answers the environment to set.
std::vector<std::string> preload_without_blanks(const std::vector<std::string> &env,
                                                std::string *link_dir) {
  std::vector<std::string> set = env;
  const std::string key = "LD_PRELOAD=";
  for (std::string &pair : set) {
    if (pair.compare(0, key.size(), key) != 0 || pair.find(' ') == std::string::npos) continue;
    char dir[] = "/tmp/drux-preload-XXXXXX";
    if (!mkdtemp(dir)) {
      ADD_FAILURE() << "cannot make a directory for the preloaded library";
      break;
    }
    *link_dir = dir;
    std::string library = pair.substr(key.size());
    std::string link = *link_dir + "/" + library.substr(library.rfind('/') + 1);
    if (symlink(library.c_str(), link.c_str()) != 0) ADD_FAILURE() << "cannot link " << link;
    pair = key + link;
    break;
  }
  return set;
}

}  // namespace

run_result run_program(const std::vector<std::string> &command, const run_options &given) {
  std::string link_dir;
  run_options options = given;
  options.env_set = preload_without_blanks(given.env_set, &link_dir);
  std::string logs;
  std::vector<std::string> argv = tool_wrapper(command[0], &logs);
  argv.insert(argv.end(), command.begin(), command.end());
  // A wrapper such as valgrind runs the program many times slower, one thread at a time,
  // and a loaded machine slower still: the bound is for a run that hangs, not a slow one.
  if (!logs.empty()) options.timeout_seconds *= kWrappedSlowdown;
  // Captured output lives outside the current directory, so that listing it shows only
  // what the program wrote.
  char out_name[] = "/tmp/drux-out-XXXXXX";
  char err_name[] = "/tmp/drux-err-XXXXXX";
  close(mkstemp(out_name));
  close(mkstemp(err_name));
  bool own_input = options.input == stdin_file && options.input_path.empty();
  if (own_input) write_file(".stdin", options.input_text);
  int fds[2] = {-1, -1};
  if (options.input == stdin_pipe && pipe(fds) != 0) return {};
  signal(SIGPIPE, SIG_IGN);
  pid_t child = fork();
  if (child == 0) {
    if (fds[1] >= 0) close(fds[1]);
    child_setup(options, fds[0], out_name, err_name);
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(NULL);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (options.input == stdin_pipe) {
    close(fds[0]);
    const std::string &text = options.input_text;
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += n;
    }
    close(fds[1]);
  }
  run_result result;
  if (!options.signal_on_entry.empty() || !options.signal_on_unnamed.empty())
    result.signal_sent = signal_on_trigger(child, options, &result);
  int status = 0;
  waitpid(child, &status, 0);
  if (own_input) unlink(".stdin");
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result.out = read_file(out_name);
  result.err = read_file(err_name);
  unlink(out_name);
  unlink(err_name);
  if (!logs.empty()) check_wrapper_logs(logs);
  if (!link_dir.empty()) remove_tree(link_dir);
  return result;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << path;
    return;
  }
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    ADD_FAILURE() << "cannot write " << path;
  close(fd);
  chmod(path.c_str(), mode);
}

mode_t file_mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool file_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

namespace {

std::vector<std::string> *tree_names;
size_t tree_prefix;

int note_entry(const char *path, const struct stat *st, int, struct FTW *) {
  std::string name(path);
  if (name.size() <= tree_prefix) return 0;
  name = name.substr(tree_prefix);
  if (S_ISDIR(st->st_mode)) name += "/";
  tree_names->push_back(name);
  return 0;
}

}  // namespace

void remove_tree(const std::string &dir) {
  nftw(dir.c_str(), open_directory, 16, FTW_PHYS);
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> list_tree(const std::string &dir) {
  std::vector<std::string> names;
  tree_names = &names;
  tree_prefix = dir.size() + 1;
  nftw(dir.c_str(), note_entry, 16, FTW_PHYS);
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> snapshot_tree(const std::string &dir) {
  std::map<std::string, std::string> entries;
  for (const std::string &name : list_tree(dir)) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string &entry = entries[name];
    if (S_ISREG(st.st_mode) && st.st_size > (1 << 20)) {
      // A large file (a sparse source of 2 GiB, say) is told by its size and time.
      entry = "file " + std::to_string(st.st_mode & 07777) + " of " + std::to_string(st.st_size) +
              " bytes at " + std::to_string(st.st_mtim.tv_sec) + "." +
              std::to_string(st.st_mtim.tv_nsec);
    } else if (S_ISREG(st.st_mode)) {
      entry = "file " + std::to_string(st.st_mode & 07777) + " " + read_file(path);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      entry = "link " + std::string(target, n > 0 ? n : 0);
    } else {
      entry = "kind " + std::to_string(st.st_mode & S_IFMT);
    }
  }
  return entries;
}

std::vector<std::string> changed_names(const std::map<std::string, std::string> &before,
                                       const std::map<std::string, std::string> &after) {
  std::vector<std::string> names;
  for (const auto &entry : after) {
    auto old = before.find(entry.first);
    if (old == before.end() || old->second != entry.second) names.push_back(entry.first);
  }
  for (const auto &entry : before)
    if (!after.count(entry.first)) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

bool shell(const std::string &command) {
  run_options options;
  options.env_set = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return run_program(sh_command(command), options).status == 0;
}

std::vector<std::string> sh_command(const std::string &script) {
  return {"/bin/sh", "-c", script};
}

std::vector<std::string> many_object_links(const std::string &dir, const std::string &object,
                                           int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; i++) {
    std::string name = std::to_string(i) + "_";
    std::string path = dir + "/" + name + std::string(200 - dir.size() - name.size(), 'o') + ".o";
    if (link(object.c_str(), path.c_str()) != 0) ADD_FAILURE() << "cannot link " << path;
    paths.push_back(path);
  }
  return paths;
}

std::string listing_entry(long long line, long long offset, const std::string &name,
                          const std::string &unit) {
  return unit + " line " + std::to_string(line) + ", offset " + std::to_string(offset) +
         ", file name " + name + "\n";
}

std::string device_node_unsupported(const std::string &setup) {
  if (setup.find("mknod") != std::string::npos && geteuid() != 0)
    return "making a device node needs root";
  return "";
}

void TempDirTest::SetUp() {
  char cwd[4096];
  old_cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/drux-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  ASSERT_NE(mkdtemp(name.data()), nullptr);
  dir_ = name.data();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  old_umask_ = umask(022);
}

void TempDirTest::TearDown() {
  umask(old_umask_);
  if (chdir(old_cwd_.c_str()) != 0) return;
  if (!dir_.empty()) remove_tree(dir_);
}

void link_standin(const std::string &path) {
  std::string standin = std::string(TESTING_DIR) + "/standin_tool.sh";
  if (symlink(standin.c_str(), path.c_str()) != 0) ADD_FAILURE() << "cannot link " << path;
}

void make_standin_tools(const std::string &dir) {
  mkdir(dir.c_str(), 0755);
  link_standin(dir + "/sparc-rtems-druxbind");
  link_standin(dir + "/sparc-rtems-gcc");
}
