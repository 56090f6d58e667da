// Tests of the unit listing scan and of output paths.
#include <string.h>

#include <memory>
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

// Scans text and answers the rows.
std::vector<row> scan(const std::string &text, const char *dir = nullptr,
                      listing_fault *fault = nullptr) {
  reset_splitter();
  listing_fault f = scan_unit_listing(text.c_str(), text.size(), dir);
  if (fault) *fault = f;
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
    std::string text;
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
      // " line" with no number after it between offset and name starts no entry.
      {"A line 1 offset 0 (line n/a) file name a\n", {{1, 0, "a"}}},
      {"A line 1 offset 0 file name a\nA line 2 offset 0 file name a\n",
       {{1, 0, "a"}, {2, 0, "a"}}},
      {"A line +3 offset +0 file name a", {{3, 0, "a"}}},  // no newline at the end
      {"A line 1000007 offset 2147483647 file name a\n", {{1000007, 2147483647, "a"}}},
      {"A line 1 offset 0 file name sub/x.adb\n", {{1, 0, "sub/x.adb"}}},
      // A word that shares all but the last byte of the key stands before it.
      {"Unit A linx line 1, offset 0, file name a.ads\n", {{1, 0, "a.ads"}}},
      {"A line 1, offset 0, linx 2 file name a\n", {{1, 0, "a"}}},
      // A carriage return, a vertical tab or a form feed ends a name as a blank does.
      {"A line 1 offset 0 file name a.ads\r\nB line 2 offset 1 file name b\vc\n"
       "C line 3 offset 2 file name d\fe\n",
       {{1, 0, "a.ads"}, {2, 1, "b"}, {3, 2, "d"}}},
      {"A line 1 offset 0 file name " + std::string(LISTING_NAME_MAX - 1, 'n') + "\n",
       {{1, 0, std::string(LISTING_NAME_MAX - 1, 'n')}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(scan(c.text), c.rows);
  }
}

TEST(ScanUnitListingTest, JoinsEveryPathToTheTargetDirectory) {
  std::string text = "A line 1 offset 0 file name a.ads\nB line 2 offset 9 file name sub/b.adb\n";
  struct {
    const char *dir;
    std::string prefix;  // what every path begins with
  } cases[] = {{"out", "out/"}, {"out/", "out/"}, {"u", "u/"}, {".", "./"}, {nullptr, ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dir ? c.dir : "no directory");
    EXPECT_EQ(scan(text, c.dir),
              (std::vector<row>{{1, 0, c.prefix + "a.ads"}, {2, 9, c.prefix + "sub/b.adb"}}));
  }
}

// A listing is read as length bytes with nothing after them: a text that ends in blanks
// where a number or a name is looked for is scanned to its last byte, not past it (a
// sanitizer build sees a read past the heap block).
TEST(ScanUnitListingTest, ReadsNoByteAfterTheText) {
  struct {
    std::string text;
    listing_fault_kind kind;
  } cases[] = {
      {"x line  ", listing_no_line_number},
      {"x line 1 offset  ", listing_no_offset_number},
      {"x line 1 offset 0 file name  ", listing_no_name},
      {"x line 1 offset 0 file name a", listing_ok},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<char[]> exact(new char[c.text.size()]);
    memcpy(exact.get(), c.text.data(), c.text.size());
    reset_splitter();
    EXPECT_EQ(scan_unit_listing(exact.get(), c.text.size(), NULL).kind, c.kind);
  }
  reset_splitter();
}

// The table holds every unit and the row after the last, which the writers give the
// source's end: also where the units fill the table's first rows but that one.
TEST(ScanUnitListingTest, HoldsAsManyUnitsAsTheListingHas) {
  for (int units : {1022, 1023, 1024, 5000}) {
    SCOPED_TRACE(units);
    std::string text;
    for (int i = 0; i < units; i++)
      text += "u line " + std::to_string(i) + " offset " + std::to_string(i) + " file name u" +
              std::to_string(i) + "\n";
    std::vector<row> rows = scan(text);
    ASSERT_EQ(rows.size(), static_cast<size_t>(units));
    std::string last = std::to_string(units - 1);
    EXPECT_EQ(rows.back(), (row{units - 1, units - 1, "u" + last}));
    if (units > 1023) {
      EXPECT_EQ(rows[1023], (row{1023, 1023, "u1023"}));
    }
    EXPECT_GT(unit_table.rows, next_row);
    unit_table.offset[next_row] = units;  // as the writers do: a sanitizer sees any overflow
  }
  reset_splitter();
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
    char *path = make_output_path(c.dir, c.name, strlen(c.name));
    EXPECT_STREQ(path, c.path);
    free(path);
  }
}

}  // namespace
