// Fuzz target: the unit listing scan, with and without a target directory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_check.h"
#include "splitter/splitter.h"

namespace {

int is_blank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!freopen("/dev/null", "w", stdout)) abort();  // the plan lines
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const dirs[] = {NULL, "out", "out/", "my dir"};
  const char *dir = dirs[size > 0 ? data[0] % 4 : 0];
  if (size > 0) data++, size--;
  int dir_size = dir ? static_cast<int>(strlen(dir)) + 1 : 0;
  // Exactly the input's bytes, with no terminator: a read past them is a finding.
  char *text = static_cast<char *>(malloc(size ? size : 1));
  memcpy(text, data, size);
  reset_splitter();
  listing_fault fault = scan_unit_listing(text, size, dir, dir_size);

  check(next_row >= 1 && next_row <= UNITS_MAX + 1, "rows stay within the table");
  size_t lines = 1;
  for (size_t i = 0; i < size; i++) lines += text[i] == '\n';
  if (fault.kind != listing_ok)
    check(fault.line >= 1 && size_t(fault.line) <= lines, "a fault names a line of the text");
  for (int row = 1; row < next_row; row++) {
    const char *path = unit_table.output_path[row];
    check(path != NULL, "every row has a path");
    check(path < text || path >= text + size, "a path is a copy, not a pointer into the text");
    size_t length = strlen(path);
    check(length > 0 && length < size_t(LISTING_NAME_MAX + dir_size + 1), "path length");
    size_t name_start = 0;
    if (dir) {
      check(strncmp(path, dir, strlen(dir)) == 0, "a path starts with the directory");
      name_start = strlen(dir) + (dir[strlen(dir) - 1] == '/' ? 0 : 1);
      check(path[name_start - 1] == '/', "one '/' joins directory and name");
    }
    for (size_t i = name_start; i < length; i++) check(!is_blank(path[i]), "names hold no blank");
    check(unit_table.first_line[row] >= 0, "line numbers are not negative");
    check(unit_table.offset[row] >= 0, "offsets are not negative");
    if (row > 1) check(unit_table.offset[row] >= unit_table.offset[row - 1], "offsets rise");
  }
  free(text);
  return 0;
}
