// Fuzz target: the unit listing scan, with and without a target directory, against a small
// model of the listing's rules.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "splitter/splitter.h"

namespace {

struct model_row {
  long long line, offset;
  std::string path;
};

// What the rules of the listing make of a text: the rows, and the first fault with the
// line it stands on. White space is what the C library's isspace says it is.
struct model_scan {
  std::vector<model_row> rows;
  listing_fault_kind fault = listing_ok;
  long long fault_line = 0;
};

long long line_at(const std::string &text, size_t at) {
  long long line = 1;
  for (size_t i = 0; i < at; i++) line += text[i] == '\n';
  return line;
}

// A "%d" number at text[at]: blanks, a sign, digits; ok, none or too large.
listing_fault_kind number_at(const std::string &text, size_t at, long long *value,
                             listing_fault_kind none) {
  while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) at++;
  bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) at++;
  if (at >= text.size() || !isdigit(static_cast<unsigned char>(text[at]))) return none;
  long long magnitude = 0;
  for (; at < text.size() && isdigit(static_cast<unsigned char>(text[at])); at++) {
    magnitude = magnitude * 10 + (text[at] - '0');
    if (magnitude > 2147483647LL + (negative ? 1 : 0)) return listing_number_too_large;
  }
  *value = negative ? -magnitude : magnitude;
  return listing_ok;
}

model_scan scan_by_the_rules(const std::string &text, const char *dir) {
  model_scan m;
  auto fail = [&](listing_fault_kind kind, size_t at) {
    m.fault = kind;
    m.fault_line = line_at(text, at);
    return m;
  };
  size_t cursor = 0;
  for (;;) {
    size_t key = text.find(" line", cursor);
    if (key == std::string::npos) return m;
    model_row row;
    size_t after_key = key + 6;  // " line" and one character more
    if (after_key > text.size()) return fail(listing_no_line_number, key);
    listing_fault_kind kind = number_at(text, after_key, &row.line, listing_no_line_number);
    if (kind == listing_ok && row.line < 0) kind = listing_negative_line;
    if (kind != listing_ok) return fail(kind, key);
    size_t offset_key = text.find("offset", after_key);
    if (offset_key == std::string::npos) return fail(listing_no_offset, key);
    kind = number_at(text, offset_key + 6, &row.offset, listing_no_offset_number);
    if (kind == listing_ok && row.offset < 0) kind = listing_negative_offset;
    if (kind == listing_ok && !m.rows.empty() && row.offset < m.rows.back().offset)
      kind = listing_offset_decreases;
    if (kind != listing_ok) return fail(kind, offset_key);
    size_t name_key = text.find("file name", offset_key + 6);
    if (name_key == std::string::npos) return fail(listing_no_file_name, offset_key);
    // A "file name" key after another entry's " line" key and number is that entry's.
    std::string between = text.substr(offset_key + 6, name_key - offset_key - 6);
    for (size_t other = between.find(" line"); other != std::string::npos;
         other = between.find(" line", other + 1)) {
      long long ignored;
      if (other + 6 <= between.size() &&
          number_at(between, other + 6, &ignored, listing_no_line_number) != listing_no_line_number)
        return fail(listing_no_file_name, offset_key);
    }
    size_t start = name_key + 9;
    while (start < text.size() && isspace(static_cast<unsigned char>(text[start]))) start++;
    size_t stop = start;
    while (stop < text.size() && text[stop] != '\0' &&
           !isspace(static_cast<unsigned char>(text[stop])))
      stop++;
    if (stop == start) return fail(listing_no_name, name_key);
    if (stop - start >= 10000) return fail(listing_name_too_long, name_key);
    std::string prefix = dir ? dir : "";
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    row.path = prefix + text.substr(start, stop - start);
    m.rows.push_back(row);
    cursor = text.find('\n', name_key + 9);
    if (cursor == std::string::npos) return m;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const dirs[] = {NULL, "out", "out/", "my dir"};
  const char *dir = dirs[size > 0 ? data[0] % 4 : 0];
  if (size > 0) data++, size--;
  // Exactly the input's bytes, with no terminator: a read past them is a finding.
  char *text = static_cast<char *>(malloc(size ? size : 1));
  memcpy(text, data, size);
  reset_splitter();
  listing_fault fault = scan_unit_listing(text, size, dir);

  model_scan expected = scan_by_the_rules(std::string(text, size), dir);
  check(fault.kind == expected.fault, "the scan's verdict is the rules'");
  if (fault.kind != listing_ok) check(fault.line == expected.fault_line, "the fault's line");
  check(size_t(next_row - 1) == expected.rows.size(), "one row per entry before any fault");
  for (int row = 1; row < next_row && size_t(row) <= expected.rows.size(); row++) {
    const model_row &want = expected.rows[row - 1];
    const char *path = unit_table.output_path[row];
    check(path != NULL && want.path == path, "each path is the directory joined to the name");
    check(path < text || path >= text + size, "a path is a copy, not a pointer into the text");
    check(unit_table.first_line[row] == want.line, "each line number");
    check(unit_table.offset[row] == want.offset, "each offset");
  }
  free(text);
  return 0;
}
