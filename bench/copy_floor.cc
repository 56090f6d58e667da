// The floor of any split, for the harness: creates each unit's file and copies its bytes
// in the kernel, nothing else (no temporary, no checks, no signal handling); with
// --replace, the floor of any replacement that leaves whole files: each unit's bytes go to
// a temporary beside its old file, which is renamed over it (nothing is examined or kept).
//
//   copy_floor [--replace] SOURCE LISTING DIR    the listing as make_inputs writes it
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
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

}  // namespace

int main(int argc, char **argv) {
  bool replace = argc == 5 && strcmp(argv[1], "--replace") == 0;
  if (replace) argv++, argc--;
  if (argc != 4) {
    fprintf(stderr, "usage: copy_floor [--replace] SOURCE LISTING DIR\n");
    return 1;
  }
  std::string temporary = std::string(argv[3]) + "/.copy_floor temporary";
  int source = open(argv[1], O_RDONLY);
  struct stat st;
  if (source < 0 || fstat(source, &st) != 0) return 1;
  std::vector<unit> units = read_units(argv[2]);
  for (size_t i = 0; i < units.size(); i++) {
    long end = i + 1 < units.size() ? units[i + 1].offset : st.st_size;
    std::string path = std::string(argv[3]) + "/" + units[i].name;
    const char *made = replace ? temporary.c_str() : path.c_str();
    int out = open(made, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (out < 0) return 1;
    for (long left = end - units[i].offset; left > 0;) {
      ssize_t copied = copy_file_range(source, NULL, out, NULL, static_cast<size_t>(left), 0);
      if (copied <= 0) return 1;
      left -= copied;
    }
    close(out);
    if (replace && rename(made, path.c_str()) != 0) return 1;
  }
  return 0;
}
