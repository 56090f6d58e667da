// druxchop's unit writer: the copy of each unit of the source to its file.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include "hostsvc/hostsvc.h"
#include "splitter.h"
#include "wholefile/fan_out.h"
#include "wholefile/locking.h"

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
  if (*length < 0) tool_fail("error reading source file '%s'\n", source_name);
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
// window of one page, so that each unit costs at most that one read; where there are many
// rows and several writers, each looks at a run of them, and the warnings then come in
// listing order.
struct line_check {
  int source;
  int parts;     // the runs of rows, one a thread
  char *within;  // by row: 1 where the unit begins within a line; null: warn at once
};

void warn_of_unit_within_line(int row) {
  fprintf(stderr,
          "warning: unit listing line %lld: offset %d of output file '%s' does not begin a "
          "line of source file '%s'\n",
          static_cast<long long>(unit_table.listing_line[row]), unit_table.offset[row],
          unit_table.output_path[row], source_name);
}

// Looks at the rows of the part's run.
void check_line_starts(void *argument, int part) {
  const line_check *check = static_cast<const line_check *>(argument);
  int64_t rows = next_row - 1;
  int first = 1 + static_cast<int>(rows * part / check->parts);
  int last = 1 + static_cast<int>(rows * (part + 1) / check->parts);
  const int64_t kPage = 4096;
  char window[kPage];
  int64_t window_start = -1, window_length = 0;
  for (int row = first; row < last; row++) {
    int64_t before = int64_t(unit_table.offset[row]) - 1;
    if (before < 0) continue;
    if (before < window_start || before >= window_start + window_length) {
      window_start = before - before % kPage;
      window_length = read_unit_bytes(check->source, window, window_start, kPage);
      if (before >= window_start + window_length) continue;  // the read tells no more
    }
    if (ends_line(window[before - window_start])) continue;
    if (check->within)
      check->within[row] = 1;
    else
      warn_of_unit_within_line(row);
  }
}

void warn_of_units_within_lines(int source) {
  int rows = next_row - 1;
  int threads = fan_out_threads(want_writers, rows / kRowsForParallelLooks, rows);
  char *within = threads > 1 ? static_cast<char *>(calloc(static_cast<size_t>(next_row), 1)) : NULL;
  line_check check = {source, within ? threads : 1, within};
  fan_out_parts(check.parts, check_line_starts, &check);
  if (!within) return;
  for (int row = 1; row < next_row; row++) {
    if (within[row]) warn_of_unit_within_line(row);
  }
  free(within);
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

// How one unit's file ended, for the report that tells of it in listing order.
struct unit_report {
  whole_outcome outcome;
  int error;
  int read_failed;      // the source gave fewer bytes than the unit has
  int no_room;          // a write found the device full, or no file could be made for it
  const char *guarded;  // with whole_guarded: the path the guard holds the file by
  char *temporary;      // with whole_left_temporary: the temporary's path, a heap string
  whole_outcome cause;  // with whole_left_temporary: why the unit was given up
  int cause_error;
};

int needs_report(const unit_report &report) {
  return report.outcome != whole_ok || report.read_failed;
}

// Tells why a unit file is not where it belongs, and counts it; frees what report holds.
void report_unit(int row, unit_report *report) {
  const char *path = unit_table.output_path[row];
  // A short read of the source has its own message.
  if (report->read_failed) {
    fprintf(stderr, "error reading source file '%s'\n", source_name);
    error_count++;
  }
  // A unit given up whose temporary then stayed is told as failed first.
  if (report->outcome == whole_left_temporary && kUnitMessages[report->cause]) {
    unit_report failed = *report;
    failed.outcome = report->cause;
    failed.error = report->cause_error;
    failed.temporary = NULL;
    report_unit(row, &failed);
  }
  const char *format = kUnitMessages[report->outcome];
  if (format) {
    if (report->outcome == whole_left_temporary) {
      fprintf(stderr, format, report->temporary ? report->temporary : path,
              strerror(report->error));
    } else if (report->outcome == whole_guarded && report->guarded == source_name) {
      fprintf(stderr, "output file '%s' would replace the source file '%s'\n", path, source_name);
    } else {
      fprintf(stderr, format, path, strerror(report->error));
    }
    error_count++;
  }
  free(report->temporary);
  report->temporary = NULL;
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
    // Turned away before the component sees it: the handle is filled here, as a failed
    // open would leave it.
    *out = whole_file{-1, EEXIST, NULL, NULL, whole_ok, 0, NULL};
    return whole_not_regular;
  }
  return whole_file_open_replacement(out, path, whole_keep_mode, 1, whole_file_keep_attributes);
}

