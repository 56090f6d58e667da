// Fuzz target: the reader of the binder's object list.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bindlink/bindlink.h"
#include "fuzz/fuzz_check.h"

namespace {

// What the reader must make of text: pieces of at most 999 bytes that end after a
// newline, the list being the pieces between the two markers.
object_list_fault expected_list(const std::string &text, std::vector<std::string> *list) {
  std::vector<std::string> pieces;
  for (size_t start = 0; start < text.size();) {
    size_t end = start;
    while (end < text.size() && end - start < 999 && (end == start || text[end - 1] != '\n')) end++;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  size_t i = 0;
  while (i < pieces.size() && pieces[i].compare(0, 15, "/* BEGIN Object") != 0) i++;
  if (i == pieces.size()) return object_list_no_begin;
  for (i++; i < pieces.size(); i++) {
    if (pieces[i].compare(0, 13, "   END Object") == 0) return object_list_ok;
    std::string line = pieces[i].substr(0, pieces[i].find('\n'));
    if (line.find('\0') != std::string::npos) return object_list_nul_byte;
    list->push_back(line);
  }
  return object_list_no_end;
}

void release_link_args() {
  for (int i = 0; i <= link_args_last; i++) free(const_cast<char *>(link_args_items[i]));
  free(link_args_items);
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
