// Writes the benchmark's inputs: an Ada-like source cut into units, with its unit listing
// and the line numbers at which csplit must cut it, or a listing padded with filler.
//
//   make_inputs split SIZE_MIB UNITS DIR     DIR/source.ada, DIR/listing, DIR/cut_lines
//   make_inputs units UNITS BYTES DIR        the same for UNITS units of about BYTES each
//   make_inputs listing SIZE_MB UNITS DIR    DIR/listing of about SIZE_MB, DIR/source.ada
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench/listing_text.h"

namespace {

FILE *create(const std::string &dir, const char *name) {
  std::string path = dir + "/" + name;
  FILE *file = fopen(path.c_str(), "w");
  if (!file) {
    perror(path.c_str());
    exit(1);
  }
  return file;
}

// One unit of about size bytes: a procedure whose body is a run of statements.
std::string unit_text(int unit, long size, long *lines) {
  std::string text = "--  unit " + std::to_string(unit) + "\nprocedure Unit_" +
                     std::to_string(unit) + " is\nbegin\n";
  const std::string statement = "   Counter := Counter + 1;  --  keep the loop busy\n";
  *lines = 3;
  while (long(text.size() + statement.size()) + 16 < size) {
    text += statement;
    ++*lines;
  }
  text += "end Unit_" + std::to_string(unit) + ";\n";
  ++*lines;
  return text;
}

void write_split(long unit_size, int units, const std::string &dir) {
  FILE *source = create(dir, "source.ada");
  FILE *listing = create(dir, "listing");
  FILE *cuts = create(dir, "cut_lines");
  long offset = 0, line = 1;
  for (int unit = 1; unit <= units; unit++) {
    long lines = 0;
    std::string text = unit_text(unit, unit_size, &lines);
    fwrite(text.data(), 1, text.size(), source);
    fprintf(listing, "Unit_%d (body) line %ld, offset %ld, file name unit_%d.adb\n", unit, line,
            offset, unit);
    if (unit > 1) fprintf(cuts, "%ld\n", line);
    offset += text.size();
    line += lines;
  }
  fclose(source);
  fclose(listing);
  fclose(cuts);
}

void write_listing(long size_mb, int units, const std::string &dir) {
  FILE *listing = create(dir, "listing");
  fclose(create(dir, "source.ada"));  // every unit is empty: the scan is what is timed
  std::string text = padded_listing(size_mb * 1000000, units);
  fwrite(text.data(), 1, text.size(), listing);
  fclose(listing);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: make_inputs split|listing SIZE UNITS DIR | units UNITS BYTES DIR\n");
    return 1;
  }
  long size = atol(argv[2]);
  int units = atoi(argv[3]);
  if (strcmp(argv[1], "split") == 0) {
    write_split((size << 20) / units, units, argv[4]);
  } else if (strcmp(argv[1], "units") == 0) {
    write_split(atol(argv[3]), atoi(argv[2]), argv[4]);
  } else {
    write_listing(size, units, argv[4]);
  }
  return 0;
}
