// druxchop's unit listing: reading standard input, scanning it into the unit table.
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <initializer_list>

#include "hostsvc/hostsvc.h"
#include "splitter.h"

unit_columns unit_table;
int next_row = 1;

namespace {

// The most memory this process could have: the machine's memory and swap, or less where
// its limits of address space or data say so.
uint64_t memory_the_process_may_have() {
  uint64_t most = UINT64_MAX;
  struct sysinfo machine;
  if (sysinfo(&machine) == 0)
    most = (uint64_t(machine.totalram) + machine.totalswap) * machine.mem_unit;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < most)
      most = limit.rlim_cur;
  }
  return most;
}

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
// What a pipe on standard input is asked to hold (no more than an unprivileged process
// may ask for by default).
const int kPipeSize = 1 << 20;

// The three keys of an entry, in the order in which they are looked for.
const char kLineKey[] = " line";
const char kOffsetKey[] = "offset";
const char kNameKey[] = "file name";
// The line number starts past the key and the one character after it, whatever that is.
const size_t kLineNumberAt = sizeof kLineKey;

// A listing of megabytes is mostly the compiler's other text: it is looked through 16
// bytes at a time, in the vector registers that the compiler maps these to (or in plain
// words where there are none).
typedef unsigned char bytes16 __attribute__((vector_size(16)));
const size_t kBlock = 16;
// Vectors go in and out of these by pointer: passed by value, they would take an ABI that
// a target without vector registers (32-bit x86 without SSE) does not share.

void load16(bytes16 *v, const char *p) {
  memcpy(v, p, kBlock);
}

void splat16(bytes16 *v, char c) {
  memset(v, static_cast<unsigned char>(c), kBlock);
}

// Whether any byte of v is not 0.
int any16(const bytes16 *v) {
  uint64_t words[2];
  memcpy(words, v, kBlock);
  return (words[0] | words[1]) != 0;
}

// How many line feeds the bytes from from to to hold: each block's matches (0xff, that is
// 255, in each byte that holds one) are summed bytewise, at most 255 blocks at a time.
int64_t count_lines(const char *from, const char *to) {
  int64_t lines = 0;
  bytes16 feed, block, sums;
  splat16(&feed, '\n');
  while (to - from >= static_cast<ptrdiff_t>(kBlock)) {
    splat16(&sums, 0);
    for (int i = 0; i < 255 && to - from >= static_cast<ptrdiff_t>(kBlock); i++, from += kBlock) {
      load16(&block, from);
      sums -= reinterpret_cast<bytes16>(block == feed);  // 0xff is -1 in a byte's sum
    }
    for (size_t i = 0; i < kBlock; i++) lines += sums[i];
  }
  for (; from < to; from++) lines += *from == '\n';
  return lines;
}

// The number, from 1, of the line of text on which where stands.
int64_t line_of(const char *text, const char *where) {
  return 1 + count_lines(text, where);
}

// The first place from from on where key stands whole before end, or null: blocks in which
// no place has the key's first byte and, where it would end, its last are passed over.
const char *find(const char *from, const char *end, const char *key) {
  size_t length = strlen(key);
  if (static_cast<size_t>(end - from) < length) return NULL;
  const char *last_start = end - length;  // the last place the key could start
  bytes16 first, last, head, tail, both;
  splat16(&first, key[0]);
  splat16(&last, key[length - 1]);
  const char *p = from;
  for (; last_start - p >= static_cast<ptrdiff_t>(kBlock); p += kBlock) {
    load16(&head, p);
    load16(&tail, p + length - 1);
    both = reinterpret_cast<bytes16>((head == first) & (tail == last));
    if (!any16(&both)) continue;
    for (size_t i = 0; i < kBlock; i++) {
      if (p[i] == key[0] && memcmp(p + i + 1, key + 1, length - 1) == 0) return p + i;
    }
  }
  for (; p <= last_start; p++) {
    if (*p == key[0] && memcmp(p + 1, key + 1, length - 1) == 0) return p;
  }
  return NULL;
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
  // A listing larger than the memory the process may have ends now, not once it is read.
  if (hint > 0 && static_cast<uint64_t>(hint) > memory_the_process_may_have())
    splitter_out_of_memory();
  // A pipe that holds more at a time is read in fewer, longer reads.
  if (hint < 0) fcntl(0, F_SETPIPE_SZ, kPipeSize);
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
    line += count_lines(counted, key);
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

namespace {

// A map of the listing is read only between these: a file that shrinks meanwhile takes
// the pages past its new end away, and their first touch brings SIGBUS, which leaves
// the scan as a read that failed.
sigjmp_buf map_lost;
volatile sig_atomic_t scanning_map;

void on_lost_page(int signal_number) {
  if (scanning_map) siglongjmp(map_lost, 1);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Maps the regular file on standard input from its position on; 0 where it is no such
// file, holds nothing there, or cannot be mapped (then it is read).
int map_listing(listing_text *listing) {
  struct stat st;
  if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // A file with holes is read: a hole read through a map is given a page of its own on a
  // file system in memory, which would fill it, where a read takes nothing.
  if (static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size)) return 0;
  off_t at = lseek(0, 0, SEEK_CUR);
  if (at < 0 || at >= st.st_size) return 0;
  long page = sysconf(_SC_PAGESIZE);
  off_t start = at - at % (page > 0 ? page : 4096);
  uint64_t mapped = static_cast<uint64_t>(st.st_size - start);
  if (mapped > SIZE_MAX) return 0;
  // Populated at once: a page fault for each page would cost more than the scan.
  void *map =
      mmap(NULL, static_cast<size_t>(mapped), PROT_READ, MAP_PRIVATE | MAP_POPULATE, 0, start);
  if (map == MAP_FAILED) return 0;
  listing->map = map;
  listing->map_length = static_cast<size_t>(mapped);
  listing->text = static_cast<char *>(map) + (at - start);
  listing->length = static_cast<size_t>(st.st_size - at);
  lseek(0, st.st_size, SEEK_SET);  // as a read to the end would leave it
  return 1;
}

}  // namespace

int take_unit_listing(listing_text *listing) {
  *listing = listing_text{NULL, 0, NULL, 0};
  if (map_listing(listing)) return 1;
  listing->text = read_unit_listing(&listing->length);
  return listing->text != NULL;
}

void free_unit_listing(listing_text *listing) {
  if (listing->map)
    munmap(listing->map, listing->map_length);
  else
    free(listing->text);
  *listing = listing_text{NULL, 0, NULL, 0};
}

int scan_taken_listing(const listing_text *listing, const char *dir, listing_fault *fault,
                       int *has_text) {
  struct sigaction catching, before;
  memset(&catching, 0, sizeof catching);
  catching.sa_handler = on_lost_page;
  sigemptyset(&catching.sa_mask);
  if (listing->map) {
    if (sigsetjmp(map_lost, 1)) {
      scanning_map = 0;
      sigaction(SIGBUS, &before, NULL);
      return 0;
    }
    sigaction(SIGBUS, &catching, &before);
    scanning_map = 1;
  }
  *fault = scan_unit_listing(listing->text, listing->length, dir);
  *has_text = fault->kind == listing_ok && next_row == 1 &&
              listing_has_text(listing->text, listing->length);
  if (listing->map) {
    scanning_map = 0;
    sigaction(SIGBUS, &before, NULL);
  }
  return 1;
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
