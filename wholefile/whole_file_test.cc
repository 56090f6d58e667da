// Tests of whole files at the component's seam: each promise broken on purpose by what
// another process could do between two steps, and the file still whole or absent.
#include "wholefile/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

// What a test's hook does at one step; the hook is cleared after each test.
whole_step hook_step;
void (*hook_action)(whole_file *file);
int hook_hits;

void run_hook(whole_step at, whole_file *file) {
  if (at != hook_step || !hook_action) return;
  hook_hits++;
  hook_action(file);
}

class WholeFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hook_action = NULL;
    hook_hits = 0;
    whole_file_test_hook = run_hook;
  }
  void TearDown() override {
    whole_file_test_hook = NULL;
    whole_file_end();
    whole_guard_clear(&guard_);
    TempDirTest::TearDown();
  }
  // Acts at step of the next files, as another process would.
  void at(whole_step step, void (*action)(whole_file *)) {
    hook_step = step;
    hook_action = action;
  }
  whole_outcome write_new(const char *path, const std::string &text) {
    whole_file file;
    whole_outcome opened = whole_file_open_new(&file, path, whole_keep_mode);
    if (opened != whole_ok) return opened;
    EXPECT_EQ(write(file.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return whole_file_commit(&file, &guard_);
  }
  whole_outcome write_replacement(const char *path, const std::string &text,
                                  whole_keep_fn keep = whole_file_keep_attributes) {
    whole_file file;
    whole_outcome opened = whole_file_open_replacement(&file, path, whole_keep_mode, 1, keep);
    if (opened != whole_ok) return opened;
    EXPECT_EQ(write(file.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return whole_file_commit(&file, &guard_);
  }
  whole_guard guard_ = {};
};

TEST_F(WholeFileTest, ANewFileHasNoNameUntilItsCommitAndTakesOnlyAFreeOne) {
  whole_file file;
  ASSERT_EQ(whole_file_open_new(&file, "unit.adb", whole_keep_mode), whole_ok);
  ASSERT_EQ(write(file.fd, "bytes\n", 6), 6);
  EXPECT_EQ(list_tree("."), std::vector<std::string>{});
  EXPECT_EQ(whole_file_commit(&file, &guard_), whole_ok);
  EXPECT_EQ(read_file("unit.adb"), "bytes\n");
  EXPECT_EQ(file_mode("unit.adb"), 0644u);

  at(whole_step_before_put, [](whole_file *) { write_file("taken", "other\n"); });
  EXPECT_EQ(write_new("taken", "mine\n"), whole_name_taken);
  EXPECT_EQ(hook_hits, 1);
  EXPECT_EQ(read_file("taken"), "other\n");
  EXPECT_EQ(list_tree("."), (std::vector<std::string>{"taken", "unit.adb"}));
}

}  // namespace
