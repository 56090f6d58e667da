// Inside the whole-file component: the share of RLIMIT_NOFILE that it keeps for itself.
#include "wholefile/descriptors.h"

#include <sys/resource.h>

#include "wholefile/ending_signals.h"

namespace {

// What the process holds besides the component's own files: the standard streams, the
// source and the listing, the caller's other files, and a few that the C library opens.
const int kProcessDescriptors = 24;
// What one writer holds at once: the new file, the old one, a directory reached through
// links, and a stream on a copy of the first.
const int kWriterDescriptors = 4;

}  // namespace

int spare_descriptors(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 1 << 20)
    return 1 << 20;
  int spare = static_cast<int>(limit.rlim_cur) - kProcessDescriptors -
              kWriterDescriptors * writers_in_use();
  return spare > 0 ? spare : 0;
}
