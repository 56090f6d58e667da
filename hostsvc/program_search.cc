// Host program search: a regular file or a program along a path list or PATH.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostsvc.h"

namespace {

// A candidate of PATH_MAX bytes or more cannot be examined by stat, so it can never be
// found; composing candidates in a buffer of that size changes no answer.
const size_t kCandidateMax = PATH_MAX;

char *copy_of(const char *text, size_t length) {
  char *copy = static_cast<char *>(malloc(length + 1));
  if (!copy) return NULL;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Composes entry + '/' + name in candidate; 0 when it does not fit.
int compose_candidate(char *candidate, const char *entry, size_t entry_length, const char *name,
                      size_t name_length) {
  size_t slash = entry[entry_length - 1] == '/' ? 0 : 1;
  if (entry_length + slash + name_length >= kCandidateMax) return 0;
  memcpy(candidate, entry, entry_length);
  if (slash) candidate[entry_length] = '/';
  memcpy(candidate + entry_length + slash, name, name_length + 1);
  return 1;
}

}  // namespace

char *host_find_regular_file(const char *name, const char *path_list) {
  size_t name_length = strlen(name);
  if (strchr(name, '/')) return host_path_is_regular(name) ? copy_of(name, name_length) : NULL;
  if (!path_list) return NULL;
  const char separator = static_cast<char>(host_path_list_separator());
  char candidate[kCandidateMax];
  const char *cursor = path_list;
  for (;;) {
    while (*cursor == separator) cursor++;
    if (*cursor == '\0') return NULL;
    const char *end = strchr(cursor, separator);
    size_t entry_length = end ? static_cast<size_t>(end - cursor) : strlen(cursor);
    if (compose_candidate(candidate, cursor, entry_length, name, name_length) &&
        host_path_is_regular(candidate))
      return copy_of(candidate, strlen(candidate));
    cursor += entry_length;
  }
}

char *host_find_program(const char *name, const char *path_list) {
  // A name that lacks the suffix is searched with it; every name holds the empty one.
  const char *searched = name;
  char suffixed[kCandidateMax];
  if (strstr(name, host_executable_suffix) == NULL) {
    size_t length = static_cast<size_t>(
        snprintf(suffixed, sizeof suffixed, "%s%s", searched, host_executable_suffix));
    if (length >= sizeof suffixed) return NULL;
    searched = suffixed;
  }
  return host_find_regular_file(searched, path_list);
}

char *host_find_program_on_path(const char *name) {
  return host_find_program(name, getenv("PATH"));
}
