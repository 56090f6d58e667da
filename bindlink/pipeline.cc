// druxbindlink's run: usage, locating the tools, the ALI argument and the names it gives,
// the checks of the run's own files, bind, compile, link, cleanup.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bindlink.h"
#include "hostsvc/hostsvc.h"
#include "wholefile/whole_file.h"

namespace {

// The executable's name, derived from the ALI argument; null until it is met, and when
// "-o" names it.
char *exec_name;

const char kBinderName[] = "sparc-rtems-druxbind";
const char kLinkerName[] = "sparc-rtems-gcc";

// The intermediate files of this run, named once the ALI argument is met: the binder's
// output, its object, and where the link's arguments go when the system refuses them on
// the command line.
char *binder_output;
char *binder_object;
char *response_file;
int binder_output_fd = -1;  // binder_output, open since its owner and identity were checked
int compiled;               // 1 once binder_output was compiled into binder_object
int response_file_written;  // 1 once the link ran through response_file

// The response file is the user's alone, as the compiler driver reads it by its name.
const mode_t kResponseFileMode = 0600;

[[noreturn]] void usage_and_exit(const char *program) {
  printf("Usage: %s 'name'.ali\n", program);
  printf("             [-o exec_name]        -- by default it is 'name'\n");
  printf("             [-v]                  -- verbose mode\n");
  printf("             [-linkonly]           -- doesn't call the binder\n");
  printf("             [-druxbind name]      -- full name for druxbind\n");
  printf("             [-druxlink name]      -- full name for the linker (gcc)\n");
  printf("             [list of objects]     -- non Ada binaries\n");
  printf("             [linker options]      -- other options for the linker\n");
  tool_exit(1);
}

void locate_default_tools(const char *path_value) {
  if (!binder_path && !link_only_flag) {
    binder_path = locate_tool(kBinderName, path_value);
    if (!binder_path) tool_fail("Couldn't locate sparc-rtems-druxbind\n");
  }
  if (!linker_path) {
    linker_path = locate_tool(kLinkerName, path_value);
    if (!linker_path) tool_fail("Couldn't locate sparc-rtems-gcc\n");
  }
}

char *joined(const char *a, const char *b, const char *c) {
  size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  char *text = static_cast<char *>(driver_alloc(la + lb + lc + 1));
  memcpy(text, a, la);
  memcpy(text + la, b, lb);
  memcpy(text + la + lb, c, lc + 1);
  return text;
}

void echo(const char *const *args, int count) {
  if (!verbose_flag) return;
  for (int i = 0; i < count && args[i]; i++) printf("%s ", args[i]);
  printf("\n");
}

// Ends a step: a failure ends the run with its result. A program that could not be
// started, or that a signal ended, cannot speak for itself, so the driver names it; one
// that exited with a failure has said what it had to say.
void finish_step(const char *program, int result, const host_run_report &report) {
  if (report.start_error != 0)
    fprintf(stderr, "Could not run %s: %s\n", program, strerror(report.start_error));
  if (report.end_signal != 0)
    fprintf(stderr, "%s killed by signal %d (%s)\n", program, report.end_signal,
            strsignal(report.end_signal));
  if (result != 0) tool_exit(result);
}

// Runs a command and waits for it; a signal passed on to it ends the driver by that same
// signal once it has ended, before anything else runs or is reported.
int run_and_wait(char *const *args, host_run_report *report) {
  int result = host_run_program(args, report);
  int signal_number = host_forwarded_signal();
  if (signal_number != 0) host_end_by_signal(signal_number);
  return result;
}

// Runs a command after echoing its first echo_count elements.
void run_step(const char **args, int echo_count) {
  echo(args, echo_count);
  host_run_report report;
  int result = run_and_wait(const_cast<char *const *>(args), &report);
  finish_step(args[0], result, report);
}

// Refuses a file of the run that is a link or another user's: the run would write through
// it, or read what another user wrote.
void refuse_foreign_file(const char *path, host_own_kind kind) {
  if (kind == host_own_link) tool_fail("Intermediate file '%s' is a link\n", path);
  if (kind == host_own_foreign)
    tool_fail("Intermediate file '%s' is owned by another user\n", path);
}

// The characters that the compiler driver's reading of a response file gives a meaning
// of their own: white space between arguments, the backslash and both quotes.
const char kResponseSpecials[] = " \t\n\v\f\r\\'\"";

// Writes arg so that the compiler driver reads it back as exactly that one argument:
// each special character behind a backslash, an empty argument as a pair of quotes.
void write_response_word(FILE *out, const char *arg) {
  if (*arg == '\0') fputs("\"\"", out);
  for (;;) {
    size_t plain = strcspn(arg, kResponseSpecials);
    fwrite(arg, 1, plain, out);
    arg += plain;
    if (*arg == '\0') break;
    putc('\\', out);
    putc(*arg++, out);
  }
  putc('\n', out);
}

// Why response_file could not be put in place: what stands at its name, where that is no
// regular file of the user's own, else the reason the component gave.
void report_response_file(whole_outcome outcome, int error) {
  host_own_kind kind = host_judge_own_file(response_file);
  refuse_foreign_file(response_file, kind == host_own_link ? host_own_not_regular : kind);
  int not_regular = kind == host_own_not_regular || kind == host_own_link ||
                    (kind != host_own_ok && outcome == whole_not_regular);
  fprintf(stderr, "Could not write %s: %s\n", response_file,
          not_regular ? "not a regular file" : strerror(error));
  tool_exit(4);
}

// Writes every argument of args, one per line, into response_file, made anew and private
// from the start: an earlier run's of the user's own goes first, and a new one is made
// without a name (or under a temporary) with no permission for others and named once whole,
// only where nothing took the name meanwhile. Another user's file, a link, FIFO or device
// of that name is never followed nor replaced. A file that cannot be written whole is not
// left, also when a signal ends the run meanwhile, and ends the run as a link that could
// not be started.
void write_response_file(const char *const *args) {
  host_own_kind kind = host_judge_own_file(response_file);
  if (kind != host_own_ok && kind != host_own_absent && kind != host_own_unknown)
    report_response_file(whole_not_regular, EEXIST);
  if (kind == host_own_ok) unlink(response_file);
  whole_file out;
  whole_outcome outcome = whole_file_open_new(&out, response_file, kResponseFileMode);
  int error = out.error;
  if (outcome == whole_ok) {
    FILE *stream = whole_file_stream(&out);
    if (!stream) {
      error = errno;
      if ((outcome = whole_file_abort(&out)) == whole_ok) outcome = whole_write_failed;
    } else {
      for (const char *const *arg = args; *arg; arg++) write_response_word(stream, *arg);
      outcome = whole_file_finish(&out, stream, 1, NULL);
      error = out.error;
    }
  }
  // The compiler driver inherits no caught signal and no ignored SIGXFSZ.
  whole_file_end();
  if (outcome == whole_ok) return;
  if (outcome == whole_left_temporary) {
    fprintf(stderr, "Could not remove %s: %s\n", out.left_temporary, strerror(out.error));
    tool_exit(4);
  }
  report_response_file(outcome, error);
}

// The link: as one command line when the system takes it, else through a response file
// that the compiler driver reads as @file. The size is counted as the kernel counts it,
// so that the echo shows the command that is run; a kernel that refuses what it was
// counted to take is given the response file all the same.
void run_link() {
  char *const *args = const_cast<char *const *>(link_args_items);
  if (!host_argv_too_long(args)) {
    echo(link_args_items, link_args_last);
    host_run_report report;
    int result = run_and_wait(args, &report);
    if (report.start_error != E2BIG) {
      finish_step(args[0], result, report);
      return;
    }
  }
  write_response_file(link_args_items + 1);
  response_file_written = 1;
  char *at_file = joined("@", response_file, "");
  const char *response_args[] = {linker_path, at_file, NULL};
  run_step(response_args, 2);
  free(at_file);
}

void bind_ali_file(const char *ali) {
  const char *bind_args[BINDER_INCLUDE_MAX + 4];
  int count = 0;
  bind_args[count++] = binder_path;
  bind_args[count++] = ali;
  for (int i = 0; i <= binder_include_last; i++) bind_args[count++] = binder_include_list[i];
  bind_args[count++] = "-r";
  bind_args[count] = NULL;
  run_step(bind_args, 2);
}

void compile_binder_output() {
  const char *compile_args[6];
  int count = 0;
  compile_args[count++] = linker_path;
  compile_args[count++] = "-c";
  if (debug_flag) compile_args[count++] = "-g";
  if (prefix_option) compile_args[count++] = prefix_option;
  compile_args[count++] = binder_output;
  compile_args[count] = NULL;
  run_step(compile_args, count);
}

// Refuses an "-o NAME" that names, under any spelling, the file of an ALI argument other
// than NAME itself. Such a NAME (hello.ali, ./hello.ali) is an ALI argument too, and
// counted as a second one it would hide the overwrite, which the user is to be told of.
void check_output_is_no_other_ali_file(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "-o") != 0) continue;
    for (int j = 1; j < argc; j++)
      if (j != i + 1 && is_ali_argument(argv[j]) && host_names_one_file(argv[i + 1], argv[j]))
        tool_fail("Output file '%s' would overwrite the ALI file\n", argv[i + 1]);
  }
}

