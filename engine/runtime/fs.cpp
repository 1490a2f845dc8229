#include "engine/runtime/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <math.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/path.h"

static_assert(sizeof(fs_dir_entry) == 1048, "fs_dir_entry is a 1048-byte record");

int fs_open(const char* path, int flags, int mode) {
  return fs_open_at(AT_FDCWD, path, flags, mode);
}

int fs_open_at(int folder, const char* name, int flags, int mode) {
  flags = (flags & ~FS_O_CLOEXEC) | O_CLOEXEC;
  int fd;
  do {
    fd = (flags & O_CREAT) ? openat(folder, name, flags, (mode_t)mode) : openat(folder, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fs_close(int fd) {
  return close(fd);
}

ssize_t fs_read(int fd, void* buffer, size_t count) {
  ssize_t n;
  do {
    n = read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t fs_write(int fd, const void* data, size_t count) {
  ssize_t n;
  do {
    n = write(fd, data, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

int fs_mkdir(const char* path, int mode) {
  return mkdir(path, (mode_t)mode);
}

unsigned fs_umask(void) {
  unsigned mask = 077;
  FILE* status = fopen("/proc/self/status", "re");
  if (!status) return mask;
  char line[256];
  while (fgets(line, sizeof line, status)) {
    unsigned value;
    if (sscanf(line, "Umask: %o", &value) == 1) {
      mask = value & 0777;
      break;
    }
  }
  fclose(status);
  return mask;
}

unsigned fs_received_mode(unsigned source_mode, int directory, unsigned mask) {
  unsigned mode = source_mode & 0777;
  if (mode == 0) mode = directory ? 0777 : 0666;
  mode &= ~mask & 0777;
  return directory ? mode | 0700 : mode;
}

int fs_unlink(const char* path) {
  return unlink(path);
}

int fs_utime(const char* path, const int64_t times[2]) {
  if (times == NULL) return utimensat(AT_FDCWD, path, NULL, 0);
  struct timespec ts[2];
  ts[0].tv_sec = (time_t)times[0];
  ts[0].tv_nsec = 0;
  ts[1].tv_sec = (time_t)times[1];
  ts[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, path, ts, 0);
}

FILE* fs_fopen(const char* path, const char* mode) {
  if (path == NULL || mode == NULL) {
    errno = EINVAL;
    return NULL;
  }
  char with_cloexec[16];
  size_t len = strlen(mode);
  if (len + 2 > sizeof(with_cloexec)) {
    errno = EINVAL;
    return NULL;
  }
  memcpy(with_cloexec, mode, len);
  with_cloexec[len] = 'e';  // glibc: O_CLOEXEC
  with_cloexec[len + 1] = '\0';
  return fopen(path, with_cloexec);
}

// A double size or offset as a file offset; 0 when it is not a usable one.
static int fs_to_offset(double value, off_t* out) {
  if (!isfinite(value) || value < 0 || value >= 9223372036854775807.0) return 0;
  *out = (off_t)value;
  return 1;
}

int fs_ftruncate(int fd, double size) {
  off_t length;
  if (!fs_to_offset(size, &length)) {
    errno = EINVAL;
    return -1;
  }
  // A file that already has that length is left alone: ext4 takes a
  // truncation to zero as a file being replaced and starts writing it out on
  // close, which costs a small received file more than its own bytes do.
  struct stat status;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &status) == 0 &&
      S_ISREG(status.st_mode) && status.st_size == length)
    return 0;
  return ftruncate(fd, length);
}

void fs_start_writeback(int fd, int64_t offset, int64_t length) {
  if (fd < 0 || offset < 0 || length <= 0) return;
  (void)sync_file_range(fd, (off_t)offset, (off_t)length, SYNC_FILE_RANGE_WRITE);
}

void fs_wait_writeback(int fd, int64_t offset, int64_t length) {
  if (fd < 0 || offset < 0 || length <= 0) return;
  (void)sync_file_range(
      fd, (off_t)offset, (off_t)length,
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

int fs_rename(const char* from, const char* to) {
  return rename(from, to);
}

// One part below `folder`, opened as a folder without following a link; a
// link says so (ELOOP), rather than the ENOTDIR O_DIRECTORY gives for it.
static int fs_open_part(int folder, const char* part, int make) {
  int fd;
  for (int tries = 0; tries < 2; ++tries) {
    do {
      fd = openat(folder, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOENT || make < 0) break;
    // Made by another meanwhile is as good as made here.
    if (mkdirat(folder, part, (mode_t)make) != 0 && errno != EEXIST) return -1;
  }
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    if (fstatat(folder, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return fd;
}

// 1 when the first `length` bytes of `relative` hold a "." or ".." part,
// which the way part by part refuses and openat2 would take.
static int fs_has_dot_part(const char* relative, size_t length) {
  for (size_t at = 0; at < length;) {
    size_t end = at;
    while (end < length && relative[end] != '/') ++end;
    size_t size = end - at;
    if (size > 0 && relative[at] == '.' && (size == 1 || (size == 2 && relative[at + 1] == '.')))
      return 1;
    at = end + 1;
  }
  return 0;
}

// The folder in one call of openat2(2), the whole way beneath `root` and no
// link followed, or -1 (errno) when the part-by-part way must decide: it
// says which part failed and makes what is missing, and serves where the
// kernel, or a filter before it, has no openat2 (ENOSYS, EPERM).
static int fs_open_beneath_at_once(int root, const char* relative, size_t length) {
  char path[4096];
  if (length >= sizeof path || relative[0] == '/' || fs_has_dot_part(relative, length)) {
    errno = EAGAIN;
    return -1;
  }
  memcpy(path, relative, length);
  path[length] = '\0';
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // A rename racing the walk says EAGAIN: a few tries, then the part-by-part way.
  long fd = -1;
  for (int tries = 0; tries < 4; ++tries) {
    fd = syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return (int)fd;
}

int fs_open_beneath(int root, const char* relative, size_t length, int make, size_t* reached) {
  if (reached) *reached = 0;
  if (root >= 0 && relative != NULL && length > 0) {
    int fd = fs_open_beneath_at_once(root, relative, length);
    if (fd >= 0) {
      if (reached) *reached = length;
      return fd;
    }
    // A folder not there yet, when nothing is to be made, needs no more.
    if (errno == ENOENT && make < 0) return -1;
  }
  if (root < 0 || relative == NULL) {
    errno = EBADF;
    return -1;
  }
  if (length > 0 && relative[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  int current;
  do {
    current = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (current < 0 && errno == EINTR);
  if (current < 0) return -1;
  char part[FS_NAME_MAX + 1];
  size_t at = 0;
  while (at < length) {
    size_t end = at;
    while (end < length && relative[end] != '/') ++end;
    size_t size = end - at;
    if (size == 0) {
      at = end + 1;
      continue;
    }
    int error = 0;
    if (size > FS_NAME_MAX)
      error = ENAMETOOLONG;
    else if (relative[at] == '.' && (size == 1 || (size == 2 && relative[at + 1] == '.')))
      error = EXDEV;
    int next = -1;
    if (!error) {
      memcpy(part, relative + at, size);
      part[size] = '\0';
      next = fs_open_part(current, part, make);
      if (next < 0) error = errno;
    }
    close(current);
    if (error) {
      if (reached) *reached = error == ENOENT && make < 0 ? 0 : at;
      errno = error;
      return -1;
    }
    current = next;
    at = end < length ? end + 1 : end;
  }
  if (reached) *reached = length;
  return current;
}

int fs_lstat(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 ? 0 : -1;
}

static void fs_fill_stat(const struct stat* st, xvq_stat* record) {
  record->mode = (uint16_t)st->st_mode;
  record->links = (uint16_t)st->st_nlink;
  record->device = (int32_t)st->st_dev;
  record->inode = (double)st->st_ino;
  record->size = (double)st->st_size;
  record->access_time = (int64_t)st->st_atime;
  record->modification_time = (int64_t)st->st_mtime;
  record->change_time = (int64_t)st->st_ctime;
  record->user_id = (uint32_t)st->st_uid;
  record->group_id = (uint32_t)st->st_gid;
  record->reserved = 0;
}

int fs_stat_info(const char* path, xvq_stat* record) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  fs_fill_stat(&st, record);
  return 0;
}

int fs_lstat_info(const char* path, xvq_stat* record) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  fs_fill_stat(&st, record);
  return 0;
}

int fs_lstat_at(int folder, const char* name, xvq_stat* record) {
  struct stat st;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  fs_fill_stat(&st, record);
  return 0;
}

int fs_readdir(DIR* dir, fs_dir_entry** entry) {
  if (dir == NULL || entry == NULL) return 0;
  errno = 0;
  struct dirent* d = readdir(dir);
  if (d == NULL) {
    free(*entry);
    *entry = NULL;
    return 0;
  }
  if (*entry == NULL) {
    *entry = (fs_dir_entry*)malloc(sizeof(fs_dir_entry));
    if (*entry == NULL) return 0;
  }
  fs_dir_entry* e = *entry;
  e->inode = (double)d->d_ino;
  e->offset = -1;
  e->record_length = d->d_reclen;
  snprintf(e->name, sizeof(e->name), "%s", d->d_name);
  return 1;
}

enum { FS_DIGEST_BLOCK = 32768 };

// Reads from the current position towards target, feeding the digest.
// Returns the position reached (short of target at the end of the file), or -1.
static off_t fs_digest_forward(int fd, EVP_MD_CTX* digest, off_t position, off_t target) {
  unsigned char* block = (unsigned char*)malloc(FS_DIGEST_BLOCK);
  if (block == NULL) {
    errcode_set_errno(ENOMEM, ERRCODE_KIND_RUNTIME);
    return -1;
  }
  while (position < target) {
    off_t left = target - position;
    size_t want = left < FS_DIGEST_BLOCK ? (size_t)left : (size_t)FS_DIGEST_BLOCK;
    ssize_t n = fs_read(fd, block, want);
    if (n < 0) {
      int saved = errno;
      free(block);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    EVP_DigestUpdate(digest, block, (size_t)n);
    position += n;
  }
  free(block);
  return position;
}

double fs_digest_to_offset(int fd, struct evp_md_ctx_st* digest, double offset) {
  off_t target;
  if (!fs_to_offset(offset, &target)) {
    errcode_set_errno(EINVAL, ERRCODE_KIND_RUNTIME);
    return -1;
  }
  if (target > 0 && digest != NULL) {
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) return -1;
    if (position < target) {
      off_t reached = fs_digest_forward(fd, digest, position, target);
      if (reached < 0) return -1;
      // A file that ends early stays at its end: the digest covers no more
      // than that, and the caller must see the offset was not reached.
      return (double)reached;
    }
  }
  off_t result = lseek(fd, target, SEEK_SET);
  return result < 0 ? -1 : (double)result;
}

int fs_range_digest(const char* path, const char* digest_name, double length, unsigned char* out,
                    double offset) {
  memset(out, 0, 64);
  const EVP_MD* md = EVP_get_digestbyname(digest_name);
  EVP_MD_CTX* digest = md ? EVP_MD_CTX_new() : NULL;
  if (!digest || EVP_DigestInit_ex(digest, md, NULL) != 1) {
    EVP_MD_CTX_free(digest);
    errno = ENOMEM;
    return -1;
  }
  int result = -1;
  int fd = fs_open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0 && fs_digest_to_offset(fd, NULL, offset) >= 0 &&
      fs_digest_to_offset(fd, digest, offset + length) >= 0) {
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(digest, out, &size) == 1) result = (int)size;
  }
  int saved = errno;
  if (fd >= 0) fs_close(fd);
  EVP_MD_CTX_free(digest);
  errno = saved;
  return result;
}

// ---- Directory walk ----

// The directories from the walk's root down to the one being read, so a
// subdirectory that leads back to one of them (through a symbolic link) is
// recognised as a loop.
typedef struct dir_walk_frame {
  dev_t device;
  ino_t inode;
  const struct dir_walk_frame* parent;
} dir_walk_frame;

typedef struct dir_walk_state {
  const char* pattern;
  int recursive;
  dir_walk_callback callback;
  dir_walk_unreadable_callback unreadable;
  void* context;
  fs_trace_fn trace;
  void* trace_context;
} dir_walk_state;

static DIR* dir_walk_open(const dir_walk_state* w, const char* directory, struct stat* st);
static int dir_walk_read(const dir_walk_state* w, DIR* dir, const char* directory,
                         const struct stat* st, const dir_walk_frame* parent);

static int dir_walk_matches(const dir_walk_state* w, const char* name) {
  return w->pattern == NULL || path_wildcard_match(w->pattern, name);
}

static int dir_walk_is_dot(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Builds directory "/" name into path; 0 (traced) when it does not fit.
static int dir_walk_join(const dir_walk_state* w, const char* directory, const char* name,
                         char path[FS_NAME_MAX]) {
  int n = snprintf(path, FS_NAME_MAX, "%s%c%s", directory, '/', name);
  if (n < 0 || n >= FS_NAME_MAX) {
    if (w->trace != NULL) w->trace(w->trace_context, "Skipping '%s/%s': the path is too long\n", directory, name);
    return 0;
  }
  return 1;
}

static int dir_walk_on_loop(const dir_walk_frame* frame, const struct stat* st) {
  for (const dir_walk_frame* f = frame; f != NULL; f = f->parent) {
    if (f->device == st->st_dev && f->inode == st->st_ino) return 1;
  }
  return 0;
}

// First pass: every matching entry (recursive walk: only those that are not directories).
static int dir_walk_entries(const dir_walk_state* w, DIR* dir, const char* directory) {
  fs_dir_entry* entry = NULL;
  char path[FS_NAME_MAX];
  while (fs_readdir(dir, &entry)) {
    if (dir_walk_is_dot(entry->name) || !dir_walk_matches(w, entry->name)) continue;
    if (!dir_walk_join(w, directory, entry->name, path)) continue;
    xvq_stat status;
    if (fs_stat_info(path, &status) != 0) {
      // Gone since it was listed (or a dangling link): nothing is lost.
      int error = errno;
      if (error == ENOENT || w->unreadable == NULL) continue;
      if (w->unreadable(w->context, path, NULL, error)) continue;
      free(entry);
      return 0;
    }
    if (w->recursive && XVQ_S_ISDIR(status.mode)) continue;
    if (!w->callback(w->context, path, &status)) {
      free(entry);
      return 0;
    }
  }
  return 1;
}

// Second pass of a recursive walk: each subdirectory's contents, then the subdirectory.
static int dir_walk_subdirs(const dir_walk_state* w, DIR* dir, const char* directory,
                            const dir_walk_frame* frame) {
  fs_dir_entry* entry = NULL;
  char path[FS_NAME_MAX];
  while (fs_readdir(dir, &entry)) {
    if (dir_walk_is_dot(entry->name)) continue;
    if (!dir_walk_join(w, directory, entry->name, path)) continue;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct stat link;
    if ((w->recursive & DIR_WALK_LINKS_UNFOLLOWED) && lstat(path, &link) == 0 &&
        S_ISLNK(link.st_mode)) {
      if (!dir_walk_matches(w, entry->name)) continue;
      xvq_stat status;
      fs_fill_stat(&link, &status);
      if (w->callback(w->context, path, &status)) continue;
      free(entry);
      return 0;
    }
    if (dir_walk_on_loop(frame, &st)) {
      if (w->trace != NULL) w->trace(w->trace_context, "Skipping '%s': it leads back into a directory being walked\n", path);
      continue;
    }
    DIR* sub = dir_walk_open(w, path, &st);
    int go_on;
    if (sub != NULL) {
      go_on = dir_walk_read(w, sub, path, &st, frame);
    } else if (w->unreadable != NULL) {
      // Not walked, so not reported as a directory either.
      int error = errno;
      xvq_stat status;
      fs_fill_stat(&st, &status);
      if (w->unreadable(w->context, path, &status, error)) continue;
      go_on = 0;
    } else {
      go_on = 0;
    }
    if (go_on && dir_walk_matches(w, entry->name)) {
      xvq_stat status;
      fs_fill_stat(&st, &status);
      go_on = w->callback(w->context, path, &status);
    }
    if (!go_on) {
      free(entry);
      return 0;
    }
  }
  return 1;
}

// Opens a directory to walk and reads its status into st: NULL (traced,
// errno saying why) when it cannot be opened.
static DIR* dir_walk_open(const dir_walk_state* w, const char* directory, struct stat* st) {
  if (strlen(directory) >= FS_NAME_MAX) {
    errno = ENAMETOOLONG;
    return NULL;
  }
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 && fstat(fd, st) == 0 ? fdopendir(fd) : NULL;
  if (dir == NULL) {
    int error = errno;
    if (fd >= 0) close(fd);
    if (w->trace != NULL)
      w->trace(w->trace_context, "Unable to open the directory '%s': %s\n", directory,
               strerror(error));
    errno = error;
  }
  return dir;
}

// Walks one opened directory and closes it; parent is the chain of its ancestors.
static int dir_walk_read(const dir_walk_state* w, DIR* dir, const char* directory,
                         const struct stat* st, const dir_walk_frame* parent) {
  dir_walk_frame frame = {st->st_dev, st->st_ino, parent};
  int result = dir_walk_entries(w, dir, directory);
  if (result && w->recursive) {
    rewinddir(dir);
    result = dir_walk_subdirs(w, dir, directory, &frame);
  }
  int error = errno;  // of a folder inside that could not be opened
  closedir(dir);
  errno = error;
  return result;
}

int dir_walk(const char* directory, const char* pattern, int recursive, dir_walk_callback callback,
             dir_walk_unreadable_callback unreadable, void* context, fs_trace_fn trace,
             void* trace_context) {
  if (directory == NULL || callback == NULL) {
    errno = EINVAL;
    return 0;
  }
  dir_walk_state w = {pattern, recursive, callback, unreadable, context, trace, trace_context};
  struct stat st;
  DIR* dir = dir_walk_open(&w, directory, &st);
  return dir != NULL ? dir_walk_read(&w, dir, directory, &st, NULL) : 0;
}
