// druxbindlink's run: usage, locating the tools, the walk, bind, compile, link, cleanup.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bindlink.h"
#include "hostsvc/hostsvc.h"

const char *exec_name;

namespace {

const char kBinderName[] = "sparc-rtems-druxbind";
const char kLinkerName[] = "sparc-rtems-gcc";

// The intermediate files of this run, null until the binder output is compiled.
const char *binder_output;
const char *binder_object;

[[noreturn]] void usage_and_exit(const char *program) {
  printf("Usage: %s 'name'.ali\n", program);
  printf("             [-o exec_name]        -- by default it is 'name'\n");
  printf("             [-v]                  -- verbose mode\n");
  printf("             [-linkonly]           -- doesn't call the binder\n");
  printf("             [-druxbind name]      -- full name for druxbind\n");
  printf("             [-druxlink name]      -- full name for the linker (gcc)\n");
  printf("             [list of objects]     -- non Ada binaries\n");
  printf("             [linker options]      -- other options for the linker\n");
  exit(1);
}

[[noreturn]] void fail(const char *message) {
  fprintf(stderr, "%s", message);
  exit(1);
}

void locate_default_tools(const char *path_value) {
  if (!binder_path && !link_only_flag) {
    binder_path = locate_tool(kBinderName, path_value);
    if (!binder_path) fail("Couldn't locate sparc-rtems-druxbind\n");
  }
  if (!linker_path) {
    linker_path = locate_tool(kLinkerName, path_value);
    if (!linker_path) fail("Couldn't locate sparc-rtems-gcc\n");
  }
}

void echo(const char *const *args, int count) {
  if (!verbose_flag) return;
  for (int i = 0; i < count && args[i]; i++) printf("%s ", args[i]);
  printf("\n");
}

// Runs a command after echoing its first echo_count elements; a failure ends the run
// with its result, also in a child whose exec failed.
void run_step(const char **args, int echo_count) {
  echo(args, echo_count);
  int result = host_run_and_wait(const_cast<char *const *>(args));
  if (result != 0) exit(result);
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

char *joined(const char *a, const char *b, const char *c) {
  size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  char *text = static_cast<char *>(driver_alloc(la + lb + lc + 1));
  memcpy(text, a, la);
  memcpy(text + la, b, lb);
  memcpy(text + la + lb, c, lc + 1);
  return text;
}

// At the ALI argument: bind, compile, and put the object and the object list in its place.
void take_ali_argument(const char *ali) {
  char *name = ali_unit_name(ali);
  // An unbound ALI argument still names the executable, so the link keeps its "-o".
  if (!output_named_flag) exec_name = name;
  if (!host_path_is_regular(ali)) {
    link_args_append(ali);
    return;
  }
  if (!link_only_flag) bind_ali_file(ali);
  binder_output = joined("b_", name, ".c");
  compile_binder_output();
  binder_object = joined("b_", name, ".o");
  link_args_append(binder_object);
  read_binder_object_list(binder_output);
}

void walk_arguments(int argc, char **argv) {
  int ali_seen = 0;
  for (int i = 1; i < argc; i++) {
    if (!is_ali_argument(argv[i])) {
      link_args_append(argv[i]);
      continue;
    }
    if (ali_seen) fail("Sorry - cannot handle more than one ALI file\n");
    ali_seen = 1;
    take_ali_argument(argv[i]);
  }
  if (!ali_seen) fail("No \".ali\" file specified\n");
}

void remove_intermediate_files() {
  if (debug_flag || !binder_output) return;
  unlink(binder_output);
  unlink(binder_object);
}

}  // namespace

int is_ali_argument(const char *arg) {
  size_t length = strlen(arg);
  return length > 4 && strcmp(arg + length - 4, ".ali") == 0;
}

char *ali_unit_name(const char *arg) {
  const char *slash = strrchr(arg, '/');
  const char *base = slash ? slash + 1 : arg;
  size_t length = strlen(base);
  size_t kept = length >= 4 ? length - 4 : 0;
  char *name = static_cast<char *>(driver_alloc(kept + 1));
  memcpy(name, base, kept);
  name[kept] = '\0';
  return name;
}

void driver_out_of_memory(void) {
  fprintf(stderr, "Out of memory\n");
  exit(1);
}

char *locate_tool(const char *name, const char *path_list) {
  errno = 0;
  char *found = host_find_program(name, path_list);
  if (!found && errno == ENOMEM) driver_out_of_memory();
  return found;
}

void *driver_alloc(size_t size) {
  void *block = malloc(size);
  if (!block) driver_out_of_memory();
  return block;
}

void reset_driver(void) {
  binder_path = linker_path = NULL;
  memset(binder_include_list, 0, sizeof binder_include_list);
  binder_include_last = -1;
  verbose_flag = output_named_flag = debug_flag = link_only_flag = 0;
  prefix_option = NULL;
  link_args_items = NULL;
  link_args_last = link_args_capacity = -1;
  exec_name = binder_output = binder_object = NULL;
}

void run_bindlink(int argc, char **argv) {
  int path_length;
  const char *path_value;
  host_env_value("PATH", &path_length, &path_value);
  scan_driver_options(&argc, argv);
  if (argc == 1) usage_and_exit(argv[0]);
  locate_default_tools(path_value);
  link_args_append(linker_path);
  walk_arguments(argc, argv);
  if (!output_named_flag) {
    link_args_append("-o");
    link_args_append(exec_name);
  }
  link_args_append("-ldrux");
  link_args_append(NULL);
  run_step(link_args_items, link_args_last);
  remove_intermediate_files();
  exit(0);
}
