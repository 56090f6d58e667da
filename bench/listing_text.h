// The benchmark's padded unit listing: units entries, each followed by filler lines of
// the compiler's report, about size bytes in all. Shared by make_inputs and micro_bench.
#ifndef BENCH_LISTING_TEXT_H_
#define BENCH_LISTING_TEXT_H_

#include <string>

inline std::string padded_listing(long size, int units) {
  const std::string filler = "--  filler text of the compiler's report, without its keys\n";
  std::string text;
  long per_unit = size / units;
  for (int unit = 1; unit <= units; unit++) {
    std::string number = std::to_string(unit);
    text +=
        "Unit_" + number + " (body) line " + number + ", offset 0, file name u" + number + ".adb\n";
    for (long written = 0; written + long(filler.size()) < per_unit; written += filler.size())
      text += filler;
  }
  return text;
}

#endif  // BENCH_LISTING_TEXT_H_
