// druxchop's unit writer: the overwrite guard and the copy of each unit to its file.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hostsvc/hostsvc.h"
#include "splitter.h"

namespace {

const char kPragmaPrefix[] = "pragma Source_Reference (";
const char kPragmaSeparator[] = ", \"";
const char kPragmaSuffix[] = "\");\n";

[[noreturn]] void refuse_source(const char *format) {
  fprintf(stderr, format, source_name);
  exit(1);
}

// Opens the source and answers its length; refuses anything but a readable regular
// file an int32 can measure, before any unit file is touched. A FIFO is refused before
// it is opened, since opening one waits for a writer.
int open_source(int64_t *length) {
  if (host_path_exists(source_name) && !host_path_is_regular(source_name))
    refuse_source("source file '%s' is not a regular file\n");
  int fd = host_open_readonly(source_name);
  if (fd < 0) refuse_source("unable to open source file '%s'\n");
  *length = host_regular_file_length64(fd);
  if (*length < 0) refuse_source("source file '%s' is not a regular file\n");
  if (*length > INT32_MAX) refuse_source("source file '%s' is 2 GiB or larger\n");
  return fd;
}

// Every offset must lie within the source; the scan saw to it that they rise.
void check_offsets_within(int64_t length) {
  for (int row = 1; row < next_row; row++) {
    if (unit_table.offset[row] <= length) continue;
    fprintf(stderr, "offset %d of unit %d lies past the end of source file '%s'\n",
            unit_table.offset[row], row, source_name);
    exit(1);
  }
}

// The largest count of bytes read at once: the part before the first unit, or a unit.
int64_t largest_read() {
  int64_t largest = next_row > 1 ? unit_table.offset[1] : 0;
  for (int row = 1; row < next_row; row++) {
    int64_t count = int64_t(unit_table.offset[row + 1]) - unit_table.offset[row];
    if (count > largest) largest = count;
  }
  return largest;
}

int write_all(int fd, const char *bytes, size_t count) {
  while (count > 0) {
    ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return 0;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return 1;
}

// The source's bytes before row 1's offset belong to no unit.
int skip_to_first_unit(int source, char *buffer, int64_t buffer_size) {
  int64_t left = next_row > 1 ? unit_table.offset[1] : 0;
  while (left > 0) {
    int64_t chunk = left < buffer_size ? left : buffer_size;
    if (read_unit_bytes(source, buffer, chunk) != chunk) return 0;
    left -= chunk;
  }
  return 1;
}

// Counts one failed read of the source; later units met by the same failure are not
// counted again.
void note_source_read_failure(int *reported) {
  if (*reported) return;
  *reported = 1;
  fprintf(stderr, "error reading source file '%s'\n", source_name);
  error_count++;
}

void write_one_unit(int row, const char *bytes, int64_t length) {
  const char *path = unit_table.output_path[row];
  int out = host_create_truncate(path);
  if (out == -1) {
    fprintf(stderr, "unable to open output file '%s'\n", path);
    error_count++;
    return;
  }
  int ok = !want_source_ref || write_source_reference(out, unit_table.first_line[row], source_name);
  ok = ok && write_all(out, bytes, static_cast<size_t>(length));
  ok = close(out) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "error writing output file '%s'\n", path);
    error_count++;
  }
}

}  // namespace

void check_existing_outputs(void) {
  for (int row = 1; row < next_row; row++) {
    if (host_path_is_regular(unit_table.output_path[row]) != 1) continue;
    fprintf(stderr, "%s already exists, use -w to overwrite\n", unit_table.output_path[row]);
    error_count++;
  }
  if (error_count == 0) return;
  fprintf(stderr, "no files have been written\n");
  exit(1);
}

void write_unit_files(void) {
  int64_t length = 0;
  int source = open_source(&length);
  check_offsets_within(length);
  unit_table.offset[next_row] = static_cast<int32_t>(length);
  int64_t buffer_size = largest_read();
  char *unit_buffer = static_cast<char *>(malloc(buffer_size > 0 ? buffer_size : 1));
  if (!unit_buffer) splitter_out_of_memory();
  int read_failed = 0;
  if (!skip_to_first_unit(source, unit_buffer, buffer_size)) note_source_read_failure(&read_failed);
  for (int row = 1; row < next_row; row++) {
    int64_t count = int64_t(unit_table.offset[row + 1]) - unit_table.offset[row];
    int64_t got = read_unit_bytes(source, unit_buffer, count);
    if (got != count) note_source_read_failure(&read_failed);
    write_one_unit(row, unit_buffer, got);
  }
  free(unit_buffer);
}

int64_t read_unit_bytes(int fd, char *buffer, int64_t n) {
  int64_t stored = 0;
  while (stored < n) {
    ssize_t got = read(fd, buffer + stored, static_cast<size_t>(n - stored));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    stored += got;
  }
  return stored;
}

int write_source_reference(int fd, int32_t first_line, const char *name) {
  // Only the last six digits are kept; a well-formed listing holds no negative line.
  uint32_t value = first_line < 0 ? 0u - static_cast<uint32_t>(first_line) : first_line;
  int ok = write_all(fd, kPragmaPrefix, strlen(kPragmaPrefix));
  for (uint32_t divisor = 100000; divisor > 0; divisor /= 10) {
    char digit = static_cast<char>('0' + (value / divisor) % 10);
    ok = ok && write_all(fd, &digit, 1);
  }
  ok = ok && write_all(fd, kPragmaSeparator, strlen(kPragmaSeparator));
  ok = ok && write_all(fd, name, strlen(name));
  ok = ok && write_all(fd, kPragmaSuffix, strlen(kPragmaSuffix));
  return ok;
}
