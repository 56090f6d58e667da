// Tests of the link argument list and of reading the binder's object list.
#include <stdio.h>
#include <string.h>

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

TEST(LinkArgsTest, GrowsByAThousandSlotsAndKeepsOrderAndPointers) {
  reset_driver();
  static const char *texts[2500];
  static std::string storage[2500];
  for (int i = 0; i < 2500; i++) {
    storage[i] = std::to_string(i);
    texts[i] = storage[i].c_str();
  }
  link_args_append(texts[0]);
  EXPECT_EQ(link_args_last, 0);
  EXPECT_EQ(link_args_capacity, 999);
  EXPECT_EQ(link_args_items[1], nullptr);  // slots past the last are zero
  for (int i = 1; i < 999; i++) link_args_append(texts[i]);
  EXPECT_EQ(link_args_capacity, 999);
  link_args_append(texts[999]);
  EXPECT_EQ(link_args_capacity, 1999);
  for (int i = 1000; i < 2500; i++) link_args_append(texts[i]);
  EXPECT_EQ(link_args_capacity, 2999);
  EXPECT_EQ(link_args_last, 2499);
  for (int i = 0; i < 2500; i++) ASSERT_EQ(link_args_items[i], texts[i]) << i;  // not copied
  link_args_append(NULL);
  EXPECT_EQ(link_args_last, 2500);
  EXPECT_EQ(link_args_items[2500], nullptr);
}

object_list_fault read_list(const std::string &text) {
  reset_driver();
  FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  object_list_fault fault = append_binder_object_list(in);
  fclose(in);
  return fault;
}

TEST(BinderObjectListTest, TakesTheLinesBetweenTheMarkersAsWritten) {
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
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_list(c.text), object_list_ok);
    EXPECT_EQ(link_elements(), c.elements);
  }
}

TEST(BinderObjectListTest, LongLinesArriveInPiecesOf999) {
  const std::string begin = "/* BEGIN Object list\n";
  const std::string end = "   END Object list */\n";
  std::string long_line = std::string(999, 'a') + std::string(999, 'b') + "ccc";
  EXPECT_EQ(read_list(begin + long_line + "\n" + end), object_list_ok);
  EXPECT_EQ(link_elements(),
            (std::vector<std::string>{std::string(999, 'a'), std::string(999, 'b'), "ccc"}));
  // A line of exactly 999 characters leaves its newline for a piece of its own.
  EXPECT_EQ(read_list(begin + std::string(999, 'x') + "\n" + end), object_list_ok);
  EXPECT_EQ(link_elements(), (std::vector<std::string>{std::string(999, 'x'), ""}));
  // The end marker is looked for at the start of every piece.
  EXPECT_EQ(read_list(begin + std::string(999, 'y') + "   END Object\nz.o\n" + end),
            object_list_ok);
  EXPECT_EQ(link_elements(), std::vector<std::string>{std::string(999, 'y')});
}

TEST(BinderObjectListTest, MissingMarkersAndNulBytesAreFaults) {
  EXPECT_EQ(read_list(""), object_list_no_begin);
  EXPECT_EQ(read_list("x.o\n   END Object\n"), object_list_no_begin);
  EXPECT_EQ(read_list("/* BEGIN Object\nx.o\n"), object_list_no_end);
  EXPECT_EQ(read_list("/* BEGIN Object"), object_list_no_end);
  EXPECT_EQ(read_list(std::string("/* BEGIN Object\nx\0y.o\n   END Object\n", 36)),
            object_list_nul_byte);
  EXPECT_EQ(read_list(std::string("a\0b\n/* BEGIN Object\n   END Object\n", 34)), object_list_ok);
}

TEST(BinderObjectListTest, MissingOrBadFileEndsTheRunWithAMessage) {
  EXPECT_EXIT(read_binder_object_list("/nonexistent/b_x.c"), testing::ExitedWithCode(1),
              "^Failed to open binder output\n$");
  EXPECT_EXIT(read_binder_object_list("/dev/null"), testing::ExitedWithCode(1),
              "^Error reading binder output\n$");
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
    EXPECT_STREQ(ali_unit_name(c.arg), c.name) << c.arg;
  }
}

}  // namespace
