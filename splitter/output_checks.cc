// druxchop's checks before anything is written: unit files that exist, and files that
// would be the source, two units' or the script's under other names.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>

#include "hostsvc/hostsvc.h"
#include "splitter.h"

namespace {

// What tells a file apart from the others of a run. Two paths name one file when they
// are equal, when they lead (through links, dangling or not) to the same last component
// in one directory, or when both name an existing file of one identity.
struct output_identity {
  const char *path;
  const char *resolved;  // path with its links followed: where the file is or would be
  char *owned;           // resolved, when following links made it; else null
  const char *last;      // the last component of resolved
  int dir_known;
  host_file_id dir;
  int file_known;
  host_file_id file;
  int regular;  // path is a regular file, or a link to one
  int absent;   // nothing has the name, not even a link
};

// The identities of the rows' output paths, by row, learned once for both checks; null
// until they are.
output_identity *row_identity;
int identity_rows;  // the rows that row_identity holds

// The rows 1 .. next_row - 1 in a new heap array, to be sorted.
int *all_rows() {
  int *rows = static_cast<int *>(splitter_alloc(sizeof(int) * static_cast<size_t>(next_row)));
  for (int row = 1; row < next_row; row++) rows[row - 1] = row;
  return rows;
}

// The identity of path, its directory's aside: one lstat, and a stat behind a link.
output_identity identity_of(const char *path) {
  output_identity id = {};
  id.path = id.resolved = path;
  struct stat st;
  int exists = lstat(path, &st) == 0;
  id.absent = !exists;
  if (exists && S_ISLNK(st.st_mode)) {
    id.resolved = id.owned = resolve_links(path);
    exists = stat(path, &st) == 0;
  }
  if (exists) {
    id.file_known = 1;
    id.file = host_file_id_of_stat(&st);
    id.regular = S_ISREG(st.st_mode);
  }
  const char *slash = strrchr(id.resolved, '/');
  id.last = slash ? slash + 1 : id.resolved;
  return id;
}

void learn_directory(output_identity *id) {
  char *dir = directory_of(id->resolved);
  id->dir_known = host_file_id_of_path(dir, &id->dir);
  free(dir);
}

// The directory part of a row's resolved path, compared in place.
int compare_directories(const output_identity &a, const output_identity &b) {
  size_t la = static_cast<size_t>(a.last - a.resolved),
         lb = static_cast<size_t>(b.last - b.resolved);
  int order = memcmp(a.resolved, b.resolved, la < lb ? la : lb);
  return order != 0 ? order : (la > lb) - (la < lb);
}

// Every row's identity, each distinct directory examined once.
void learn_output_identities() {
  if (row_identity) return;
  identity_rows = next_row;
  row_identity = static_cast<output_identity *>(
      splitter_alloc(sizeof(output_identity) * static_cast<size_t>(next_row)));
  for (int row = 1; row < next_row; row++) {
    row_identity[row] = identity_of(unit_table.output_path[row]);
    unit_table.absent[row] = static_cast<char>(row_identity[row].absent);
  }
  int *order = all_rows();
  int count = next_row - 1;
  std::sort(order, order + count,
            [](int a, int b) { return compare_directories(row_identity[a], row_identity[b]) < 0; });
  for (int i = 0; i < count; i++) {
    output_identity &id = row_identity[order[i]];
    const output_identity *before = i > 0 ? &row_identity[order[i - 1]] : NULL;
    if (before && compare_directories(*before, id) == 0) {
      id.dir_known = before->dir_known;
      id.dir = before->dir;
    } else {
      learn_directory(&id);
    }
  }
  free(order);
}

void forget_identity(output_identity *id) {
  free(id->owned);
  id->owned = NULL;
}

int same_place(const output_identity &a, const output_identity &b) {
  return a.dir_known && b.dir_known && host_same_file(&a.dir, &b.dir) &&
         strcmp(a.last, b.last) == 0;
}

int same_output(const output_identity &a, const output_identity &b) {
  if (strcmp(a.path, b.path) == 0 || same_place(a, b)) return 1;
  return a.file_known && b.file_known && host_same_file(&a.file, &b.file);
}

// The ways in which two paths name one file.
enum twin_key { by_path, by_place, by_file };

int key_applies(twin_key key, const output_identity &id) {
  return key == by_path || (key == by_place ? id.dir_known : id.file_known);
}

// FNV-1a of a string, mixed into hash.
uint64_t string_hash(uint64_t hash, const char *text) {
  for (; *text; text++) hash = (hash ^ static_cast<unsigned char>(*text)) * 0x100000001b3u;
  return hash;
}

uint64_t key_hash(twin_key key, const output_identity &id) {
  const uint64_t basis = 0xcbf29ce484222325u;
  if (key == by_path) return string_hash(basis, id.path);
  if (key == by_file) return host_file_id_hash(&id.file);
  return string_hash(host_file_id_hash(&id.dir), id.last);
}

int same_by(twin_key key, const output_identity &a, const output_identity &b) {
  if (key == by_path) return strcmp(a.path, b.path) == 0;
  if (key == by_file) return host_same_file(&a.file, &b.file);
  return host_same_file(&a.dir, &b.dir) && strcmp(a.last, b.last) == 0;
}

// Marks in twin[] each row that an earlier row names too by key: the rows go in listing
// order into a set by key (open addressing, at least twice as many slots as rows, 0 for an
// empty slot), and a row whose key is there already is a twin.
void mark_twins(twin_key key, char *twin) {
  size_t slots = 1;
  while (slots < 2 * static_cast<size_t>(next_row)) slots *= 2;
  int *set =
      static_cast<int *>(memset(splitter_alloc(slots * sizeof(int)), 0, slots * sizeof(int)));
  for (int row = 1; row < next_row; row++) {
    const output_identity &id = row_identity[row];
    if (!key_applies(key, id)) continue;
    size_t i = static_cast<size_t>(key_hash(key, id)) & (slots - 1);
    while (set[i] && !same_by(key, row_identity[set[i]], id)) i = (i + 1) & (slots - 1);
    if (set[i])
      twin[row] = 1;
    else
      set[i] = row;
  }
  free(set);
}

void check_script_alias(const output_identity &source) {
  output_identity script = identity_of(script_name);
  learn_directory(&script);
  if (same_output(script, source))
    tool_fail("compilation script '%s' would replace the source file '%s'\n", script_name,
              source_name);
  for (int row = 1; row < next_row; row++) {
    if (same_output(script, row_identity[row]))
      tool_fail("compilation script '%s' would replace output file '%s'\n", script_name,
                unit_table.output_path[row]);
  }
  forget_identity(&script);
}

}  // namespace

