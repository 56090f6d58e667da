// Inside the whole-file component: the directories that files are made in, held open by
// descriptor for the run, with what is learned of each once.
#ifndef WHOLEFILE_HELD_DIRS_H_
#define WHOLEFILE_HELD_DIRS_H_

#include <stddef.h>
#include <sys/types.h>

#include <atomic>

// A held directory. fd and what hold learned are fixed while it is held; the rest is
// learned by the first file made in it and read through the calls below.
struct held_dir;

// The held directory whose path is the first length bytes of spelled, opened when it is
// not held yet, and counted as used by one more file; null with errno when it cannot be
// opened.
held_dir *use_directory(const char *spelled, size_t length);
// A file in dir is done with it; dir may be null.
void release_directory(held_dir *dir);
// Lets every held directory go that no file uses, and the others once their files are done.
void release_all_directories(void);

// What hold learned: the descriptor (read-only where the directory may be read, else
// O_PATH); whether a temporary made here could never go again (append-only, immutable);
// the longest name the file system takes.
int directory_fd(const held_dir *dir);
int directory_refuses_removal(const held_dir *dir);
long directory_name_max(const held_dir *dir);
// Files without a name here: 1 they can be had, 0 not, -1 not known yet.
int directory_unnamed(held_dir *dir);
void directory_set_unnamed(held_dir *dir, int unnamed);
// Whether files here have a generation (1, 0, or -1 not known yet), learned by the first
// identity asked.
std::atomic<int> *directory_generations(held_dir *dir);

// What a file made here gets: its owner and group, and whether a default access list gives
// it extended attributes. learn_made answers it from the file open on fd, made there.
struct made_file {
  uid_t uid;
  gid_t gid;
  int listed;
};
// 1 with *made where a file made in dir was learned before; else 0.
int directory_made(held_dir *dir, made_file *made);
void directory_learn_made(held_dir *dir, const made_file &made);

#endif  // WHOLEFILE_HELD_DIRS_H_
