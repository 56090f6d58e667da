// Tests of the unit listing scan and of output paths.
#include <string>
#include <vector>

#include "splitter/splitter.h"
#include "testing/test_util.h"

namespace {

struct row {
  int first_line;
  int offset;
  std::string path;
  bool operator==(const row &o) const {
    return first_line == o.first_line && offset == o.offset && path == o.path;
  }
};

std::ostream &operator<<(std::ostream &out, const row &r) {
  return out << "{" << r.first_line << ", " << r.offset << ", " << r.path << "}";
}

// Scans text and answers the rows; *plan receives what the scan printed.
std::vector<row> scan(const std::string &text, const char *dir = nullptr,
                      listing_fault *fault = nullptr, std::string *plan = nullptr) {
  reset_splitter();
  testing::internal::CaptureStdout();
  listing_fault f =
      scan_unit_listing(text.c_str(), text.size(), dir, dir ? int(strlen(dir)) + 1 : 0);
  std::string printed = testing::internal::GetCapturedStdout();
  if (fault) *fault = f;
  if (plan) *plan = printed;
  if (!fault) {
    EXPECT_EQ(f.kind, listing_ok) << listing_fault_text(f.kind) << " at " << f.line;
  }
  std::vector<row> rows;
  for (int r = 1; r < next_row; r++)
    rows.push_back({unit_table.first_line[r], unit_table.offset[r], unit_table.output_path[r]});
  return rows;
}

TEST(ScanUnitListingTest, ReadsTheThreeKeysOfEachEntry) {
  struct {
    const char *text;
    std::vector<row> rows;
  } cases[] = {
      {"Queue line 12, offset 340, file name queue.adb\n", {{12, 340, "queue.adb"}}},
      {"Pkg line: 7 offset 0 file name pkg.ads\n", {{7, 0, "pkg.ads"}}},
      {"Pkg line17, offset 0, file name pkg.ads\n", {{7, 0, "pkg.ads"}}},
      {"Pkg line 1, offset 0, file name pkg.ads, spec\n", {{1, 0, "pkg.ads,"}}},
      {"A line:12 offset 0 file name a\nB line: 12 offset 5 file name b\n",
       {{12, 0, "a"}, {12, 5, "b"}}},
      {"", {}},
      {"no entries here\nline 3 offset 0 file name x\n", {}},  // "line" without a blank
      {"Two lines 4 offset 0 file name x\n", {{4, 0, "x"}}},   // " lines" starts an entry
      {"A line 1 offset 0 file name a tail line 9 offset 9 file name z\n"
       "B line 2 offset 3 file name b\n",
       {{1, 0, "a"}, {2, 3, "b"}}},
      {"A line 1\n offset\n0 file name\ta.ads\n", {{1, 0, "a.ads"}}},
      {"A line 1 offset 0 file name a\nA line 2 offset 0 file name a\n",
       {{1, 0, "a"}, {2, 0, "a"}}},
      {"A line +3 offset +0 file name a", {{3, 0, "a"}}},  // no newline at the end
      {"A line 1000007 offset 2147483647 file name a\n", {{1000007, 2147483647, "a"}}},
      {"A line 1 offset 0 file name sub/x.adb\n", {{1, 0, "sub/x.adb"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan(c.text), c.rows);
  }
}

TEST(ScanUnitListingTest, PrintsAPlanLinePerUnitWithTheTargetDirectory) {
  std::string plan;
  std::string text = "A line 1 offset 0 file name a.ads\nB line 2 offset 9 file name sub/b.adb\n";
  for (const char *dir : {"out", "out/"}) {
    std::vector<row> rows = scan(text, dir, nullptr, &plan);
    EXPECT_EQ(rows, (std::vector<row>{{1, 0, "out/a.ads"}, {2, 9, "out/sub/b.adb"}}));
    EXPECT_EQ(plan, "   out/a.ads \n   out/sub/b.adb \n");
  }
  scan(text, nullptr, nullptr, &plan);
  EXPECT_EQ(plan, "   a.ads \n   sub/b.adb \n");
}

TEST(ScanUnitListingTest, RefusesMalformedListingsNamingTheLine) {
  std::string long_name(LISTING_NAME_MAX, 'n');
  struct {
    std::string text;
    listing_fault_kind kind;
    int line;
  } cases[] = {
      {"ok line 1 offset 0 file name a\nbad line 2\n", listing_no_offset, 2},
      {"x line 2 offset 0\n\nfile nam b\n", listing_no_file_name, 1},
      {"x line 2\n\noffset 0 file nam b\n", listing_no_file_name, 3},
      {"x line two offset 0 file name a\n", listing_no_line_number, 1},
      {"x line", listing_no_line_number, 1},
      {"x line ", listing_no_line_number, 1},
      {"x line 1 offset x0 file name a\n", listing_no_offset_number, 1},
      {"x line 1 offset - 0 file name a\n", listing_no_offset_number, 1},
      {"x line 2147483648 offset 0 file name a\n", listing_number_too_large, 1},
      {"x line 1 offset 99999999999999999999 file name a\n", listing_number_too_large, 1},
      {"x line -1 offset 0 file name a\n", listing_negative_line, 1},
      {"x line 1 offset -1 file name a\n", listing_negative_offset, 1},
      {"a line 1 offset 5 file name a\nb line 2 offset 4 file name b\n", listing_offset_decreases,
       2},
      {"x line 1 offset 0 file name   \n", listing_no_name, 1},
      {"x line 1 offset 0 file name", listing_no_name, 1},
      {"x line 1 offset 0 file name " + long_name + "\n", listing_name_too_long, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    listing_fault fault;
    scan(c.text, nullptr, &fault);
    EXPECT_EQ(fault.kind, c.kind) << listing_fault_text(fault.kind);
    EXPECT_EQ(fault.line, c.line);
  }
  listing_fault fault;
  std::vector<row> rows = scan("x line -2147483648 offset 0 file name a\n", nullptr, &fault);
  EXPECT_EQ(fault.kind, listing_negative_line);
  rows = scan("x line 1 offset 0 file name " + long_name.substr(1) + "\n");
  EXPECT_EQ(rows.size(), 1u);
}

TEST(ScanUnitListingTest, HoldsAtMost998Units) {
  std::string text;
  for (int i = 0; i < UNITS_MAX; i++)
    text += "u line 1 offset 0 file name u" + std::to_string(i) + "\n";
  EXPECT_EQ(scan(text).size(), size_t(UNITS_MAX));
  listing_fault fault;
  scan(text + "u line 1 offset 0 file name last\n", nullptr, &fault);
  EXPECT_EQ(fault.kind, listing_too_many_units);
  EXPECT_EQ(fault.line, UNITS_MAX + 1);
}

TEST(MakeOutputPathTest, JoinsWithOneSlash) {
  struct {
    const char *dir;
    const char *name;
    const char *path;
  } cases[] = {
      {nullptr, "pkg.ads", "pkg.ads"},    {"out", "pkg.ads", "out/pkg.ads"},
      {"out/", "pkg.ads", "out/pkg.ads"}, {"/abs/dir", "sub/b.adb", "/abs/dir/sub/b.adb"},
      {"out//", "x", "out//x"},           {"/", "x", "/x"},
  };
  for (const auto &c : cases) {
    char *path = make_output_path(c.dir, c.dir ? int(strlen(c.dir)) + 1 : 0, c.name);
    EXPECT_STREQ(path, c.path);
    free(path);
  }
}

}  // namespace