void check_existing_outputs(void) {
  learn_output_identities();
  for (int row = 1; row < next_row; row++) {
    if (!row_identity[row].regular) continue;
    fprintf(stderr, "%s already exists, use -w to overwrite\n", unit_table.output_path[row]);
    error_count++;
  }
  if (error_count == 0) return;
  tool_fail("no files have been written\n");
}

void check_output_aliases(void) {
  learn_output_identities();
  output_identity source = identity_of(source_name);
  learn_directory(&source);
  char *twin = static_cast<char *>(splitter_alloc(static_cast<size_t>(next_row)));
  memset(twin, 0, static_cast<size_t>(next_row));
  for (twin_key key : {by_path, by_place, by_file}) mark_twins(key, twin);
  // The first row in listing order that is at fault is the one reported, as a walk of
  // the rows comparing each with the source and with those before it would find it.
  for (int row = 1; row < next_row; row++) {
    const output_identity &id = row_identity[row];
    if (source.file_known && id.file_known && host_same_file(&source.file, &id.file))
      tool_fail("output file '%s' would replace the source file '%s'\n", id.path, source_name);
    if (twin[row]) tool_fail("output file '%s' is listed for two units\n", id.path);
  }
  free(twin);
  if (want_script) check_script_alias(source);
  forget_output_identities();
  forget_identity(&source);
}

void forget_output_identities(void) {
  for (int row = 1; row < identity_rows; row++) forget_identity(&row_identity[row]);
  free(row_identity);
  row_identity = NULL;
  identity_rows = 0;
}
