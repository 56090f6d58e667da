// Inside the whole-file component: what tells one file from another, also from a later
// file that reuses its inode number, and the guard of files that no rename may replace.
#ifndef WHOLEFILE_FILE_IDENTITY_H_
#define WHOLEFILE_FILE_IDENTITY_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "wholefile/whole_file.h"

// A file's device and inode number, with its generation, which the file system draws anew
// for each file it makes, where it keeps one, and its birth time (a coarse clock may give
// two files one birth).
struct whole_file_id {
  uint64_t device;
  uint64_t inode;
  int64_t birth_seconds;
  uint32_t birth_nanoseconds;
  int birth_known;
  uint64_t generation;  // the bytes that the file system answered, as they came
  int generation_known;
};

// The identity of name in dir (the file open on dir when name is empty), links followed
// unless nofollow, without its generation; 0 when it cannot be had. *is_link (unless null)
// tells whether it is a link.
int identity_at(int dir, const char *name, int nofollow, whole_file_id *id, int *is_link);
// Adds the generation of the file open on fd to *id; 0 where it has none.
int generation_of(int fd, whole_file_id *id);
// The identity of the file open on fd with its generation, where its file system keeps one
// (*generations: 1 it does, 0 not, -1 not known yet, learned here); 0 when fstat fails.
int identity_of_fd(int fd, whole_file_id *id, std::atomic<int> *generations);
// Whether a and b have one device and inode number; whether they are one file, where that
// is so: a later file that reuses the number has another generation, mostly another birth.
int same_inode(const whole_file_id &a, const whole_file_id &b);
int same_file(const whole_file_id &a, const whole_file_id &b);

// What the guard holds of the file with id's inode number: the path it is known by (null
// when it holds none), its identity, and whether a finish recorded it (it was put in
// place, and closed since: it may be gone).
struct guard_entry {
  const char *path;
  whole_file_id id;
  int recorded;
};
guard_entry guard_lookup(const whole_guard *guard, const whole_file_id &id);
// Whether the guard holds any file.
int guard_holds_any(const whole_guard *guard);
// Adds a file that a finish put in place; 0 when no memory is to be had, and then the guard
// records no more.
int guard_record(whole_guard *guard, const whole_file_id &id, const char *path);

// For the component's tests: takes out of every identity the guard holds its birth, its
// generation, or both, as a file system that keeps neither would have them.
void guard_forget_for_test(whole_guard *guard, int birth, int generation);

#endif  // WHOLEFILE_FILE_IDENTITY_H_