// The first step: finds the ALI argument, refusing before anything runs what a walk of
// the arguments would refuse half-way: an "-o" naming an ALI file, a second ALI argument,
// an "-o" with no name after it (which would take "-ldrux" for the executable's name), and
// no ALI argument at all.
int find_ali_argument(int argc, char **argv) {
  check_output_is_no_other_ali_file(argc, argv);
  int ali_index = 0, ali_count = 0;
  for (int i = 1; i < argc; i++) {
    if (!is_ali_argument(argv[i])) continue;
    ali_count++;
    if (!ali_index) ali_index = i;
  }
  if (ali_count > 1) tool_fail("Sorry - cannot handle more than one ALI file\n");
  if (strcmp(argv[argc - 1], "-o") == 0) tool_fail("Missing argument for -o\n");
  if (!ali_index) tool_fail("No \".ali\" file specified\n");
  return ali_index;
}

// Refuses before anything runs an executable's name ("-o NAME") that is the ALI file or
// one of the files that the run removes, which would take the program with them.
void check_output_names(int argc, char **argv, const char *ali) {
  char *name = ali_unit_name(ali);
  const char *suffixes[] = {".c", ".o", ".rsp"};
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "-o") != 0) continue;
    const char *output = argv[i + 1];
    if (host_names_one_file(output, ali))
      tool_fail("Output file '%s' would overwrite the ALI file\n", output);
    for (const char *suffix : suffixes) {
      char *intermediate = joined("b_", name, suffix);
      int same = host_names_one_file(output, intermediate);
      free(intermediate);
      if (same) tool_fail("Output file '%s' would be removed as an intermediate file\n", output);
    }
  }
  free(name);
}

