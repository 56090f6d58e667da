// druxbindlink's link argument list and the reader of the binder's object list.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bindlink.h"

const char **link_args_items;
int link_args_last = -1;
int link_args_capacity = -1;

namespace {

const int kGrowth = 1000;
const char kBeginMarker[] = "/* BEGIN Object";
const char kEndMarker[] = "   END Object";

int starts_with(const char *line, size_t length, const char *marker) {
  size_t marker_length = strlen(marker);
  return length >= marker_length && memcmp(line, marker, marker_length) == 0;
}

// Reads one whole line, its newline included, whatever its length; -1 at the end of the
// file or on a read error. Running out of memory ends the run.
ssize_t read_line(FILE *in, char **line, size_t *capacity) {
  errno = 0;
  ssize_t length = getline(line, capacity, in);
  if (length < 0 && errno == ENOMEM) driver_out_of_memory();
  return length;
}

// The list reader proper: answers how the list ended. Every list line becomes exactly one
// element without its newline, so an object path of any length reaches the link whole.
object_list_fault append_list_lines(FILE *in, char **line, size_t *capacity) {
  ssize_t length;
  do {
    if ((length = read_line(in, line, capacity)) < 0) return object_list_no_begin;
  } while (!starts_with(*line, length, kBeginMarker));
  for (;;) {
    if ((length = read_line(in, line, capacity)) < 0) return object_list_no_end;
    if (starts_with(*line, length, kEndMarker)) return object_list_ok;
    size_t text_length = length;
    if (text_length > 0 && (*line)[text_length - 1] == '\n') text_length--;
    if (memchr(*line, '\0', text_length)) return object_list_nul_byte;
    char *element = static_cast<char *>(driver_alloc(text_length + 1));
    memcpy(element, *line, text_length);
    element[text_length] = '\0';
    link_args_append(element);
  }
}

}  // namespace

void link_args_append(const char *element) {
  link_args_last++;
  if (link_args_last >= link_args_capacity) {
    // realloc keeps the stored pointers in order; a large array is moved by remapping
    // its pages rather than by copying them, so growing by a fixed step stays cheap.
    int used = link_args_capacity < 0 ? 0 : link_args_capacity;
    if (link_args_capacity > INT_MAX - kGrowth ||
        size_t(link_args_capacity + kGrowth) > SIZE_MAX / sizeof *link_args_items)
      driver_out_of_memory();
    int capacity = link_args_capacity + kGrowth;
    void *grown = realloc(link_args_items, capacity * sizeof *link_args_items);
    if (!grown) driver_out_of_memory();
    link_args_items = static_cast<const char **>(grown);
    memset(link_args_items + used, 0, (capacity - used) * sizeof *link_args_items);
    link_args_capacity = capacity;
  }
  link_args_items[link_args_last] = element;
}

void reset_link_args(void) {
  free(link_args_items);
  link_args_items = NULL;
  link_args_last = link_args_capacity = -1;
}

object_list_fault append_binder_object_list(FILE *in) {
  char *line = NULL;
  size_t capacity = 0;
  object_list_fault fault = append_list_lines(in, &line, &capacity);
  free(line);
  return fault;
}

void read_binder_object_list(int fd) {
  FILE *in = fdopen(fd, "r");
  if (!in) {
    close(fd);
    tool_fail("Failed to open binder output\n");
  }
  object_list_fault fault = append_binder_object_list(in);
  if (fault == object_list_nul_byte)
    tool_fail("Binder output holds a NUL byte in its object list\n");
  if (fault != object_list_ok) tool_fail("Error reading binder output\n");
  fclose(in);
}
