// Micro-benchmarks of the listing scan and of appending to the link argument list.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench/listing_text.h"
#include "bindlink/bindlink.h"
#include "splitter/splitter.h"

namespace {

void BM_ScanUnitListing(benchmark::State &state) {
  // Built once, outside the timed loop, so generating the text is not measured.
  std::string text = padded_listing(state.range(0), 998);
  for (auto _ : state) {
    reset_splitter();
    listing_fault fault = scan_unit_listing(text.data(), text.size(), "out");
    benchmark::DoNotOptimize(fault);
  }
  // Counts the text's real length, since padding whole filler lines only approximates the
  // requested size.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
// From 1 to 100 MiB the entry count stays 998; only the filler between entries grows.
BENCHMARK(BM_ScanUnitListing)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Arg(100 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_LinkArgsAppend(benchmark::State &state) {
  const char *element = "object.o";
  for (auto _ : state) {
    // Frees the array, so every iteration pays again for growing the list from empty.
    reset_link_args();
    for (int64_t i = 0; i < state.range(0); i++) link_args_append(element);
    benchmark::DoNotOptimize(link_args_items);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LinkArgsAppend)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
