// druxchop's checks before anything is written: unit files that exist, and files that
// would be the source, two units' or the script's under other names.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <initializer_list>

#include "hostsvc/hostsvc.h"
#include "splitter.h"
#include "wholefile/fan_out.h"

uint64_t (*checks_test_hash)(uint64_t hash);

namespace {

// The directory part of path, "." when it has none; a new heap string.
char *directory_of(const char *path) {
  size_t length = host_directory_length(path);
  if (length == 0) return splitter_copy(".");
  char *dir = static_cast<char *>(splitter_alloc(length + 1));
  memcpy(dir, path, length);
  dir[length] = '\0';
  return dir;
}

// path with every link along its last component followed, for the checks alone (the
// writes resolve each name once more as the kernel does); a new heap string.
char *resolve_links(const char *path) {
  char *resolved = host_final_entry(path);
  if (!resolved) splitter_out_of_memory();
  return resolved;
}

// What tells a file apart from the others of a run. Two paths name one file when they
// are equal, when they lead (through links, dangling or not) to the same last component
// in one directory, or when both name an existing file of one identity.
struct output_identity {
  const char *path;
  const char *resolved;  // path with its links followed: where the file is or would be
  char *owned;           // resolved, when following links made it; else null
  const char *last;      // the last component of resolved
  int dir_known;
  host_file_id dir;
  int file_known;
  host_file_id file;
  int regular;  // path is a regular file, or a link to one
  int absent;   // nothing has the name, not even a link
};

// The identities of the rows' output paths, by row, learned once for both checks; null
// until they are.
output_identity *row_identity;
int identity_rows;  // the rows that row_identity holds

// The identity of path, its directory's aside: one lstat (*looked, where it was made
// already: exists tells whether it found anything), and a stat behind a link.
output_identity identity_of(const char *path, struct stat *looked = NULL, int exists = -1) {
  output_identity id = {};
  id.path = id.resolved = path;
  struct stat own;
  struct stat &st = looked ? *looked : own;
  if (!looked) exists = lstat(path, &st) == 0;
  id.absent = !exists;
  if (exists && S_ISLNK(st.st_mode)) {
    id.resolved = id.owned = resolve_links(path);
    exists = stat(path, &st) == 0;
  }
  if (exists) {
    id.file_known = 1;
    id.file = host_file_id_of_stat(&st);
    id.regular = S_ISREG(st.st_mode);
  }
  id.last = id.resolved + host_last_component(id.resolved);
  return id;
}

void learn_directory(output_identity *id) {
  char *dir = directory_of(id->resolved);
  id->dir_known = host_file_id_of_path(dir, &id->dir);
  free(dir);
}

// A set of rows by one of their keys: open addressing in a power of two of slots, at least
// twice as many as rows; each slot holds a row (0 when empty) and the high half of its
// key's hash, so that a probe looks only at the rows whose hash agrees.
struct row_slot {
  int row;
  uint32_t tag;
};
struct row_set {
  row_slot *slots;
  size_t mask;
};

row_set make_row_set() {
  size_t count = 1;
  while (count < 2 * static_cast<size_t>(next_row)) count *= 2;
  row_set set = {static_cast<row_slot *>(splitter_alloc(count * sizeof(row_slot))), count - 1};
  memset(set.slots, 0, count * sizeof(row_slot));
  return set;
}

// A key's hash as the sets take it: every bit of the key in both halves (a test may make
// every key meet every other, through checks_test_hash).
uint64_t mixed(uint64_t hash) {
  if (checks_test_hash) hash = checks_test_hash(hash);
  hash = (hash ^ hash >> 33) * 0xff51afd7ed558ccdu;
  return hash ^ hash >> 33;
}

// Puts row, whose key has hash, into set unless a row with an equal key (as same tells)
// is there; answers that row, or 0.
template <typename Same>
int add_row(row_set set, uint64_t hash, int row, Same same) {
  hash = mixed(hash);
  uint32_t tag = static_cast<uint32_t>(hash >> 32);
  size_t i = static_cast<size_t>(hash) & set.mask;
  for (; set.slots[i].row; i = (i + 1) & set.mask) {
    if (set.slots[i].tag == tag && same(set.slots[i].row, row)) return set.slots[i].row;
  }
  set.slots[i] = row_slot{row, tag};
  return 0;
}

// FNV-1a of length bytes of text, mixed into hash.
uint64_t bytes_hash(uint64_t hash, const char *text, size_t length) {
  for (size_t i = 0; i < length; i++)
    hash = (hash ^ static_cast<unsigned char>(text[i])) * 0x100000001b3u;
  return hash;
}

const uint64_t kHashBasis = 0xcbf29ce484222325u;

// The length of the directory part of a row's resolved path.
size_t directory_length(const output_identity &id) {
  return static_cast<size_t>(id.last - id.resolved);
}

int same_directory(const output_identity &a, const output_identity &b) {
  size_t length = directory_length(a);
  return length == directory_length(b) && memcmp(a.resolved, b.resolved, length) == 0;
}

// ---- Which names exist.
//
// Most units are made new in a directory that holds none of them, where an lstat of each
// path only hears ENOENT: 100,000 of them cost more than the writers' own calls, and
// threads gain little on them (each lookup that misses takes a reference to the one
// directory's entry, which they then share). So a directory that holds several rows is
// read once where a read tells exactly which names a lookup finds, and a row whose name it
// does not list is absent; the rows that it lists, and the rows of any directory not read,
// are looked at by lstat, by several threads where there are many. A name that something
// takes after the read is met by the write as one taken after an lstat: a new file is put
// in place only where nothing has the name.

// The rows from which a directory is read rather than each of its names looked up.
const int kRowsForDirectoryRead = 4;
// The entries of other names that a read goes through for each row of its directory, and
// a few to spare, before it leaves its rows to lstat: a directory of millions of other
// files costs no more than the rows' own looks would.
const int64_t kEntriesPerRow = 4;
const int64_t kEntriesToSpare = 1024;

// Whether a read of the directory open on fd lists every name that a lookup there finds,
// spelled as the lookup spells it: on a file system that compares names byte for byte, in
// a directory that folds no case (ext4 and tmpfs fold case by directory, and say so in its
// flags). Anything else (another file system, flags that cannot be read) is looked up name
// by name.
int read_is_exact(int fd) {
  const uint32_t kTmpfs = 0x01021994, kExtended = 0xef53, kBtrfs = 0x9123683e;
  const int kFoldsCase = 0x40000000;  // FS_CASEFOLD_FL, which older headers lack
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return 0;
  // The magic numbers are 32 bits, which a 32-bit host's signed field holds negative.
  uint32_t type = static_cast<uint32_t>(fs.f_type);
  if (type != kTmpfs && type != kExtended && type != kBtrfs) return 0;
  int flags = 0;
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kFoldsCase) == 0;
}