// Copies the row's bytes, read at its offset, into its file, which stands whole at the end
// or not at all: one try.
unit_report try_one_unit(int row, int source, char *buffer, int64_t buffer_size) {
  whole_file out;
  whole_outcome outcome = open_unit_file(row, &out);
  int write_ok = 1, read_ok = 1;
  if (outcome == whole_ok) {
    if (want_source_ref)
      write_ok = write_source_reference(out.fd, unit_table.first_line[row], source_name);
    int64_t offset = unit_table.offset[row];
    read_ok = copy_unit_bytes(source, out.fd, buffer, buffer_size, offset,
                              int64_t(unit_table.offset[row + 1]) - offset, &write_ok);
    outcome = whole_file_finish(&out, NULL, write_ok && read_ok, &output_guard);
    // A short read has a message of its own, which the unit's failure would only repeat.
    if (!read_ok && outcome == whole_write_failed) outcome = whole_ok;
  }
  unit_report report = {};
  report.outcome = outcome;
  report.error = out.error;
  report.read_failed = !read_ok;
  report.guarded = out.guarded;
  report.cause = out.cause;
  report.cause_error = out.cause_error;
  // A write that failed, or a file that could not be made for want of room; a temporary
  // that stayed is reported, never hidden by a second try.
  report.no_room = (outcome == whole_write_failed && !write_ok) ||
                   (outcome == whole_no_place && (out.error == ENOSPC || out.error == EDQUOT));
  if (outcome == whole_left_temporary) report.temporary = strdup(out.left_temporary);
  return report;
}

// The row's unit, tried once more when it found no room while files that earlier units
// replaced were still being freed, or while the units went through the buffer, whose
// writes need room where the kernel's copy may need none.
unit_report write_one_unit(int row, int source, char *buffer, int64_t buffer_size) {
  unit_report report = try_one_unit(row, source, buffer, buffer_size);
  if (report.no_room && (whole_file_settle() | prefer_kernel_copy()))
    report = try_one_unit(row, source, buffer, buffer_size);
  return report;
}

// ---- Several writers.
//
// Each writer takes the next few rows and writes them as one writer would; the thread that
// started them reports each row in listing order once the rows before it are done, and
// takes every signal. A unit that finds no room stops every writer from taking more: once
// the units in flight are done, the rest, that one among them, is written in listing order
// by the one thread, as a single writer would have written them.

// The work that pays for a writer's start, by the rule the man page states: one writer for
// each this many units, up to half the processors (rounded up), or one for each this many
// bytes of source, up to all of them, whichever gives more. The work of each new file
// (making it, naming it) goes through its directory's lock in turn, and the journal's on a
// disk, so that writers of small units stopped gaining at about half the processors, on
// tmpfs and on ext4 alike, where the copies of large units gained up to all of them
// (docs/performance.md). 16 MiB is about 15 ms of copying, ten times a writer's start.
const int kRowsForWriters = 16;
const int64_t kBytesForWriters = 16 << 20;

enum row_state : unsigned char { row_pending, row_done, row_reported, row_again };

struct pending_report {
  int row;
  unit_report report;
};

struct split_work {
  int source;
  int64_t buffer_size;
  int chunk;  // the rows a writer takes at a time
  int writers;
  std::atomic<int> next;              // the first row that no writer has taken
  std::atomic<int> stop;              // a unit found no room: no writer takes more
  std::atomic<unsigned char> *state;  // by row
  std::atomic<int> awaited;           // the row the reporter waits for; 0 for none
  whole_mutex lock;
  std::condition_variable_any wake;  // the awaited row is done, a report came, a writer ended
  pending_report *reports GUARDED_BY(lock);  // the reports not yet told, a heap array
  size_t report_count GUARDED_BY(lock), report_room GUARDED_BY(lock);
  int running GUARDED_BY(lock);      // writers not yet ended
  int lost_report GUARDED_BY(lock);  // no memory to hold a report: told at the end
};

