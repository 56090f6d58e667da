// druxchop's unit listing: reading standard input, scanning it into the unit table.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hostsvc/hostsvc.h"
#include "splitter.h"

unit_columns unit_table;
int next_row = 1;

namespace {

// The rows that the table takes at first; it doubles from there.
const int kFirstRows = 1024;

// column resized from old_rows to rows elements of size bytes, the new ones cleared.
void *grow_column(void *column, int old_rows, int rows, size_t size) {
  void *larger = realloc(column, static_cast<size_t>(rows) * size);
  if (!larger) splitter_out_of_memory();
  memset(static_cast<char *>(larger) + static_cast<size_t>(old_rows) * size, 0,
         static_cast<size_t>(rows - old_rows) * size);
  return larger;
}

const size_t kFirstReadSize = 64 * 1024;

// The three keys of an entry, in the order in which they are looked for.
const char kLineKey[] = " line";
const char kOffsetKey[] = "offset";
const char kNameKey[] = "file name";
// The line number starts past the key and the one character after it, whatever that is.
const size_t kLineNumberAt = sizeof kLineKey;

// The number, from 1, of the line of text on which where stands.
int64_t line_of(const char *text, const char *where) {
  int64_t line = 1;
  for (const char *p = text; (p = static_cast<const char *>(memchr(p, '\n', where - p)));) {
    line++;
    p++;
  }
  return line;
}

const char *find(const char *from, const char *end, const char *key) {
  return static_cast<const char *>(memmem(from, end - from, key, strlen(key)));
}

// White space as the C library's conversions skip it.
int is_blank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads a decimal number as "%d" does: white space, an optional sign, digits.
listing_fault_kind read_number(const char *p, const char *end, int32_t *value,
                               listing_fault_kind none) {
  while (p < end && is_blank(*p)) p++;
  int negative = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) p++;
  if (p == end || *p < '0' || *p > '9') return none;
  int64_t magnitude = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > int64_t(INT32_MAX) + negative) return listing_number_too_large;
  }
  *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return listing_ok;
}

// Finds one white-space-delimited name as "%s" reads it: *name and *length tell where.
listing_fault_kind read_name(const char *p, const char *end, const char **name, size_t *length) {
  while (p < end && is_blank(*p)) p++;
  const char *start = p;
  while (p < end && *p != '\0' && !is_blank(*p)) p++;
  *name = start;
  *length = static_cast<size_t>(p - start);
  if (*length == 0) return listing_no_name;
  if (*length >= LISTING_NAME_MAX) return listing_name_too_long;
  return listing_ok;
}

// Whether another entry's " line" key and its number stand between from and until: then
// the "file name" key found at until is that entry's, not this one's.
int starts_entry_before(const char *from, const char *until) {
  for (const char *key = from; (key = find(key, until, kLineKey)); key++) {
    int32_t ignored;
    if (size_t(until - key) >= kLineNumberAt &&
        read_number(key + kLineNumberAt, until, &ignored, listing_no_line_number) !=
            listing_no_line_number)
      return 1;
  }
  return 0;
}

listing_fault fault_at(listing_fault_kind kind, const char *text, const char *where) {
  return listing_fault{kind, line_of(text, where)};
}

// Reads the entry whose " line" key stands at key into row next_row, its output path
// joined to dir. On success *after is where the "file name" key ends.
listing_fault scan_entry(const char *text, const char *key, const char *end, const char *dir,
                         const char **after) {
  int row = next_row;
  grow_unit_table(row);
  if (size_t(end - key) < kLineNumberAt) return fault_at(listing_no_line_number, text, key);
  const char *p = key + kLineNumberAt;
  listing_fault_kind kind =
      read_number(p, end, &unit_table.first_line[row], listing_no_line_number);
  if (kind != listing_ok) return fault_at(kind, text, key);
  if (unit_table.first_line[row] < 0) return fault_at(listing_negative_line, text, key);

  const char *offset_key = find(p, end, kOffsetKey);
  if (!offset_key) return fault_at(listing_no_offset, text, key);
  p = offset_key + strlen(kOffsetKey);
  kind = read_number(p, end, &unit_table.offset[row], listing_no_offset_number);
  if (kind == listing_ok && unit_table.offset[row] < 0) kind = listing_negative_offset;
  if (kind == listing_ok && row > 1 && unit_table.offset[row] < unit_table.offset[row - 1])
    kind = listing_offset_decreases;
  if (kind != listing_ok) return fault_at(kind, text, offset_key);

  const char *name_key = find(p, end, kNameKey);
  if (!name_key || starts_entry_before(p, name_key))
    return fault_at(listing_no_file_name, text, offset_key);
  p = name_key + strlen(kNameKey);
  const char *name;
  size_t name_length;
  kind = read_name(p, end, &name, &name_length);
  if (kind != listing_ok) return fault_at(kind, text, name_key);
  unit_table.output_path[row] = make_output_path(dir, name, name_length);
  *after = p;
  return listing_fault{listing_ok, 0};
}

}  // namespace