// A unit name is what is left of the ALI argument's base name once ".ali" is taken off;
// "dir/.ali" leaves none, which would name the executable '' and the files b_.c and b_.o.
void check_unit_name(const char *ali) {
  if (strcmp(ali + host_last_component(ali), ".ali") == 0)
    tool_fail("No unit name in ALI file name '%s'\n", ali);
}

// Before anything runs: a file of the run's names that another user left, or a link there,
// would lend the run its contents or take the run's bytes elsewhere. The binder's output
// and object count only where the ALI argument is bound.
void check_left_files(int bound) {
  refuse_foreign_file(response_file, host_judge_own_file(response_file));
  if (!bound) return;
  refuse_foreign_file(binder_output, host_judge_own_file(binder_output));
  refuse_foreign_file(binder_object, host_judge_own_file(binder_object));
}

// Opens the binder output for its object list, before the compile: only a regular file
// of this user with no other name, checked on the descriptor that the list is read from.
// A FIFO would block the compile, and a missing file would be reported by the compiler in
// its own words instead of the driver's.
void open_binder_output() {
  host_own_kind kind = host_open_own_file(binder_output, &binder_output_fd);
  refuse_foreign_file(binder_output, kind);
  if (kind != host_own_ok) tool_fail("Failed to open binder output\n");
}