// Gives the row its state once its unit is done, and wakes the reporter where it waits for
// that row: it sets awaited before it looks at the row's state, and this looks at awaited
// after it set the state, so that one of the two always sees the other.
void settle_row(split_work *work, int row, row_state state) {
  work->state[row].store(state);
  if (work->awaited.load() != row) return;
  whole_lock held(work->lock);
  work->wake.notify_one();
}

void hand_over(split_work *work, int row, const unit_report &report) {
  if (report.no_room) {
    free(report.temporary);
    work->stop.store(1);
    settle_row(work, row, row_again);
    return;
  }
  if (!needs_report(report)) {
    settle_row(work, row, row_done);
    return;
  }
  whole_lock held(work->lock);
  if (work->report_count == work->report_room) {
    size_t room = work->report_room ? 2 * work->report_room : 16;
    void *larger = realloc(work->reports, room * sizeof(pending_report));
    if (larger) {
      work->reports = static_cast<pending_report *>(larger);
      work->report_room = room;
    }
  }
  if (work->report_count < work->report_room) {
    work->reports[work->report_count++] = pending_report{row, report};
    work->state[row].store(row_reported);
  } else {
    free(report.temporary);
    work->lost_report = 1;
    work->state[row].store(row_done);
  }
  work->wake.notify_one();
}

// Whether the room where the row's file goes could run out while the writers have their
// units in flight: files put in place meanwhile by writers further on could then take room
// that one writer would have given to an earlier unit. The rest is then left to the one
// thread, which finds the room as one writer would. Asked of the row's directory, where
// the next rows of all writers, twice over, must fit with a block each to spare.
int room_may_run_short(const split_work *work, int row, int writers) {
  const char *path = unit_table.output_path[row];
  size_t length = host_directory_length(path);
  char *dir = length ? strndup(path, length) : strdup(".");
  struct statvfs fs;
  int known = dir && statvfs(dir, &fs) == 0;
  free(dir);
  if (!known) return 0;  // the unit's own open tells
  int64_t files = 2 * int64_t(writers) * work->chunk;
  int last = row + files < next_row ? static_cast<int>(row + files) : next_row;
  int64_t block = fs.f_frsize ? static_cast<int64_t>(fs.f_frsize) : 4096;
  int64_t bytes =
      int64_t(unit_table.offset[last]) - unit_table.offset[row] +
      (last - row) * (block + (want_source_ref ? 64 + int64_t(strlen(source_name)) : 0));
  if (fs.f_files > 0 && static_cast<int64_t>(fs.f_favail) < files + 16) return 1;
  return static_cast<int64_t>(fs.f_bavail) < bytes / block + 256;
}

void *run_writer(void *argument) {
  split_work *work = static_cast<split_work *>(argument);
  char *buffer = static_cast<char *>(malloc(work->buffer_size > 0 ? work->buffer_size : 1));
  while (buffer && !work->stop.load()) {
    int first = work->next.fetch_add(work->chunk);
    if (first >= next_row) break;
    int last = first + work->chunk < next_row ? first + work->chunk : next_row;
    if (room_may_run_short(work, first, work->writers)) work->stop.store(1);
    for (int row = first; row < last; row++) {
      if (work->stop.load()) {
        settle_row(work, row, row_again);  // left for the one thread
        continue;
      }
      hand_over(work, row, try_one_unit(row, work->source, buffer, work->buffer_size));
    }
  }
  free(buffer);
  whole_lock held(work->lock);
  work->running--;
  work->wake.notify_one();
  return NULL;
}

// The report of row, taken from those the writers handed over.
unit_report take_report(split_work *work, int row) {
  whole_lock held(work->lock);
  size_t i = 0;
  while (work->reports[i].row != row) i++;
  unit_report report = work->reports[i].report;
  work->reports[i] = work->reports[--work->report_count];
  return report;
}

