// druxchop's compilation script: its name, which units it compiles, and how it quotes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "hostsvc/hostsvc.h"
#include "splitter.h"

namespace {

const mode_t kScriptMode = 0700;

// The rows' output paths in byte order, for lacks_listed_body; made at its first call after
// the table was filled, null until then.
const char **sorted_paths;
int sorted_count;

void sort_output_paths() {
  sorted_count = next_row - 1;
  sorted_paths = static_cast<const char **>(
      splitter_alloc(sizeof(char *) * static_cast<size_t>(sorted_count > 0 ? sorted_count : 1)));
  for (int row = 1; row < next_row; row++) sorted_paths[row - 1] = unit_table.output_path[row];
  std::sort(sorted_paths, sorted_paths + sorted_count,
            [](const char *a, const char *b) { return strcmp(a, b) < 0; });
}

// other compared with path whose last character (of length) is replaced by 'b', as strcmp.
int compare_with_body(const char *other, const char *path, size_t length) {
  for (size_t i = 0; i < length; i++) {
    unsigned char a = static_cast<unsigned char>(other[i]);
    unsigned char b = static_cast<unsigned char>(i + 1 < length ? path[i] : 'b');
    if (a != b || a == '\0') return a < b ? -1 : a > b;
  }
  return other[length] != '\0';
}

// Characters that stand in a shell word without quotes.
int is_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-' || c == '+';
}

// A body, or a spec whose body is not among the units: what the script compiles.
int is_compiled_by_script(const char *path) {
  return strstr(path, ".adb") || lacks_listed_body(path);
}

int write_script_lines(FILE *script) {
  int ok = 1;
  for (int row = 1; row < next_row; row++) {
    if (!is_compiled_by_script(unit_table.output_path[row])) continue;
    char *word = shell_form(unit_table.output_path[row]);
    if (fprintf(script, "sparc-rtems-gcc -c $* %s\n", word) < 0) ok = 0;
    free(word);
  }
  return ok;
}

// What each way the script ends tells the user, by outcome: %s its name, then the reason
// or the unit file; the source has a message of its own.
const char *const kScriptMessages[] = {
    NULL,                                                              // whole_ok
    "unable to create compilation script '%s'\n",                      // whole_no_place
    "unable to create compilation script '%s'\n",                      // whole_not_regular
    "unable to keep the attributes of compilation script '%s': %s\n",  // whole_keep_refused
    "unable to set the permissions of compilation script '%s'\n",      // whole_mode_refused
    "error writing compilation script '%s'\n",                         // whole_write_failed
    "unable to create compilation script '%s'\n",                      // whole_name_taken
    "compilation script '%s' would replace output file '%s'\n",        // whole_guarded, but ...
    "unable to put compilation script '%s' in place: %s\n",            // whole_put_refused
    "unable to remove temporary file '%s': %s\n",                      // whole_left_temporary
};
static_assert(sizeof kScriptMessages / sizeof *kScriptMessages == whole_outcomes, "one a way");

void report_script(const whole_file &out, whole_outcome outcome) {
  const char *format = kScriptMessages[outcome];
  if (!format) return;
  const char *name = script_name;
  // A script given up whose temporary then stayed is told as failed first.
  if (outcome == whole_left_temporary && out.cause != whole_ok) {
    whole_file given_up = out;
    given_up.error = out.cause_error;
    report_script(given_up, out.cause);
  }
  if (outcome == whole_left_temporary)
    fprintf(stderr, format, out.left_temporary, strerror(out.error));
  else if (outcome == whole_guarded && out.guarded == source_name)
    fprintf(stderr, "compilation script '%s' would replace the source file '%s'\n", name,
            source_name);
  else if (outcome == whole_guarded)
    fprintf(stderr, format, name, out.guarded);
  else
    fprintf(stderr, format, name, strerror(out.error));
  error_count++;
}

}  // namespace

char *make_script_name(const char *source) {
  size_t length = strlen(source);
  char *copy = static_cast<char *>(
      tool_alloc(length + 5, "Out of memory while attempting to create the compilation script!\n"));
  memcpy(copy, source, length + 1);
  char *base = copy + host_last_component(copy);
  char *dot = strrchr(base, '.');
  if (!dot) {
    dot = copy + length;
    *dot = '.';
  }
  memcpy(dot + 1, "sh", 3);
  memmove(copy, base, strlen(base) + 1);  // the name starts its block, so it can be freed
  return copy;
}

int lacks_listed_body(const char *path) {
  size_t length = strlen(path);
  if (length == 0) return 1;
  if (!sorted_paths) sort_output_paths();
  const char **found = std::lower_bound(sorted_paths, sorted_paths + sorted_count, path,
                                        [length](const char *other, const char *p) {
                                          return compare_with_body(other, p, length) < 0;
                                        });
  return found == sorted_paths + sorted_count || compare_with_body(*found, path, length) != 0;
}

void forget_script_index(void) {
  free(sorted_paths);
  sorted_paths = NULL;
  sorted_count = 0;
}

char *shell_form(const char *path) {
  const char *lead = path[0] == '-' ? "./" : "";
  int bare = path[0] != '\0';
  size_t quotes = 0;
  for (const char *p = path; *p; p++) {
    if (!is_plain(static_cast<unsigned char>(*p))) bare = 0;
    if (*p == '\'') quotes++;
  }
  size_t length = strlen(path);
  char *word = static_cast<char *>(splitter_alloc(length + 3 * quotes + 5));
  if (bare) {
    snprintf(word, length + 5, "%s%s", lead, path);
    return word;
  }
  char *out = word;
  *out++ = '\'';
  for (const char *p = lead; *p; p++) *out++ = *p;
  for (const char *p = path; *p; p++) {
    if (*p == '\'') {
      memcpy(out, "'\\''", 4);  // close the quote, an escaped quote, open again
      out += 4;
    } else {
      *out++ = *p;
    }
  }
  *out++ = '\'';
  *out = '\0';
  return word;
}

void write_compile_script(void) {
  whole_file out;
  // Files that the units replaced are freed first, so that their room is the script's.
  whole_file_settle();
  // The script is always replaced, and only ever as a whole.
  whole_outcome outcome =
      whole_file_open_replacement(&out, script_name, kScriptMode, 1, whole_file_keep_attributes);
  if (outcome == whole_ok) {
    FILE *stream = whole_file_stream(&out);
    if (!stream) {
      if ((outcome = whole_file_abort(&out)) == whole_ok) outcome = whole_no_place;
    } else {
      int written = write_script_lines(stream);
      outcome = whole_file_finish(&out, stream, written, &output_guard);
    }
  }
  forget_script_index();
  if (outcome == whole_ok)
    printf("script %s written\n", script_name);
  else
    report_script(out, outcome);
}