// What is known of a row's name before the looks.
enum name_state : char {
  name_unknown,  // looked at by lstat
  name_absent,   // an exact read of its directory does not list it
  name_listed,   // an exact read of its directory lists it: looked at by lstat
};

// The rows by directory and name, as their paths spell them.
struct name_index {
  int *dir_of;   // by row: the first row whose path has the same directory part
  int *name_of;  // by row: the first row of that directory with the same name
  row_set names;
};

size_t raw_directory_length(int row) {
  return host_directory_length(unit_table.output_path[row]);
}

const char *raw_name(int row) {
  return unit_table.output_path[row] + host_last_component(unit_table.output_path[row]);
}

// Whether a read answers for the name: not for an empty one, "." or "..", whose lookups
// mean other things than an entry of that name.
int read_answers_for(const char *name) {
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

uint64_t name_hash(int dir_row, const char *name) {
  return bytes_hash(static_cast<uint64_t>(dir_row) * 0x9e3779b97f4a7c15u, name, strlen(name));
}

// The first row of dir_row's directory named name, or 0.
int row_named(const name_index &index, int dir_row, const char *name) {
  uint64_t hash = mixed(name_hash(dir_row, name));
  uint32_t tag = static_cast<uint32_t>(hash >> 32);
  for (size_t i = static_cast<size_t>(hash) & index.names.mask; index.names.slots[i].row;
       i = (i + 1) & index.names.mask) {
    int row = index.names.slots[i].row;
    if (index.names.slots[i].tag == tag && index.dir_of[row] == dir_row &&
        strcmp(raw_name(row), name) == 0)
      return row;
  }
  return 0;
}

// Reads the directory of dir_row's path, which holds rows rows, marking in state each
// first row of a name that it lists; answers 1 when the read was exact and whole, so that
// the names it did not list are absent.
int read_directory(const name_index &index, int dir_row, int rows, char *state) {
  char *dir_path = directory_of(unit_table.output_path[dir_row]);
  int fd = open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(dir_path);
  if (fd < 0) return 0;
  DIR *dir = read_is_exact(fd) ? fdopendir(fd) : NULL;
  if (!dir) {
    close(fd);
    return 0;
  }
  int64_t others = kEntriesPerRow * rows + kEntriesToSpare;
  int whole = 0;
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (!entry) {
      whole = errno == 0;
      break;
    }
    int row = row_named(index, dir_row, entry->d_name);
    if (row) {
      state[row] = name_listed;
    } else if (--others < 0) {
      break;
    }
  }
  closedir(dir);
  return whole;
}