// Reports the rows from *told on that are done, in order; answers 1 when every row is.
// Rows that the writers left are written here, once they have all ended.
int tell_done_rows(split_work *work, int *told, int writers_ended, char *buffer) {
  for (; *told < next_row; ++*told) {
    int row = *told;
    unsigned char state = work->state[row].load();
    if (state == row_done) continue;
    if (state == row_reported) {
      unit_report report = take_report(work, row);
      report_unit(row, &report);
      continue;
    }
    if (!writers_ended) return 0;
    // Left by the writers (not taken, or one that found no room): written as one writer
    // would write it, after every unit before it.
    unit_report report = write_one_unit(row, work->source, buffer, work->buffer_size);
    if (needs_report(report)) report_unit(row, &report);
  }
  return 1;
}

// Waits until the row is done or every writer has ended; answers 1 in the latter case. While
// no report waits to be told, the rows done meanwhile need no word, so it waits for a report
// or for the writers' end alone, and the writers finish their rows without waking it.
int wait_for_row(split_work *work, int row) {
  whole_lock held(work->lock);
  while (work->running > 0 && work->report_count == 0) work->wake.wait(work->lock);
  work->awaited.store(row);
  for (;;) {
    unsigned char state = work->state[row].load();
    if (work->running == 0) break;
    if (state == row_done || state == row_reported) break;
    work->wake.wait(work->lock);
  }
  work->awaited.store(0);
  return work->running == 0;
}

// How many writers the split takes: as -j says, else as many as pay.
int writers_for(int64_t length) {
  int rows = next_row - 1;
  int64_t by_rows = rows / kRowsForWriters, by_bytes = length / kBytesForWriters;
  int half = (fan_out_processors() + 1) / 2;
  if (by_rows > half) by_rows = half;
  int64_t paid = by_rows > by_bytes ? by_rows : by_bytes;
  // A number of writers asked for is taken whatever the work.
  if (want_writers > 0 && paid < 1) paid = 1;
  return fan_out_threads(want_writers, paid, rows);
}

// Writes the units with several writers; 0, having written nothing, when fewer than two
// can be had.
int write_with_writers(int writers, int source, int64_t buffer_size, char *buffer) {
  split_work work;
  work.source = source;
  work.buffer_size = buffer_size;
  work.writers = writers;
  int rows = next_row - 1;
  int64_t average = unit_table.offset[next_row] / rows;
  // Rows in runs, but small ones, so that writers end together; big units one at a time.
  work.chunk = rows >= 64 * writers && average < 64 * 1024 ? 8 : 1;
  work.next.store(1);
  work.stop.store(0);
  work.awaited.store(0);
  work.state = static_cast<std::atomic<unsigned char> *>(
      calloc(static_cast<size_t>(next_row), sizeof(std::atomic<unsigned char>)));
  if (!work.state) return 0;
  {
    whole_lock held(work.lock);
    work.reports = NULL;
    work.report_count = work.report_room = 0;
    work.running = writers;
    work.lost_report = 0;
  }
  fan_out fan;
  int started = fan_out_start(&fan, fan_out_writing, writers, run_writer, &work);
  int lost_report;
  {
    whole_lock held(work.lock);
    work.running -= writers - started;
  }
  if (started > 0) {
    // What the writers could not start with (fewer threads, or none) the one thread does.
    int told = 1, ended = 0;
    while (!tell_done_rows(&work, &told, ended, buffer)) ended = wait_for_row(&work, told);
    fan_out_join(&fan);
  }
  {
    whole_lock held(work.lock);
    lost_report = work.lost_report;
    free(work.reports);
  }
  free(work.state);
  if (lost_report) splitter_out_of_memory();
  return started > 0;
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
  int writers = writers_for(length);
  warn_of_units_within_lines(source);
  hold_source_identity(source);
  grow_unit_table(next_row - 1);  // room for the sentinel, also when there is no unit
  unit_table.offset[next_row] = static_cast<int32_t>(length);
  int64_t buffer_size = length < kCopyBufferSize ? length : kCopyBufferSize;
  char *buffer = static_cast<char *>(splitter_alloc(buffer_size > 0 ? buffer_size : 1));
  reset_unit_copy();
  if (writers < 2 || !write_with_writers(writers, source, buffer_size, buffer)) {
    for (int row = 1; row < next_row; row++) {
      unit_report report = write_one_unit(row, source, buffer, buffer_size);
      if (needs_report(report)) report_unit(row, &report);
    }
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
