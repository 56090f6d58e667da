// Tests of the link argument list and of reading the binder's object list.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bindlink/bindlink.h"
#include "testing/test_util.h"

namespace {

std::vector<std::string> link_elements() {
  std::vector<std::string> elements;
  for (int i = 0; i <= link_args_last; i++)
    elements.push_back(link_args_items[i] ? link_args_items[i] : "(null)");
  return elements;
}

TEST(LinkArgsTest, KeepsEveryPointerInOrderWithItsTerminator) {
  // Enough elements for the list to grow many times over: none is lost, moved or copied.
  reset_driver();
  static std::string storage[25000];
  for (int i = 0; i < 25000; i++) {
    storage[i] = std::to_string(i);
    link_args_append(storage[i].c_str());
  }
  link_args_append(NULL);
  EXPECT_EQ(link_args_last, 25000);
  for (int i = 0; i < 25000; i++) ASSERT_EQ(link_args_items[i], storage[i].c_str()) << i;
  EXPECT_EQ(link_args_items[25000], nullptr);
  reset_link_args();  // the borrowed texts are this test's own
}

// The reader's elements are heap copies that the list only borrows.
void release_elements() {
  for (int i = 0; i <= link_args_last; i++) free(const_cast<char *>(link_args_items[i]));
  reset_link_args();
}

// Each test starts from an empty list, whatever an earlier test left in it, and frees
// the elements that its own reads made.
class BinderObjectListTest : public testing::Test {
 protected:
  void SetUp() override { reset_driver(); }
  void TearDown() override { release_elements(); }
};

object_list_fault read_list(const std::string &text) {
  release_elements();
  FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  object_list_fault fault = append_binder_object_list(in);
  fclose(in);
  return fault;
}

TEST_F(BinderObjectListTest, TakesTheLinesBetweenTheMarkersAsWritten) {
  const std::string begin = "/* BEGIN Object list\n";
  const std::string end = "   END Object list */\n";
  struct {
    std::string text;
    std::vector<std::string> elements;
  } cases[] = {
      {begin + end, {}},
      {"int x;\n-lskipped\n" + begin + "a.o\n   b.o\n\n-Lrts\ttab \n" + end + "after.o\n",
       {"a.o", "   b.o", "", "-Lrts\ttab "}},
      {"/* BEGIN Objects, more words\nx.o\n   END Object\n", {"x.o"}},
      {"/*BEGIN Object\n" + begin + "x.o\n" + end, {"x.o"}},
      {begin + "  END Object list\n   END Objectless\n", {"  END Object list"}},
      {begin + "/* BEGIN Object again\n" + end, {"/* BEGIN Object again"}},
      {begin + "last.o\n   END Object", {"last.o"}},
      {std::string("a\0b\n", 4) + begin + end, {}},  // a NUL byte outside the list is no fault
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_list(c.text), object_list_ok);
    EXPECT_EQ(link_elements(), c.elements);
  }
}

TEST_F(BinderObjectListTest, EveryListLineIsOneElementWhateverItsLength) {
  const std::string begin = "/* BEGIN Object list\n";
  const std::string end = "   END Object list */\n";
  const std::string long_path = "/objects/" + std::string(2491, 'a') + ".o";  // 2500 bytes
  struct {
    std::string list;
    std::vector<std::string> elements;
  } cases[] = {
      {long_path + "\n", {long_path}},
      {std::string(999, 'x') + "\n", {std::string(999, 'x')}},
      {std::string(1000, 'x') + "\nz.o\n", {std::string(1000, 'x'), "z.o"}},
      // A marker counts at the start of a line only, never inside a long one.
      {std::string(999, 'y') + "   END Object\nz.o\n",
       {std::string(999, 'y') + "   END Object", "z.o"}},
      {std::string(999, 'y') + "/* BEGIN Object\n", {std::string(999, 'y') + "/* BEGIN Object"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list.substr(0, 40));
    EXPECT_EQ(read_list(begin + c.list + end), object_list_ok);
    EXPECT_EQ(link_elements(), c.elements);
  }
  // A long line before the begin marker hides no marker either.
  EXPECT_EQ(read_list(std::string(999, 'q') + "/* BEGIN Object\nx.o\n" + end),
            object_list_no_begin);
}

TEST(AliArgumentTest, NamesAndRecognition) {
  struct {
    const char *arg;
    int is_ali;
    const char *name;
  } cases[] = {
      {"hello.ali", 1, "hello"},
      {"src/hello.ali", 1, "hello"},
      {".ali", 0, ""},
      {"x.ali", 1, "x"},
      {"HELLO.ALI", 0, "HELLO"},
      {"a/b/.ali", 1, ""},
      {"hello.ali.o", 0, "hello.a"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(is_ali_argument(c.arg), c.is_ali) << c.arg;
    char *name = ali_unit_name(c.arg);
    EXPECT_STREQ(name, c.name) << c.arg;
    free(name);
  }
}

}  // namespace
