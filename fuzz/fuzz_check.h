// What the fuzz targets share: a check whose failure is a finding.
#ifndef FUZZ_FUZZ_CHECK_H_
#define FUZZ_FUZZ_CHECK_H_

#include <stdio.h>
#include <stdlib.h>

// Aborts, naming the promise, when holds is false; libFuzzer keeps the input.
inline void check(bool holds, const char *what) {
  if (holds) return;
  fprintf(stderr, "broken: %s\n", what);
  abort();
}

#endif  // FUZZ_FUZZ_CHECK_H_
