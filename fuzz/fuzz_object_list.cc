// Fuzz target: the reader of the binder's object list.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bindlink/bindlink.h"
#include "fuzz/fuzz_check.h"

namespace {

// What the reader must make of text: whole lines, each ending after its newline (the
// last one may lack it), the list being the lines between the two markers.
object_list_fault expected_list(const std::string &text, std::vector<std::string> *list) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t newline = text.find('\n', start);
    size_t end = newline == std::string::npos ? text.size() : newline + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  size_t i = 0;
  while (i < lines.size() && lines[i].compare(0, 15, "/* BEGIN Object") != 0) i++;
  if (i == lines.size()) return object_list_no_begin;
  for (i++; i < lines.size(); i++) {
    if (lines[i].compare(0, 13, "   END Object") == 0) return object_list_ok;
    std::string line = lines[i].substr(0, lines[i].find('\n'));
    if (line.find('\0') != std::string::npos) return object_list_nul_byte;
    list->push_back(line);
  }
  return object_list_no_end;
}

// The reader's elements are its own heap copies; the list only borrows them.
void release_link_args() {
  for (int i = 0; i <= link_args_last; i++) free(const_cast<char *>(link_args_items[i]));
  reset_driver();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  FILE *in = fmemopen(const_cast<char *>(text.data()), size, "r");
  if (!in) return 0;
  reset_driver();
  object_list_fault fault = append_binder_object_list(in);
  fclose(in);
  std::vector<std::string> expected;
  check(fault == expected_list(text, &expected), "the reader's verdict");
  check(size_t(link_args_last + 1) == expected.size(), "one element per list line");
  for (size_t i = 0; i < expected.size(); i++)
    check(expected[i] == link_args_items[i], "each element is its line, in order");
  check(link_args_last == -1 || link_args_last < link_args_capacity,
        "the array holds every element");
  release_link_args();
  return 0;
}
