// The floors of a split, for the harness: what N threads that do nothing but make the units'
// files and copy their bytes take, each promise of the split kept by the floor that is
// measured against it and nothing else (no listing scan, no checks, no signal handling).
//
//   copy_floor [-j N] [--plain | --replace] SOURCE LISTING DIR    the listing as make_inputs
//                                                                 writes it
//
// The default, the kill-safe floor: each unit written into a file without a name
// (O_TMPFILE in DIR) and given its name by linkat once whole, so that a run ended in any way
// leaves no unit in pieces, as druxchop promises for new units. --plain: each unit's file
// created at its name (O_CREAT | O_EXCL) and filled there, which a kill can leave in pieces.
// --replace: the floor of a replacement that leaves whole files, each unit's bytes put in a
// temporary of the thread's own beside the old file and renamed over it (nothing examined or
// kept). The threads (-j, 1 by default) take the units 8 at a time from one counter; each
// copies its first units alternately in the kernel and through a buffer, timed, and the rest
// the way that cost less per byte, as druxchop chooses its way.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct unit {
  long offset;
  std::string name;
};

std::vector<unit> read_units(const char *path) {
  std::vector<unit> units;
  FILE *listing = fopen(path, "r");
  if (!listing) return units;
  char line[4096], name[4096];
  long offset;
  while (fgets(line, sizeof line, listing)) {
    const char *at = strstr(line, "offset ");
    if (at && sscanf(at, "offset %ld, file name %4095s", &offset, name) == 2)
      units.push_back({offset, name});
  }
  fclose(listing);
  return units;
}

enum floor_kind { kill_safe, plain, replace };

struct floor_run {
  floor_kind kind;
  int source;
  long source_size;
  int dir;
  std::string dir_path;
  std::vector<unit> units;
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
};

const size_t kChunk = 8;
const int kTimedUnits = 16;  // the first units of each thread: half each way

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Copies count bytes at offset of source into out; 0 when a call fails.
int copy_bytes(int source, int out, long offset, long count, int kernel,
               std::vector<char> &buffer) {
  off_t at = offset;
  while (count > 0) {
    ssize_t moved;
    if (kernel) {
      moved = copy_file_range(source, &at, out, NULL, static_cast<size_t>(count), 0);
    } else {
      size_t want =
          static_cast<size_t>(count) < buffer.size() ? static_cast<size_t>(count) : buffer.size();
      moved = pread(source, buffer.data(), want, at);
      if (moved > 0 && write(out, buffer.data(), static_cast<size_t>(moved)) != moved) return 0;
      at += moved > 0 ? moved : 0;
    }
    if (moved <= 0) return 0;
    count -= moved;
  }
  return 1;
}

// Names the file without a name on fd name in dir: by its descriptor, or, where the process
// may not link a descriptor, through /proc; 0 when neither works.
int link_unnamed(int fd, int dir, const char *name) {
  if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 1;
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0;
}

// Writes one unit as the run's kind says; 0 when a call fails.
int write_unit(floor_run *run, size_t i, int kernel, std::vector<char> &buffer,
               const std::string &temporary) {
  const unit &u = run->units[i];
  long end = i + 1 < run->units.size() ? run->units[i + 1].offset : run->source_size;
  int out;
  if (run->kind == kill_safe)
    out = openat(run->dir, ".", O_WRONLY | O_TMPFILE, 0666);
  else
    out = openat(run->dir, run->kind == plain ? u.name.c_str() : temporary.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (out < 0) return 0;
  int ok = copy_bytes(run->source, out, u.offset, end - u.offset, kernel, buffer);
  if (ok && run->kind == kill_safe) ok = link_unnamed(out, run->dir, u.name.c_str());
  if (close(out) != 0) ok = 0;
  if (ok && run->kind == replace)
    ok = renameat(run->dir, temporary.c_str(), run->dir, u.name.c_str()) == 0;
  return ok;
}

void run_thread(floor_run *run, int thread) {
  std::vector<char> buffer(1 << 22);
  std::string temporary = ".copy_floor temporary " + std::to_string(thread);
  double spent[2] = {0, 0}, bytes[2] = {0, 0};
  int timed = 0, kernel = 1;
  for (;;) {
    size_t first = run->next.fetch_add(kChunk);
    if (first >= run->units.size()) return;
    size_t last = first + kChunk < run->units.size() ? first + kChunk : run->units.size();
    for (size_t i = first; i < last; i++) {
      if (timed < kTimedUnits) {
        int way = timed % 2 == 0;
        double start = now();
        if (!write_unit(run, i, way, buffer, temporary)) run->failed.store(1);
        spent[way] += now() - start;
        long end = i + 1 < run->units.size() ? run->units[i + 1].offset : run->source_size;
        bytes[way] += static_cast<double>(end - run->units[i].offset) + 1;
        if (++timed == kTimedUnits) kernel = spent[1] / bytes[1] <= spent[0] / bytes[0];
      } else if (!write_unit(run, i, kernel, buffer, temporary)) {
        run->failed.store(1);
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  floor_run run;
  run.kind = kill_safe;
  int threads = 1;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; arg++) {
    if (strcmp(argv[arg], "--plain") == 0) {
      run.kind = plain;
    } else if (strcmp(argv[arg], "--replace") == 0) {
      run.kind = replace;
    } else if (strcmp(argv[arg], "-j") == 0 && arg + 1 < argc) {
      threads = atoi(argv[++arg]);
    } else {
      break;
    }
  }
  if (argc - arg != 3 || threads < 1) {
    fprintf(stderr, "usage: copy_floor [-j N] [--plain | --replace] SOURCE LISTING DIR\n");
    return 1;
  }
  run.source = open(argv[arg], O_RDONLY);
  run.dir = open(argv[arg + 2], O_RDONLY | O_DIRECTORY);
  struct stat st;
  if (run.source < 0 || run.dir < 0 || fstat(run.source, &st) != 0) return 1;
  run.source_size = st.st_size;
  run.units = read_units(argv[arg + 1]);
  std::vector<std::thread> started;
  for (int t = 1; t < threads; t++) started.emplace_back(run_thread, &run, t);
  run_thread(&run, 0);
  for (std::thread &t : started) t.join();
  return run.failed.load();
}