// Fills state (by row) with what one read of each directory of several rows tells of the
// rows' names; name_unknown where no exact read answers.
void read_directories(char *state) {
  size_t bytes = sizeof(int) * static_cast<size_t>(next_row);
  name_index index = {static_cast<int *>(splitter_alloc(bytes)),
                      static_cast<int *>(splitter_alloc(bytes)), make_row_set()};
  int *rows_of = static_cast<int *>(splitter_alloc(bytes));  // by first row of a directory
  row_set dirs = make_row_set();
  for (int row = 1; row < next_row; row++) {
    size_t length = raw_directory_length(row);
    int before =
        add_row(dirs, bytes_hash(kHashBasis, unit_table.output_path[row], length), row,
                [length](int a, int b) {
                  return raw_directory_length(a) == length &&
                         memcmp(unit_table.output_path[a], unit_table.output_path[b], length) == 0;
                });
    index.dir_of[row] = before ? before : row;
    rows_of[row] = 0;
    rows_of[index.dir_of[row]]++;
    state[row] = name_unknown;
    index.name_of[row] = row;
    const char *name = raw_name(row);
    if (!read_answers_for(name)) continue;
    before = add_row(index.names, name_hash(index.dir_of[row], name), row, [&index](int a, int b) {
      return index.dir_of[a] == index.dir_of[b] && strcmp(raw_name(a), raw_name(b)) == 0;
    });
    if (before) index.name_of[row] = before;
  }
  for (int row = 1; row < next_row; row++) {
    if (index.dir_of[row] != row || rows_of[row] < kRowsForDirectoryRead) continue;
    if (!read_directory(index, row, rows_of[row], state)) rows_of[row] = 0;  // not read
  }
  for (int row = 1; row < next_row; row++) {
    if (rows_of[index.dir_of[row]] < kRowsForDirectoryRead || !read_answers_for(raw_name(row)))
      state[row] = name_unknown;
    else
      state[row] = state[index.name_of[row]] == name_listed ? name_listed : name_absent;
  }
  free(dirs.slots);
  free(index.names.slots);
  free(index.dir_of);
  free(index.name_of);
  free(rows_of);
}