// The second step, where the ALI argument names a regular file: binds it (an earlier
// output of the user's own is removed first, so that only what the binder writes in this
// run is read) and compiles the binder output. The object that the link reads must be as
// much the user's own.
void bind_and_compile(const char *ali) {
  check_left_files(1);
  if (!link_only_flag) {
    unlink(binder_output);
    bind_ali_file(ali);
  }
  open_binder_output();
  compile_binder_output();
  host_own_kind kind = host_judge_own_file(binder_object);
  refuse_foreign_file(binder_object, kind);
  compiled = 1;
}

// The third step: the link command, every argument in its order, the ALI argument
// replaced by the binder's object and object list when it was bound.
void build_link_args(int argc, char **argv, int ali_index) {
  link_args_append(linker_path);
  for (int i = 1; i < argc; i++) {
    if (i != ali_index || !compiled) {
      link_args_append(argv[i]);
      continue;
    }
    link_args_append(binder_object);
    read_binder_object_list(binder_output_fd);
    binder_output_fd = -1;
  }
  if (!output_named_flag) {
    link_args_append("-o");
    link_args_append(exec_name);
  }
  link_args_append("-ldrux");
  link_args_append(NULL);
}

void remove_intermediate_files() {
  if (debug_flag) return;
  if (response_file_written) unlink(response_file);
  if (!compiled) return;
  unlink(binder_output);
  unlink(binder_object);
}

}  // namespace

int is_ali_argument(const char *arg) {
  size_t length = strlen(arg);
  return length > 4 && strcmp(arg + length - 4, ".ali") == 0;
}

char *ali_unit_name(const char *arg) {
  const char *base = arg + host_last_component(arg);
  size_t length = strlen(base);
  size_t kept = length >= 4 ? length - 4 : 0;
  char *name = static_cast<char *>(driver_alloc(kept + 1));
  memcpy(name, base, kept);
  name[kept] = '\0';
  return name;
}

void name_run_files(const char *ali) {
  char *name = ali_unit_name(ali);
  binder_output = joined("b_", name, ".c");
  binder_object = joined("b_", name, ".o");
  response_file = joined("b_", name, ".rsp");
  // An unbound ALI argument still names the executable, so the link keeps its "-o".
  if (output_named_flag)
    free(name);
  else
    exec_name = name;
}

const char *run_binder_output(void) {
  return binder_output;
}

const char *run_response_file(void) {
  return response_file;
}

void reset_pipeline(void) {
  free(exec_name);
  free(binder_output);
  free(binder_object);
  free(response_file);
  exec_name = binder_output = binder_object = response_file = NULL;
  if (binder_output_fd >= 0) close(binder_output_fd);
  binder_output_fd = -1;
  compiled = response_file_written = 0;
}

void reset_bindlink(void) {
  reset_driver();
  reset_pipeline();
}

void run_bindlink(int argc, char **argv) {
  // An ignored SIGCHLD, inherited from a daemon or a build wrapper, would make the kernel
  // reap the children before the driver could learn how they ended.
  signal(SIGCHLD, SIG_DFL);
  host_forward_signals();
  reset_driver();
  host_hold_standard_descriptors();
  const char *path_value;
  host_env_value("PATH", NULL, &path_value);
  scan_driver_options(&argc, argv);
  if (argc == 1) usage_and_exit(argv[0]);
  locate_default_tools(path_value);
  int ali_index = find_ali_argument(argc, argv);
  check_output_names(argc, argv, argv[ali_index]);
  check_unit_name(argv[ali_index]);
  name_run_files(argv[ali_index]);
  // Runs in one directory wait for each other, from here until the driver ends, so that
  // no two write or read one intermediate file. A file system that keeps no such lock
  // leaves them apart only as far as the checks of each file do.
  host_lock_directory(".");
  if (host_path_is_regular(argv[ali_index]))
    bind_and_compile(argv[ali_index]);
  else
    check_left_files(0);
  build_link_args(argc, argv, ali_index);
  run_link();
  remove_intermediate_files();
  // The names are let go, so that a leak checker of the run sees any that were not.
  reset_pipeline();
  tool_exit(0);
}
