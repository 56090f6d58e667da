// Fuzz target: the shell form of a path must be one shell word equal to the path.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "splitter/splitter.h"

namespace {

// A byte that the shell reads as itself outside quotes: a printable one that is none of
// the operators, quotes, blanks, expansions and patterns of the shell's command language
// (and of bash's brace and history expansions).
bool stands_for_itself(char c) {
  return isprint(static_cast<unsigned char>(c)) && !strchr("|&;<>()$`\\\"' *?[]#~=%{}!^,", c);
}

// Reads text by the shell's word rules as far as a quoted path needs them: single quotes,
// a backslash outside them, plain characters. Anything else the shell would split,
// expand or treat specially, so it fails the check.
bool one_shell_word(const std::string &text, std::string *word) {
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) return false;
      *word += text.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '\\') {
      if (i + 1 >= text.size() || text[i + 1] == '\n') return false;
      *word += text[i + 1];
      i += 2;
    } else if (stands_for_itself(c)) {
      *word += c;
      i++;
    } else {
      return false;
    }
  }
  return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path(reinterpret_cast<const char *>(data),
                   strnlen(reinterpret_cast<const char *>(data), size));
  char *form = shell_form(path.c_str());
  std::string word;
  check(one_shell_word(form, &word), "the form is one shell word");
  std::string expected = path[0] == '-' ? "./" + path : path;
  check(word == expected, "the word names the path");
  check(word.empty() || word[0] != '-', "the word is never an option");
  free(form);
  return 0;
}
