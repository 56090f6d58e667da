// Fuzz target: the driver's command-line scan over arguments made from the input.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bindlink/bindlink.h"
#include "fuzz/fuzz_check.h"
#include "hostsvc/hostsvc.h"

namespace {

// Whether arg begins with the two characters of an option such as "-I".
int starts_with_option(const char *arg, const char *option) {
  return strncmp(arg, option, 2) == 0;
}

// The arguments a scan leaves: every original one, in order, but "-linkonly" and each
// "-druxbind" or "-druxlink" with the word after it, its value.
std::vector<char *> kept_arguments(const std::vector<char *> &original) {
  std::vector<char *> kept = {original[0]};
  for (size_t i = 1; i + 1 < original.size(); i++) {  // the last element is the null
    if (!strcmp(original[i], "-druxbind") || !strcmp(original[i], "-druxlink")) {
      i++;
    } else if (strcmp(original[i], "-linkonly")) {
      kept.push_back(original[i]);
    }
  }
  return kept;
}

// Checks what a successful scan promises about the arguments it left.
void check_left(const std::vector<char *> &original, char **argv, int argc) {
  std::vector<char *> kept = kept_arguments(original);
  check(std::vector<char *>(argv, argv + argc) == kept,
        "exactly the tool options and their values are taken out, the rest kept in order");
  int includes = 0, verbose = 0, named = 0, debug = 0;
  const char *prefix = NULL;
  for (int i = 1; i < argc; i++) {
    if (starts_with_option(argv[i], "-I")) {
      check(binder_include_list[includes] == argv[i], "includes are the left -I options");
      includes++;
    }
    if (starts_with_option(argv[i], "-B")) prefix = argv[i];
    verbose |= strcmp(argv[i], "-v") == 0;
    named |= strcmp(argv[i], "-o") == 0;
    debug |= strcmp(argv[i], "-g") == 0;
  }
  check(includes == binder_include_last + 1, "every include option is collected");
  check(prefix == prefix_option, "the last -B option is the prefix");
  check(verbose == verbose_flag && named == output_named_flag && debug == debug_flag,
        "flags follow the left arguments");
  check(argv[argc] == NULL, "the vector stays null-terminated");
  if (binder_path) check(host_path_is_regular(binder_path), "the binder is a regular file");
  if (linker_path) check(host_path_is_regular(linker_path), "the linker is a regular file");
}

// The directory in which tools named on the command line are looked for.
char scan_dir[] = "/tmp/drux-fuzz-scan-XXXXXX";

void remove_scan_dir() {
  unlink("bind");
  rmdir("tools");
  if (chdir("/") == 0) rmdir(scan_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!mkdtemp(scan_dir) || chdir(scan_dir) != 0) abort();
  FILE *tool = fopen("bind", "w");
  if (tool) fclose(tool);
  mkdir("tools", 0755);
  atexit(remove_scan_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> words = {"druxbindlink"};
  for (size_t start = 0; start <= text.size() && words.size() < 1200;) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char *> original;
  for (std::string &word : words) original.push_back(&word[0]);
  original.push_back(NULL);
  std::vector<char *> argv = original;
  int argc = static_cast<int>(words.size());
  reset_driver();
  const char *culprit = NULL;
  scan_fault_kind fault = scan_driver_options_or_fault(&argc, argv.data(), &culprit);
  check(argc >= 1 && argc <= static_cast<int>(words.size()), "the count only shrinks");
  if (fault == scan_ok) check_left(original, argv.data(), argc);
  if (fault == scan_binder_not_found || fault == scan_linker_not_found)
    check(culprit != NULL, "a value that is not found is named");
  if (fault == scan_too_many_includes)
    check(binder_include_last == BINDER_INCLUDE_MAX - 1, "the table was full");
  reset_driver();  // frees what the scan located
  return 0;
}
