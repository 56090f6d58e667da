// Micro-benchmarks of the listing scan and of appending to the link argument list.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bindlink/bindlink.h"
#include "splitter/splitter.h"

namespace {

// A listing of the given size in bytes holding 998 entries among filler lines.
std::string make_listing(size_t size) {
  const std::string filler = "--  filler text of the compiler's report, without its keys\n";
  std::string text;
  size_t per_entry = size / UNITS_MAX;
  for (int unit = 1; unit <= UNITS_MAX; unit++) {
    text += "Unit_" + std::to_string(unit) + " line " + std::to_string(unit) + ", offset " +
            std::to_string(unit * 10) + ", file name u" + std::to_string(unit) + ".adb\n";
    for (size_t written = 0; written + filler.size() < per_entry; written += filler.size())
      text += filler;
  }
  return text;
}

void BM_ScanUnitListing(benchmark::State &state) {
  std::string text = make_listing(static_cast<size_t>(state.range(0)));
  // The scan prints its plan lines: they go to /dev/null while it is timed.
  fflush(stdout);
  int saved_stdout = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  for (auto _ : state) {
    reset_splitter();
    listing_fault fault = scan_unit_listing(text.data(), text.size(), "out", 4);
    benchmark::DoNotOptimize(fault);
  }
  fflush(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(null_fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ScanUnitListing)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Arg(100 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_LinkArgsAppend(benchmark::State &state) {
  const char *element = "object.o";
  for (auto _ : state) {
    reset_link_args();
    for (int64_t i = 0; i < state.range(0); i++) link_args_append(element);
    benchmark::DoNotOptimize(link_args_items);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LinkArgsAppend)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