// What lstat found at each row's path that is looked at, gathered by several threads
// where there are many: each looks at every n-th of them.
struct looked_row {
  dev_t device;
  ino_t inode;
  mode_t mode;
  int exists;
};
struct looked_rows {
  looked_row *row;
  int *looks;  // the rows to look at
  int count;
  int threads;
};

void look_at_rows(void *argument, int part) {
  looked_rows *rows = static_cast<looked_rows *>(argument);
  for (int i = part; i < rows->count; i += rows->threads) {
    int row = rows->looks[i];
    struct stat st;
    looked_row &looked = rows->row[row];
    looked.exists = lstat(unit_table.output_path[row], &st) == 0;
    looked.device = st.st_dev;
    looked.inode = st.st_ino;
    looked.mode = st.st_mode;
  }
}

// Fills rows with what lstat finds at each path whose name no read answered for (state),
// by as many threads as -j says or their number pays for.
void look_at_names(const char *state, looked_rows *rows) {
  rows->row =
      static_cast<looked_row *>(splitter_alloc(sizeof(looked_row) * static_cast<size_t>(next_row)));
  rows->looks = static_cast<int *>(splitter_alloc(sizeof(int) * static_cast<size_t>(next_row)));
  rows->count = 0;
  for (int row = 1; row < next_row; row++) {
    if (state[row] == name_absent)
      rows->row[row].exists = 0;
    else
      rows->looks[rows->count++] = row;
  }
  rows->threads = fan_out_threads(want_writers, rows->count / kRowsForParallelLooks, rows->count);
  fan_out_parts(rows->threads, look_at_rows, rows);
}

// Every row's identity, each distinct directory examined once.
void learn_output_identities() {
  if (row_identity) return;
  identity_rows = next_row;
  row_identity = static_cast<output_identity *>(
      splitter_alloc(sizeof(output_identity) * static_cast<size_t>(next_row)));
  char *state = static_cast<char *>(splitter_alloc(static_cast<size_t>(next_row)));
  read_directories(state);
  looked_rows looked;
  look_at_names(state, &looked);
  free(state);
  free(looked.looks);
  row_set dirs = make_row_set();
  for (int row = 1; row < next_row; row++) {
    output_identity &id = row_identity[row];
    struct stat st = {};
    st.st_dev = looked.row[row].device;
    st.st_ino = looked.row[row].inode;
    st.st_mode = looked.row[row].mode;
    id = identity_of(unit_table.output_path[row], &st, looked.row[row].exists);
    unit_table.absent[row] = static_cast<char>(id.absent);
    int before =
        add_row(dirs, bytes_hash(kHashBasis, id.resolved, directory_length(id)), row,
                [](int a, int b) { return same_directory(row_identity[a], row_identity[b]); });
    if (before) {
      id.dir_known = row_identity[before].dir_known;
      id.dir = row_identity[before].dir;
    } else {
      learn_directory(&id);
    }
  }
  free(dirs.slots);
  free(looked.row);
}

void forget_identity(output_identity *id) {
  free(id->owned);
  id->owned = NULL;
}

int same_place(const output_identity &a, const output_identity &b) {
  return a.dir_known && b.dir_known && host_same_file(&a.dir, &b.dir) &&
         strcmp(a.last, b.last) == 0;
}

int still_one_file(const char *a, const char *b);

int same_output(const output_identity &a, const output_identity &b) {
  if (strcmp(a.path, b.path) == 0 || same_place(a, b)) return 1;
  return a.file_known && b.file_known && host_same_file(&a.file, &b.file) &&
         still_one_file(a.path, b.path);
}

// The ways in which two paths name one file.
enum twin_key { by_path, by_place, by_file };

// Equal paths lead to one place, which by_place finds wherever their directory is known:
// by_path is left for the rest.
int key_applies(twin_key key, const output_identity &id) {
  if (key == by_path) return !id.dir_known;
  return key == by_place ? id.dir_known : id.file_known;
}