void grow_unit_table(int row) {
  if (row + 1 < unit_table.rows) return;
  int old_rows = unit_table.rows;
  // Each element of the widest column must stay countable in a size_t.
  const int most = static_cast<int>(
      SIZE_MAX / sizeof(char *) < size_t(INT32_MAX) ? SIZE_MAX / sizeof(char *) : INT32_MAX);
  int rows = old_rows > 0 ? old_rows : kFirstRows;
  while (row + 1 >= rows) {
    if (rows > most / 2) splitter_out_of_memory();
    rows *= 2;
  }
  unit_table.offset = static_cast<int32_t *>(
      grow_column(unit_table.offset, old_rows, rows, sizeof *unit_table.offset));
  unit_table.first_line = static_cast<int32_t *>(
      grow_column(unit_table.first_line, old_rows, rows, sizeof *unit_table.first_line));
  unit_table.output_path = static_cast<char **>(
      grow_column(unit_table.output_path, old_rows, rows, sizeof *unit_table.output_path));
  unit_table.listing_line = static_cast<int64_t *>(
      grow_column(unit_table.listing_line, old_rows, rows, sizeof *unit_table.listing_line));
  unit_table.absent = static_cast<char *>(
      grow_column(unit_table.absent, old_rows, rows, sizeof *unit_table.absent));
  unit_table.rows = rows;
}

void free_unit_table(void) {
  for (int row = 0; row < unit_table.rows; row++) free(unit_table.output_path[row]);
  free(unit_table.offset);
  free(unit_table.first_line);
  free(unit_table.output_path);
  free(unit_table.listing_line);
  free(unit_table.absent);
  memset(&unit_table, 0, sizeof unit_table);
  next_row = 1;
}

char *read_unit_listing(size_t *length) {
  int64_t hint = host_regular_file_length64(0);
  // The buffer holds the file, one byte to see its end and the terminator; a size that
  // this host's memory cannot measure is no memory at all.
  if (hint >= 0 && static_cast<uint64_t>(hint) > SIZE_MAX - 2) splitter_out_of_memory();
  size_t capacity = hint >= 0 ? static_cast<size_t>(hint) + 2 : kFirstReadSize;
  char *text = static_cast<char *>(splitter_alloc(capacity));
  size_t used = 0;
  for (;;) {
    if (used + 1 == capacity) {
      if (capacity > SIZE_MAX / 2) splitter_out_of_memory();
      char *larger = static_cast<char *>(realloc(text, capacity * 2));
      if (!larger) splitter_out_of_memory();
      text = larger;
      capacity *= 2;
    }
    ssize_t got = read(0, text + used, capacity - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      free(text);
      return NULL;
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  text[used] = '\0';
  *length = used;
  return text;
}

listing_fault scan_unit_listing(const char *text, size_t length, const char *dir) {
  const char *end = text + length;
  const char *cursor = text;
  const char *counted = text;  // the lines before it are counted in line
  int64_t line = 1;
  next_row = 1;
  for (;;) {
    const char *key = find(cursor, end, kLineKey);
    if (!key) break;
    for (; (counted = static_cast<const char *>(memchr(counted, '\n', key - counted))); counted++)
      line++;
    counted = key;
    const char *after_name_key = NULL;
    listing_fault fault = scan_entry(text, key, end, dir, &after_name_key);
    if (fault.kind != listing_ok) return fault;
    unit_table.listing_line[next_row] = line;
    next_row++;
    cursor = static_cast<const char *>(memchr(after_name_key, '\n', end - after_name_key));
    if (!cursor) break;  // a last entry without its newline
  }
  return listing_fault{listing_ok, 0};
}

int listing_has_text(const char *text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (!is_blank(text[i])) return 1;
  }
  return 0;
}

const char *listing_fault_text(listing_fault_kind kind) {
  switch (kind) {
    case listing_ok:
      return "no fault";
    case listing_no_offset:
      return "no \"offset\" follows \" line\"";
    case listing_no_file_name:
      return "no \"file name\" follows \"offset\"";
    case listing_no_line_number:
      return "no line number follows \" line\"";
    case listing_no_offset_number:
      return "no number follows \"offset\"";
    case listing_number_too_large:
      return "number outside the range -2147483648 to 2147483647";
    case listing_negative_line:
      return "negative line number";
    case listing_negative_offset:
      return "negative offset";
    case listing_offset_decreases:
      return "offset smaller than the one before it";
    case listing_no_name:
      return "no name follows \"file name\"";
    case listing_name_too_long:
      return "file name of 10000 bytes or more";
  }
  return "unknown fault";
}

char *make_output_path(const char *dir, const char *name, size_t name_length) {
  size_t dir_length = dir ? strlen(dir) : 0;
  char *path = static_cast<char *>(splitter_alloc(dir_length + 1 + name_length + 1));
  size_t used = dir_length;
  if (dir_length > 0) {
    memcpy(path, dir, dir_length);
    if (path[dir_length - 1] != '/') path[used++] = '/';
  }
  memcpy(path + used, name, name_length);
  path[used + name_length] = '\0';
  return path;
}
