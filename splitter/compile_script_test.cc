// Tests of the script's name, its selection of units and the shell form of a path.
#include <stdlib.h>

#include <string>
#include <vector>

#include "splitter/splitter.h"
#include "testing/test_util.h"

namespace {

TEST(MakeScriptNameTest, ReplacesTheExtensionOfTheLastComponent) {
  struct {
    const char *source, *script;
  } cases[] = {
      {"multi.ada", "multi.sh"},
      {"src/multi.ada", "multi.sh"},
      {"multi", "multi.sh"},
      {"multi.", "multi.sh"},
      {"multi.ads.txt", "multi.ads.sh"},
      {"src.d/multi", "multi.sh"},
      {"src/.ada", ".sh"},
      {"a/b.c/d", "d.sh"},
      {"../src/x.y.z", "x.y.sh"},
      {"", ".sh"},
  };
  for (const auto &c : cases) {
    char *name = make_script_name(c.source);
    EXPECT_STREQ(name, c.script) << c.source;
    free(name);
  }
}

// The words sh makes of a command line, read back through printf.
std::vector<std::string> shell_words(const std::string &command_words) {
  write_file("words.sh", "for w in " + command_words + "; do printf '%s\\0' \"$w\"; done\n");
  run_result r = run_program({"/bin/sh", "words.sh"});
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i < r.out.size(); i++) {
    if (r.out[i] != '\0') continue;
    words.push_back(r.out.substr(start, i - start));
    start = i + 1;
  }
  return words;
}

class ShellFormTest : public TempDirTest {};

TEST_F(ShellFormTest, OrdinaryPathsStandBareOthersAreOneQuotedWord) {
  struct {
    const char *path, *form;
  } cases[] = {
      {"out/pkg.adb", "out/pkg.adb"},
      {"a_b-c+d.ads", "a_b-c+d.ads"},
      {"Zeta/Az09.ADB", "Zeta/Az09.ADB"},  // the ends of each range of letters and digits
      {"@[`{:.adb", "'@[`{:.adb'"},        // the characters just outside them
      {"-odd.adb", "./-odd.adb"},
      {"my units/pkg.adb", "'my units/pkg.adb'"},
      {"it's.adb", "'it'\\''s.adb'"},
      {"-it's", "'./-it'\\''s'"},
      {"$HOME/`x`/*.adb", "'$HOME/`x`/*.adb'"},
      {"tab\there\nnewline", "'tab\there\nnewline'"},
      {"caf\xc3\xa9.adb", "'caf\xc3\xa9.adb'"},
      {"\\back", "'\\back'"},
      {"a$b.adb", "'a$b.adb'"},
  };
  for (const auto &c : cases) {
    char *form = shell_form(c.path);
    EXPECT_STREQ(form, c.form);
    std::string expected = c.path[0] == '-' ? std::string("./") + c.path : c.path;
    EXPECT_EQ(shell_words(form), std::vector<std::string>{expected}) << form;
    free(form);
  }
}

}  // namespace
