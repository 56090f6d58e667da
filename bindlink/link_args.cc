// druxbindlink's link argument list and the reader of the binder's object list.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bindlink.h"

const char **link_args_items;
int link_args_last = -1;
int link_args_capacity = -1;

namespace {

const int kGrowth = 1000;
// Lines are taken through a buffer of this size, so longer ones arrive in pieces.
const int kLineBuffer = 1000;
const char kBeginMarker[] = "/* BEGIN Object";
const char kEndMarker[] = "   END Object";

// Reads what fgets would into a kLineBuffer-byte buffer: at most kLineBuffer - 1 bytes,
// up to and including a newline. Unlike fgets it tells how many bytes came, NULs
// included. Answers 0 at the end of the file or on a read error.
int read_piece(FILE *in, char *piece, size_t *length) {
  size_t used = 0;
  int c = 0;
  while (used < kLineBuffer - 1 && (c = getc_unlocked(in)) != EOF) {
    piece[used++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  *length = used;
  return used > 0 && !ferror(in);
}

int starts_with(const char *piece, size_t length, const char *marker) {
  size_t marker_length = strlen(marker);
  return length >= marker_length && memcmp(piece, marker, marker_length) == 0;
}

}  // namespace

void link_args_append(const char *element) {
  link_args_last++;
  if (link_args_last >= link_args_capacity) {
    // realloc keeps the stored pointers in order; a large array is moved by remapping
    // its pages rather than by copying them, so growing by a fixed step stays cheap.
    int used = link_args_capacity < 0 ? 0 : link_args_capacity;
    int capacity = link_args_capacity + kGrowth;
    void *grown = realloc(link_args_items, capacity * sizeof *link_args_items);
    if (!grown) driver_out_of_memory();
    link_args_items = static_cast<const char **>(grown);
    memset(link_args_items + used, 0, (capacity - used) * sizeof *link_args_items);
    link_args_capacity = capacity;
  }
  link_args_items[link_args_last] = element;
}

object_list_fault append_binder_object_list(FILE *in) {
  char piece[kLineBuffer];
  size_t length;
  do {
    if (!read_piece(in, piece, &length)) return object_list_no_begin;
  } while (!starts_with(piece, length, kBeginMarker));
  for (;;) {
    if (!read_piece(in, piece, &length)) return object_list_no_end;
    if (starts_with(piece, length, kEndMarker)) return object_list_ok;
    const char *newline = static_cast<const char *>(memchr(piece, '\n', length));
    size_t text_length = newline ? static_cast<size_t>(newline - piece) : length;
    if (memchr(piece, '\0', text_length)) return object_list_nul_byte;
    char *element = static_cast<char *>(driver_alloc(text_length + 1));
    memcpy(element, piece, text_length);
    element[text_length] = '\0';
    link_args_append(element);
  }
}

void read_binder_object_list(const char *path) {
  FILE *in = fopen(path, "r");
  if (!in) {
    fprintf(stderr, "Failed to open binder output\n");
    exit(1);
  }
  object_list_fault fault = append_binder_object_list(in);
  if (fault == object_list_nul_byte) {
    fprintf(stderr, "Binder output holds a NUL byte in its object list\n");
    exit(1);
  }
  if (fault != object_list_ok) {
    fprintf(stderr, "Error reading binder output\n");
    exit(1);
  }
  fclose(in);
}
