// druxchop's unit writer: the copy of each unit of the source to its file.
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

// Opens the source and answers its length; refuses anything but a readable regular
// file an int32 can measure, before any unit file is touched. Nothing else is opened, so
// a FIFO, which would wait for a writer, never blocks the run.
int open_source(int64_t *length) {
  int fd = host_open_regular(source_name);
  if (fd < 0 && host_path_exists(source_name) && !host_path_is_regular(source_name))
    tool_fail("source file '%s' is not a regular file\n", source_name);
  if (fd < 0) tool_fail("unable to open source file '%s'\n", source_name);
  *length = host_regular_file_length64(fd);
  if (*length > INT32_MAX) tool_fail("source file '%s' is 2 GiB or larger\n", source_name);
  return fd;
}

// Every offset must lie within the source; the scan saw to it that they rise.
void check_offsets_within(int64_t length) {
  for (int row = 1; row < next_row; row++) {
    if (unit_table.offset[row] <= length) continue;
    tool_fail("offset %d of unit %d lies past the end of source file '%s'\n",
              unit_table.offset[row], row, source_name);
  }
}

// Units are copied through a buffer of at most this size, whatever the source holds: a
// unit of an ordinary split still moves in one read and one write.
const int64_t kCopyBufferSize = 1 << 22;

// Writes text as the inside of an Ada string literal, where a quotation mark is doubled.
int write_string_literal_body(int fd, const char *text) {
  for (const char *quote; (quote = strchr(text, '"')); text = quote + 1) {
    if (!write_all(fd, text, static_cast<size_t>(quote - text) + 1)) return 0;
    if (!write_all(fd, "\"", 1)) return 0;
  }
  return write_all(fd, text, strlen(text));
}

// Counts one failed read of the source; later units met by the same failure are not
// counted again.
void note_source_read_failure(int *reported) {
  if (*reported) return;
  *reported = 1;
  fprintf(stderr, "error reading source file '%s'\n", source_name);
  error_count++;
}

// Tells why a unit file is not where it belongs, and counts it.
void report_unit_end(const char *path, output_end end, int write_ok, int read_ok) {
  if (end == output_whole) return;
  if (end == output_replaces_source)
    fprintf(stderr, "output file '%s' would replace the source file '%s'\n", path, source_name);
  else if (end == output_replaces_written)
    fprintf(stderr, "output file '%s' is listed for two units\n", path);
  else if (end == output_name_taken)
    fprintf(stderr, "unable to open output file '%s'\n", path);
  else if (!write_ok || read_ok)  // a short read of the source has its own message
    fprintf(stderr, "error writing output file '%s'\n", path);
  else
    return;
  error_count++;
}

// Opens the temporary that takes the row's bytes. What the checks found absent is made
// new, and put in place only where nothing has taken the name since; with -w a regular
// file is replaced. Without -w, what stands at the name (a directory, a FIFO: a regular
// file would have ended the run) is never opened.
int open_unit_file(int row, output_file *out) {
  const char *path = unit_table.output_path[row];
  int absent = unit_table.absent[row];
  int opened = (absent || want_overwrite) && open_output(out, path, !absent, kKeepMode);
  if (opened) return 1;
  if ((absent || want_overwrite) && out->keep_error != 0)
    fprintf(stderr, "unable to keep the attributes of output file '%s': %s\n", path,
            strerror(out->keep_error));
  else
    fprintf(stderr, "unable to open output file '%s'\n", path);
  error_count++;
  return 0;
}

// Copies the row's count bytes from the source into its file, which stands whole at the
// end or not at all; answers 0 when the source gave fewer bytes. A file that cannot be
// opened still takes its bytes from the source, so the units after it keep theirs.
int write_one_unit(int row, int source, char *buffer, int64_t buffer_size, int64_t count) {
  output_file out;
  int opened = open_unit_file(row, &out);
  int write_ok = 1;
  if (opened && want_source_ref)
    write_ok = write_source_reference(out.fd, unit_table.first_line[row], source_name);
  int read_ok =
      copy_unit_bytes(source, opened ? out.fd : -1, buffer, buffer_size, count, &write_ok);
  if (!opened) return read_ok;
  const char *other = NULL;
  output_end end = finish_output(&out, write_ok && read_ok, &other);
  report_unit_end(unit_table.output_path[row], end, write_ok, read_ok);
  return read_ok;
}

}  // namespace

void write_unit_files(void) {
  int64_t length = 0;
  int source = open_source(&length);
  check_offsets_within(length);
  hold_source_identity(source);
  grow_unit_table(next_row - 1);  // room for the sentinel, also when there is no unit
  unit_table.offset[next_row] = static_cast<int32_t>(length);
  int64_t buffer_size = length < kCopyBufferSize ? length : kCopyBufferSize;
  char *buffer = static_cast<char *>(splitter_alloc(buffer_size > 0 ? buffer_size : 1));
  int read_failed = 0;
  int64_t before_first = next_row > 1 ? unit_table.offset[1] : 0;
  int ignored = 1;
  reset_unit_copy();
  if (!copy_unit_bytes(source, -1, buffer, buffer_size, before_first, &ignored))
    note_source_read_failure(&read_failed);
  for (int row = 1; row < next_row; row++) {
    int64_t count = int64_t(unit_table.offset[row + 1]) - unit_table.offset[row];
    if (!write_one_unit(row, source, buffer, buffer_size, count))
      note_source_read_failure(&read_failed);
  }
  free(buffer);
  close(source);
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
  ok = ok && write_string_literal_body(fd, name);
  ok = ok && write_all(fd, kPragmaSuffix, strlen(kPragmaSuffix));
  return ok;
}
