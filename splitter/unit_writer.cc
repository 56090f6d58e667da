// druxchop's unit writer: the copy of each unit of the source to its file.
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

// Opens the source and answers its length; refuses anything but a readable regular
// file an int32 can measure, before any unit file is touched. A FIFO or device never blocks
// the run: one that took the name since it was examined is opened without waiting and
// turned away.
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

// Whether c ends a line of Ada text: a line feed, a carriage return, a form feed or a
// vertical tab.
int ends_line(char c) {
  return c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Warns of each unit that does not begin a line of the source, as a listing made from
// another version of the source would have it; the split goes on, since a compiler may
// list a unit that begins within a line. The byte before each offset is read through a
// window of one page, so that each unit costs at most that one read.
void warn_of_units_within_lines(int source) {
  const int64_t kPage = 4096;
  char window[kPage];
  int64_t window_start = -1, window_length = 0;
  for (int row = 1; row < next_row; row++) {
    int64_t before = int64_t(unit_table.offset[row]) - 1;
    if (before < 0) continue;
    if (before < window_start || before >= window_start + window_length) {
      window_start = before - before % kPage;
      window_length = read_unit_bytes(source, window, window_start, kPage);
      if (before >= window_start + window_length) continue;  // the read tells no more
    }
    if (ends_line(window[before - window_start])) continue;
    fprintf(stderr,
            "warning: unit listing line %lld: offset %d of output file '%s' does not begin a "
            "line of source file '%s'\n",
            static_cast<long long>(unit_table.listing_line[row]), unit_table.offset[row],
            unit_table.output_path[row], source_name);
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

// What each way a unit file ends tells the user, by outcome: %s its path, then the reason.
const char *const kUnitMessages[] = {
    NULL,                                                       // whole_ok
    "unable to open output file '%s'\n",                        // whole_no_place
    "unable to open output file '%s'\n",                        // whole_not_regular
    "unable to keep the attributes of output file '%s': %s\n",  // whole_keep_refused
    "unable to keep the attributes of output file '%s': %s\n",  // whole_mode_refused
    "error writing output file '%s'\n",                         // whole_write_failed
    "unable to open output file '%s'\n",                        // whole_name_taken
    "output file '%s' is listed for two units\n",               // whole_guarded, but the source
    "unable to put output file '%s' in place: %s\n",            // whole_put_refused
    "unable to remove temporary file '%s': %s\n",               // whole_left_temporary
};
static_assert(sizeof kUnitMessages / sizeof *kUnitMessages == whole_outcomes, "one a way");

// Tells why a unit file is not where it belongs, and counts it.
void report_unit(const char *path, const whole_file &out, whole_outcome outcome) {
  const char *format = kUnitMessages[outcome];
  if (!format) return;
  if (outcome == whole_left_temporary) {
    fprintf(stderr, format, whole_file_temporary(&out), strerror(out.error));
  } else if (outcome == whole_guarded && out.guarded == source_name) {
    fprintf(stderr, "output file '%s' would replace the source file '%s'\n", path, source_name);
  } else {
    fprintf(stderr, format, path, strerror(out.error));
  }
  error_count++;
}

// Opens the file that takes the row's bytes. What the checks found absent is made new, and
// put in place only where nothing has taken the name since; with -w a regular file (or one
// that a link leads to) is replaced, and anything else at the name is turned away unopened
// or, when it took the name since the checks, opened for reading without waiting and
// turned away. Without -w, what stands at the name (a directory, a FIFO: a regular file
// would have ended the run) is not opened at all.
whole_outcome open_unit_file(int row, whole_file *out) {
  const char *path = unit_table.output_path[row];
  if (unit_table.absent[row]) return whole_file_open_new(out, path, whole_keep_mode);
  if (!want_overwrite) {
    out->error = EEXIST;
    return whole_not_regular;
  }
  return whole_file_open_replacement(out, path, whole_keep_mode, 1, whole_file_keep_attributes);
}

// Copies the row's bytes, read at its offset, into its file, which stands whole at the end
// or not at all. A unit that found no room while files that earlier units replaced were
// still being freed is tried once more when they are.
void write_one_unit(int row, int source, char *buffer, int64_t buffer_size) {
  const char *path = unit_table.output_path[row];
  for (int tries = 1;; tries++) {
    whole_file out;
    whole_outcome outcome = open_unit_file(row, &out);
    int write_ok = 1, read_ok = 1;
    if (outcome == whole_ok) {
      if (want_source_ref)
        write_ok = write_source_reference(out.fd, unit_table.first_line[row], source_name);
      int64_t offset = unit_table.offset[row];
      read_ok = copy_unit_bytes(source, out.fd, buffer, buffer_size, offset,
                                int64_t(unit_table.offset[row + 1]) - offset, &write_ok);
      if (write_ok && read_ok)
        outcome = whole_file_commit(&out, &output_guard);
      else if ((outcome = whole_file_abort(&out)) == whole_ok && read_ok)
        outcome = whole_write_failed;
    }
    // A write that failed, or a file that could not be made for want of room; a temporary
    // that stayed is reported, never hidden by a second try.
    int no_room = (outcome == whole_write_failed && !write_ok) ||
                  (outcome == whole_no_place && (out.error == ENOSPC || out.error == EDQUOT));
    if (no_room && tries == 1 && whole_file_settle()) continue;
    // A short read of the source has its own message.
    if (!read_ok) {
      fprintf(stderr, "error reading source file '%s'\n", source_name);
      error_count++;
      if (outcome == whole_ok) return;
    }
    report_unit(path, out, outcome);
    return;
  }
}

}  // namespace

whole_guard output_guard;

void begin_output_step(int may_replace) {
  whole_guard_clear(&output_guard);
  output_guard.record = may_replace;
}

void end_output_step(void) {
  whole_file_end();
  whole_guard_clear(&output_guard);
}

void hold_source_identity(int source_fd) {
  whole_guard_hold_fd(&output_guard, source_fd, source_name);
}

void write_unit_files(void) {
  int64_t length = 0;
  int source = open_source(&length);
  check_offsets_within(length);
  warn_of_units_within_lines(source);
  hold_source_identity(source);
  grow_unit_table(next_row - 1);  // room for the sentinel, also when there is no unit
  unit_table.offset[next_row] = static_cast<int32_t>(length);
  int64_t buffer_size = length < kCopyBufferSize ? length : kCopyBufferSize;
  char *buffer = static_cast<char *>(splitter_alloc(buffer_size > 0 ? buffer_size : 1));
  reset_unit_copy();
  for (int row = 1; row < next_row; row++) write_one_unit(row, source, buffer, buffer_size);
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
