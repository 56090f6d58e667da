// druxchop's output files: each one written under a temporary beside its name and put in
// place whole, or removed again when a failure or a signal leaves it unfinished.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unfinished_file.h"
#include "hostsvc/hostsvc.h"
#include "splitter.h"

namespace {

// The files this run has written, which no later file may replace: a set by identity,
// open addressing in a power of two of slots, at most half of them taken; an empty slot
// has a null path.
struct written_file {
  host_file_id id;
  const char *path;
};
written_file *written_files;
size_t written_slots;
size_t written_count;
// The source, which no output file may replace.
host_file_id source_id;
int source_known;
// Some file of the step may replace one: only then must the files written be known.
int replacements_follow;

// A blank keeps every listed name (which has none) from ever meeting a temporary.
const char kTemporaryName[] = ".druxchop temporary XXXXXX";
// A chain of links longer than this is a loop; the open then fails as the kernel's would.
const int kMaxLinks = 40;

// A link's target as a path from the current directory: relative targets are read
// from the link's own directory.
char *link_target(const char *link) {
  char target[PATH_MAX];
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return NULL;
  int relative = target[0] != '/' && strchr(link, '/');
  char *dir = relative ? directory_of(link) : NULL;
  char *joined = make_output_path(dir, target, static_cast<size_t>(length));
  free(dir);
  return joined;
}

// The slot at which the search for id begins.
size_t first_slot(const host_file_id &id) {
  return static_cast<size_t>(host_file_id_hash(&id)) & (written_slots - 1);
}

// The slot that holds id, or the empty one where it would go.
written_file *slot_for(const host_file_id &id) {
  size_t i = first_slot(id);
  while (written_files[i].path && !host_same_file(&id, &written_files[i].id))
    i = (i + 1) & (written_slots - 1);
  return &written_files[i];
}

int same_as_written(const host_file_id &id, const char **path) {
  if (written_count == 0) return 0;
  const written_file *slot = slot_for(id);
  if (!slot->path) return 0;
  *path = slot->path;
  return 1;
}

void note_written(const host_file_id &id, const char *path) {
  if (2 * (written_count + 1) > written_slots) {
    written_file *old = written_files;
    size_t old_slots = written_slots;
    if (old_slots > SIZE_MAX / 2 / sizeof *old) splitter_out_of_memory();
    written_slots = old_slots ? 2 * old_slots : 1024;
    size_t bytes = written_slots * sizeof *old;
    written_files = static_cast<written_file *>(memset(splitter_alloc(bytes), 0, bytes));
    for (size_t i = 0; i < old_slots; i++) {
      if (old[i].path) *slot_for(old[i].id) = old[i];
    }
    free(old);
  }
  written_file *slot = slot_for(id);
  if (slot->path) return;
  *slot = written_file{id, path};
  written_count++;
}

// Creates the temporary that takes the bytes of a file to be named name, beside it, with
// mode less the umask: a file without a name where it can be had and nothing is replaced,
// else one under a temporary name. *made tells what it is, unless made is null. 0 when it
// cannot be made.
int create_temporary(output_file *out, const char *name, int mode, struct stat *made) {
  char *dir = directory_of(name);
  int fd = out->target ? -1 : host_create_unnamed(dir, mode);
  out->unnamed = fd >= 0;
  if (fd < 0) {
    tool_begin_file_change();
    fd = host_create_temporary(dir, kTemporaryName, mode, &out->temporary);
    if (fd >= 0) tool_set_unfinished_file(out->temporary);
    tool_end_file_change();
  }
  free(dir);
  out->fd = fd;
  if (fd < 0) return 0;
  if (!made) return 1;
  out->id_known = fstat(fd, made) == 0;
  if (out->id_known) {
    out->id = host_file_id_of_stat(made);
  } else {
    made->st_uid = static_cast<uid_t>(-1);  // unknown: owner and mode are set
    made->st_mode = 0;
  }
  return 1;
}

// Names the unnamed file of out while it is still open, and takes the name away again when
// its close (a stream's last bytes, a late write error) fails.
output_end finish_unnamed(output_file *out, int whole) {
  output_end end = output_failed;
  if (whole && host_link_unnamed(out->fd, out->path) == 0)
    end = output_whole;
  else if (whole && errno == EEXIST)
    end = output_name_taken;
  int closed = out->stream ? fclose(out->stream) == 0 : close(out->fd) == 0;
  if (!closed && end == output_whole) {
    unlink(out->path);
    end = output_failed;
  }
  out->fd = -1;
  out->stream = NULL;
  if (end == output_whole && out->id_known) note_written(out->id, out->path);
  return end;
}

// Gives the temporary open on out->fd, which made describes, what the file open on old has
// beside its bytes: the owner and group where the process may set them, the attributes,
// access list, mode and flags (or out->mode). 0 when what the old file has cannot all be
// carried over; out->keep_error then tells why.
int carry_over(output_file *out, int old, const struct stat &old_st, struct stat *made) {
  if (made->st_uid != old_st.st_uid || made->st_gid != old_st.st_gid) {
    // Only the owner's own files, or root, may change hands: the new file stays ours. A
    // change of owner clears the set-id bits, so the mode comes after it.
    if (fchown(out->fd, old_st.st_uid, old_st.st_gid) == 0) made->st_mode = 0;
  }
  if (host_copy_file_attributes(old, &old_st, out->fd, made) != 0) {
    out->keep_error = errno;
    return 0;
  }
  if (out->mode != kKeepMode && fchmod(out->fd, out->mode) != 0) out->mode_failed = 1;
  return 1;
}

// Opens a temporary to replace target, the regular file that path leads to. Only a file
// that the process may write is replaced, as a rewrite in place could open it;
// out->keep_error tells why when what it has cannot be carried over. The temporary is made with the
// old file's permission bits, so that it never shows its bytes to more users than that did.
int open_replacement(output_file *out) {
  int old = open(out->target, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old < 0) return 0;
  struct stat old_st, made;
  int opened = fstat(old, &old_st) == 0 && S_ISREG(old_st.st_mode) &&
               create_temporary(out, out->target, old_st.st_mode & 0777, &made);
  if (opened && !carry_over(out, old, old_st, &made)) {
    finish_output(out, 0, NULL);
    opened = 0;
  }
  close(old);
  return opened;
}

}  // namespace