uint64_t key_hash(twin_key key, const output_identity &id) {
  if (key == by_path) return bytes_hash(kHashBasis, id.path, strlen(id.path));
  if (key == by_file) return host_file_id_hash(&id.file);
  return bytes_hash(host_file_id_hash(&id.dir), id.last, strlen(id.last));
}

// Whether the paths a and b name one file now: looked at in the order a, b, a, and one
// file all three times. The identities learned of the rows were looked at one after the
// other, and a file that another process replaced meanwhile gives its number to a later
// one: two files that never stood at once may look alike there.
int still_one_file(const char *a, const char *b) {
  struct stat first, other, again;
  return stat(a, &first) == 0 && stat(b, &other) == 0 && stat(a, &again) == 0 &&
         first.st_dev == other.st_dev && first.st_ino == other.st_ino &&
         again.st_dev == first.st_dev && again.st_ino == first.st_ino;
}

int same_by(twin_key key, const output_identity &a, const output_identity &b) {
  if (key == by_path) return strcmp(a.path, b.path) == 0;
  if (key == by_file) return host_same_file(&a.file, &b.file) && still_one_file(a.path, b.path);
  return host_same_file(&a.dir, &b.dir) && strcmp(a.last, b.last) == 0;
}

// Marks in twin[] each row that an earlier row names too by key: the rows go into a set by
// key in listing order, and a row whose key is there already is a twin.
void mark_twins(twin_key key, char *twin) {
  row_set set = make_row_set();
  for (int row = 1; row < next_row; row++) {
    if (!key_applies(key, row_identity[row])) continue;
    if (add_row(set, key_hash(key, row_identity[row]), row,
                [key](int a, int b) { return same_by(key, row_identity[a], row_identity[b]); }))
      twin[row] = 1;
  }
  free(set.slots);
}

void check_script_alias(const output_identity &source) {
  output_identity script = identity_of(script_name);
  learn_directory(&script);
  if (same_output(script, source))
    tool_fail("compilation script '%s' would replace the source file '%s'\n", script_name,
              source_name);
  for (int row = 1; row < next_row; row++) {
    if (same_output(script, row_identity[row]))
      tool_fail("compilation script '%s' would replace output file '%s'\n", script_name,
                unit_table.output_path[row]);
  }
  forget_identity(&script);
}

}  // namespace

void check_existing_outputs(void) {
  learn_output_identities();
  for (int row = 1; row < next_row; row++) {
    if (!row_identity[row].regular) continue;
    fprintf(stderr, "%s already exists, use -w to overwrite\n", unit_table.output_path[row]);
    error_count++;
  }
  if (error_count == 0) return;
  tool_fail("no files have been written\n");
}

void check_output_aliases(void) {
  learn_output_identities();
  output_identity source = identity_of(source_name);
  learn_directory(&source);
  char *twin = static_cast<char *>(splitter_alloc(static_cast<size_t>(next_row)));
  memset(twin, 0, static_cast<size_t>(next_row));
  for (twin_key key : {by_path, by_place, by_file}) mark_twins(key, twin);
  // The first row in listing order that is at fault is the one reported, as a walk of
  // the rows comparing each with the source and with those before it would find it.
  for (int row = 1; row < next_row; row++) {
    const output_identity &id = row_identity[row];
    if (source.file_known && id.file_known && host_same_file(&source.file, &id.file))
      tool_fail("output file '%s' would replace the source file '%s'\n", id.path, source_name);
    if (twin[row]) tool_fail("output file '%s' is listed for two units\n", id.path);
  }
  free(twin);
  if (want_script) check_script_alias(source);
  forget_output_identities();
  forget_identity(&source);
}

void forget_output_identities(void) {
  for (int row = 1; row < identity_rows; row++) forget_identity(&row_identity[row]);
  free(row_identity);
  row_identity = NULL;
  identity_rows = 0;
}