char *directory_of(const char *path) {
  const char *slash = strrchr(path, '/');
  size_t length = !slash ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
  char *dir = static_cast<char *>(splitter_alloc(length + 2));
  if (length == 0) {
    memcpy(dir, ".", 2);
  } else {
    memcpy(dir, path, length);
    dir[length] = '\0';
  }
  return dir;
}

void begin_output_step(int may_replace) {
  replacements_follow = may_replace;
  tool_catch_ending_signals();
}

void hold_source_identity(int source_fd) {
  source_known = host_file_id_of_fd(source_fd, &source_id);
}

void end_output_step(void) {
  tool_release_ending_signals();
  free(written_files);
  written_files = NULL;
  written_slots = written_count = 0;
  source_known = 0;
}

char *resolve_links(const char *path) {
  char *current = splitter_copy(path);
  struct stat st;
  for (int hops = 0; hops < kMaxLinks && lstat(current, &st) == 0 && S_ISLNK(st.st_mode); hops++) {
    char *next = link_target(current);
    if (!next) break;
    free(current);
    current = next;
  }
  return current;
}

int open_output(output_file *out, const char *path, int may_replace, mode_t mode) {
  memset(out, 0, sizeof *out);
  out->path = path;
  out->mode = mode;
  out->fd = -1;
  struct stat st;
  if (!may_replace || lstat(path, &st) != 0) {
    // Nothing has the name (or nothing may be replaced): the file is made new beside it,
    // and put in place only where nothing has taken the name meanwhile.
    struct stat made;
    if (!create_temporary(out, path, 0666, replacements_follow ? &made : NULL)) return 0;
    if (mode != kKeepMode && fchmod(out->fd, mode) != 0) out->mode_failed = 1;
    return 1;
  }
  // A regular file, directly or behind links, is replaced through a temporary beside the
  // file it replaces; a FIFO, device, directory, socket or dangling link is never opened.
  int is_link = S_ISLNK(st.st_mode);
  if (is_link && stat(path, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) return 0;
  out->target = is_link ? resolve_links(path) : splitter_copy(path);
  if (open_replacement(out)) return 1;
  free(out->target);
  out->target = NULL;
  return 0;
}

output_end finish_output(output_file *out, int whole, const char **other) {
  if (out->unnamed) return finish_unnamed(out, whole);
  output_end end = output_whole;
  int closed = out->stream ? fclose(out->stream) == 0 : out->fd < 0 || close(out->fd) == 0;
  if (!closed) whole = 0;
  out->fd = -1;
  out->stream = NULL;
  if (!whole) end = output_failed;
  // What a rename would replace is looked at just before it: a link that now leads to the
  // source or to a file of this run keeps it.
  struct stat old;
  if (end == output_whole && out->target && stat(out->target, &old) == 0) {
    host_file_id replaced = host_file_id_of_stat(&old);
    if (source_known && host_same_file(&replaced, &source_id)) end = output_replaces_source;
    if (end == output_whole && same_as_written(replaced, other)) end = output_replaces_written;
  }
  tool_begin_file_change();
  if (end == output_whole && out->target && rename(out->temporary, out->target) != 0)
    end = output_failed;
  if (end == output_whole && !out->target && host_rename_noreplace(out->temporary, out->path) != 0)
    end = errno == EEXIST ? output_name_taken : output_failed;
  if (end != output_whole && out->temporary) unlink(out->temporary);
  tool_set_unfinished_file(NULL);
  tool_end_file_change();
  if (end == output_whole && out->id_known) note_written(out->id, out->path);
  free(out->target);
  free(out->temporary);
  out->target = out->temporary = NULL;
  return end;
}
