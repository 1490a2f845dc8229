#include "engine/session/received_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/fs.h"
#include "engine/runtime/thread.h"
#include "engine/session/file_list.h"
#include "engine/session/send_stream.h"
#include "engine/session/session_record.h"
#include "engine/session/stream.h"
#include "engine/wire/manifest_element.h"

enum {
  FLUSH_EACH = 4,  // groups up to this size are flushed file by file
  WORKER_CHECK_MS = 1000,
  // A group starts once its first file has waited this long or it has this
  // many: fewer, larger groups flush and rename with fewer disk commits.
  GATHER_US = 2000,
  GATHER_FILES = 256,
};

// What went wrong with a file, in the order the steps run.
enum { STORED = 0, FLUSH_FAILED = 1, RENAME_FAILED = 2 };

typedef struct received_file {
  struct received_file* next;
  session_stream* stream;
  file_item* item;
  char* work_path;
  int64_t bytes;
  unsigned char checkpoint;
  int outcome;  // STORED or the step that failed
  int error;    // errno of that step
  size_t link;  // ELOOP: how much of the path below the destination names the link
} received_file;

// A folder of the group: its path is the first `length` bytes of a member's
// work path ("." when the path names none).
typedef struct group_folder {
  const char* path;
  size_t length;
  int renamed;  // a member was renamed in it
} group_folder;

static size_t folder_length(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? (size_t)(slash - path) + (slash == path) : 0;
}

// The group's folder open now: one at a time, since a group may have more
// folders than the process may hold open at once.
typedef struct open_folder {
  int index;  // -1 none
  int fd;
  size_t link;  // ELOOP: how much of the path below the destination names the link
} open_folder;

// The folder `k` of the group, opened beneath the destination without
// following a link (the one open before is closed): its descriptor, or -1
// with errno.
static int folder_fd(session* s, const group_folder* folders, int k, open_folder* open) {
  if (open->index == k) return open->fd;
  if (open->fd >= 0) close(open->fd);
  open->index = k;
  char path[SESSION_PATH_MAX + 1];
  const group_folder* folder = &folders[k];
  size_t n = folder->length < (size_t)SESSION_PATH_MAX ? folder->length : (size_t)SESSION_PATH_MAX;
  memcpy(path, folder->path, n);
  path[n] = '\0';
  const char* below = session_below_destination(s, path);
  if (!below) {
    errno = EXDEV;
    open->fd = -1;
    return -1;
  }
  size_t reached = 0;
  open->fd = fs_open_beneath(s->destination_fd, below, strlen(below), -1, &reached);
  if (open->fd < 0) {
    int error = errno;
    open->link = reached + strcspn(below + reached, "/");
    errno = error;
  }
  return open->fd;
}


static void folder_done(open_folder* open) {
  if (open->fd >= 0) close(open->fd);
  open->fd = -1;
  open->index = -1;
}

enum { NO_FOLDER = -1 };

// The last part of a member's path.
static const char* last_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static void fail_file(received_file* f, int outcome, int error) {
  if (f->outcome != STORED) return;
  f->outcome = outcome;
  f->error = error ? error : EIO;
}

// A step of a member that failed at its folder.
static void fail_in_folder(received_file* f, int outcome, const open_folder* open) {
  int error = errno;
  if (f->outcome == STORED && error == ELOOP) f->link = open->link;
  fail_file(f, outcome, error);
}

static int same_folder(const group_folder* folder, const char* path, size_t length) {
  return folder->length == length && memcmp(folder->path, path, length) == 0;
}

// FNV-1a over a folder's path.
static uint64_t folder_hash(const char* path, size_t length) {
  uint64_t h = 14695981039346656037ULL;
  for (size_t i = 0; i < length; ++i) {
    h ^= (unsigned char)path[i];
    h *= 1099511628211ULL;
  }
  return h;
}

// The folder index of every member (in `member_folder`); the folders found go
// into `folders`, which has room for one per member. `slots` (a power of two
// of them, at least twice the members, all -1) finds a folder met before
// without comparing it with every other: a group gathered while the one
// before was flushed may hold thousands of files, each in a folder of its own.
static int collect_folders(received_file* group, int* member_folder, group_folder* folders,
                           int* slots, size_t slot_count) {
  int count = 0;
  int i = 0;
  for (received_file* f = group; f; f = f->next, ++i) {
    size_t length = folder_length(f->work_path);
    // Files come folder by folder: the last folder is the likely one.
    int found = count > 0 && same_folder(&folders[count - 1], f->work_path, length) ? count - 1 : -1;
    size_t at = (size_t)folder_hash(f->work_path, length) & (slot_count - 1);
    for (; found < 0 && slots[at] >= 0; at = (at + 1) & (slot_count - 1))
      if (same_folder(&folders[slots[at]], f->work_path, length)) found = slots[at];
    if (found < 0) {
      found = count++;
      folders[found].path = f->work_path;
      folders[found].length = length;
      folders[found].renamed = 0;
      slots[at] = found;
    }
    member_folder[i] = found;
  }
  return count;
}

// Opens a member's work file in its folder and gives it the times and the
// mode it keeps under its name: private while it was written, now the
// source's or the usual one, masked by the umask. A file system that takes
// no modes leaves it private.
static int open_work_file(const received_file* f, int folder, unsigned mask) {
  if (folder < 0) return -1;
  int fd = openat(folder, last_name(f->work_path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    (void)fchmod(fd, (mode_t)fs_received_mode(f->item->descriptor->mode, 0, mask));
  return fd;
}

// Puts the bytes (and modes) of every member on disk: one syncfs per file
// system for a larger group, which commits once for all, a flush each for a
// few (syncfs would also wait for whatever else the file system has to write).
static void flush_bytes(session* s, received_file* group, int members, const int* member_folder,
                        group_folder* folders, int folder_count) {
  const unsigned mask = fs_umask();
  open_folder open = {NO_FOLDER, -1, 0};
  int i = 0;
  for (received_file* f = group; f; f = f->next, ++i) {
    int folder = folder_fd(s, folders, member_folder[i], &open);
    int fd = open_work_file(f, folder, mask);
    if (folder < 0)
      fail_in_folder(f, FLUSH_FAILED, &open);
    else if (fd < 0 || (members <= FLUSH_EACH && fdatasync(fd) != 0))
      fail_file(f, FLUSH_FAILED, errno);
    if (fd >= 0) close(fd);
  }
  if (members <= FLUSH_EACH) {
    folder_done(&open);
    return;
  }
  // Per file system: its device and what its syncfs gave; per folder: that result.
  dev_t* synced = (dev_t*)calloc((size_t)folder_count, sizeof *synced);
  int* synced_result = (int*)calloc((size_t)folder_count, sizeof *synced_result);
  int* result = (int*)calloc((size_t)folder_count, sizeof *result);
  int synced_count = 0;
  for (int k = 0; k < folder_count && synced && synced_result && result; ++k) {
    struct stat st;
    int fd = folder_fd(s, folders, k, &open);
    if (fd < 0 || fstat(fd, &st) != 0) {
      result[k] = errno ? errno : EIO;
      continue;
    }
    int done = -1;
    for (int j = 0; j < synced_count && done < 0; ++j)
      if (synced[j] == st.st_dev) done = j;
    if (done < 0) {
      done = synced_count++;
      synced[done] = st.st_dev;
      synced_result[done] = syncfs(fd) == 0 ? 0 : (errno ? errno : EIO);
    }
    result[k] = synced_result[done];
  }
  folder_done(&open);
  i = 0;
  for (received_file* f = group; f; f = f->next, ++i) {
    if (!synced || !synced_result || !result)
      fail_file(f, FLUSH_FAILED, ENOMEM);
    else if (result[member_folder[i]] != 0)
      fail_file(f, FLUSH_FAILED, result[member_folder[i]]);
  }
  free(synced);
  free(synced_result);
  free(result);
}

// Bytes on disk first, then the names: a crash leaves the old target or the
// whole new file, never a part. Every name is replaced in its folder, opened
// beneath the destination, so no link on the way is followed.
static void store_group(session* s, received_file* group) {
  int members = 0;
  for (received_file* f = group; f; f = f->next) ++members;
  int* member_folder = (int*)calloc((size_t)members, sizeof *member_folder);
  group_folder* folders = (group_folder*)calloc((size_t)members, sizeof *folders);
  size_t slot_count = 4;
  while (slot_count < 2 * (size_t)members) slot_count *= 2;
  int* slots = (int*)malloc(slot_count * sizeof *slots);
  if (!member_folder || !folders || !slots) {
    for (received_file* f = group; f; f = f->next) fail_file(f, FLUSH_FAILED, ENOMEM);
    free(member_folder);
    free(folders);
    free(slots);
    return;
  }
  for (size_t k = 0; k < slot_count; ++k) slots[k] = -1;
  int folder_count = collect_folders(group, member_folder, folders, slots, slot_count);
  free(slots);
  flush_bytes(s, group, members, member_folder, folders, folder_count);
  open_folder open = {NO_FOLDER, -1, 0};
  int i = 0;
  for (received_file* f = group; f; f = f->next, ++i) {
    if (f->outcome != STORED) continue;
    int folder = folder_fd(s, folders, member_folder[i], &open);
    if (folder < 0) {
      fail_in_folder(f, RENAME_FAILED, &open);
      continue;
    }
    if (renameat(folder, last_name(f->work_path), folder, last_name(f->item->descriptor->path)) !=
        0) {
      fail_file(f, RENAME_FAILED, errno);
      continue;
    }
    folders[member_folder[i]].renamed = 1;
  }
  // The new names on disk: one flush per folder.
  for (int k = 0; k < folder_count; ++k) {
    if (!folders[k].renamed) continue;
    int fd = folder_fd(s, folders, k, &open);
    int error = fd < 0 || fsync(fd) != 0 ? (errno ? errno : EIO) : 0;
    if (error == 0) continue;
    i = 0;
    for (received_file* f = group; f; f = f->next, ++i)
      if (member_folder[i] == k) fail_file(f, FLUSH_FAILED, error);
  }
  i = 0;
  for (received_file* f = group; f; f = f->next, ++i) {
    if (f->outcome != STORED || !f->checkpoint) continue;
    int folder = folder_fd(s, folders, member_folder[i], &open);
    char side[SESSION_PATH_MAX + 1];
    snprintf(side, sizeof side, "%s%s", FILE_CHECKPOINT_MARKER,
             last_name(f->item->descriptor->path));
    if (folder >= 0) unlinkat(folder, side, 0);
  }
  folder_done(&open);
  free(member_folder);
  free(folders);
}

// Tells the agent of the stored files: their answers go out packed into as
// few buffers as they fit, written in one go each.
static void answer_stored(session* s, received_file* group) {
  data_element* pack = NULL;
  session_stream* pack_stream = NULL;
  int used = 0;
  for (received_file* f = group; f; f = f->next) {
    if (f->outcome != STORED) continue;
    long long bytes = (long long)f->bytes;
    int sequence = (int)f->item->sequence;
    int end = pack && pack_stream == f->stream
                  ? stream_pack_text(f->stream, pack, used, ELEMENT_FILE_COMPLETE, "%lld %d", bytes,
                                     sequence)
                  : -1;
    if (end < 0) {
      if (pack) stream_send_packed(pack_stream, pack, used);
      pack = stream_output_element(s, 1);
      if (!pack) {
        session_fail(s, SESSION_EXIT_MEMORY);
        return;
      }
      pack_stream = f->stream;
      end = stream_pack_text(f->stream, pack, 0, ELEMENT_FILE_COMPLETE, "%lld %d", bytes, sequence);
    }
    used = end;
  }
  if (pack) stream_send_packed(pack_stream, pack, used);
}

// A file that could not be stored is given up like any failed file (its work
// file stays) and taken again while retries are left. The stream has moved
// on: the abort carries the file's sequence without waiting for its
// acknowledgement.
static void give_up(session* s, received_file* f) {
  file_item* item = f->item;
  const char* path = item->descriptor->path;
  const char* text = errcode_text(errcode_make((unsigned long)f->error, ERRCODE_KIND_RUNTIME));
  char reason[SESSION_PATH_MAX * 2 + 128];
  const char* below = session_below_destination(s, path);
  if (f->error == ELOOP && f->link > 0 && below) {
    // A link put on its way meanwhile: refused, as it would have been before.
    char link[SESSION_PATH_MAX + 1];
    snprintf(link, sizeof link, "%.*s", (int)f->link, below);
    SINKS_MESSAGE(s->sinks, SESSION_MSG_THROUGH_LINK, 0, "name='%s' link='%s'", path, link);
    snprintf(reason, sizeof reason, "'%s' would be written through a symbolic link", path);
    data_element* element = stream_output_element(s, 1);
    if (element)
      stream_send_text(f->stream, element, ELEMENT_ABORT, "%d %s", (int)item->sequence, reason);
    item->disposition = FILE_REFUSED;
    item->flags |= FILE_ITEM_COMPLETED;
    session_complete_file(s, item);
    return;
  }
  if (f->outcome == RENAME_FAILED) {
    SINKS_MESSAGE(s->sinks, RECEIVED_MSG_RENAME_FAILED, 0, "work='%s' name='%s' err='%s'",
                  f->work_path, path, text);
    snprintf(reason, sizeof reason, "Error renaming work file '%s' to '%s': %s", f->work_path, path,
             text);
  } else {
    SINKS_MESSAGE(s->sinks, RECEIVED_MSG_FLUSH_FAILED, 0, "name='%s' err='%s'", f->work_path, text);
    snprintf(reason, sizeof reason, "Error closing file '%s': %s", f->work_path, text);
  }
  data_element* element = stream_output_element(s, 1);
  if (element)
    stream_send_text(f->stream, element, ELEMENT_ABORT, "%d %s", (int)item->sequence, reason);
  session_dispose_file(s, item, FILE_QUEUE_RETRY);
}

// The agent hears of the stored files before they count done: the last one
// counted may end the transfer, and with it the data channel.
static void settle_group(session* s, received_file* group) {
  session_data_lock(s);
  answer_stored(s, group);
  while (group) {
    received_file* next = group->next;
    file_item* item = group->item;
    if (group->outcome == STORED) {
      item->flags |= FILE_ITEM_COMPLETED;
      item->disposition = FILE_DONE;
      session_complete_file(s, item);
    } else {
      give_up(s, group);
    }
    free(group->work_path);
    free(group);
    group = next;
  }
  session_data_unlock(s);
}

static received_file* take_queue(session* s) {
  received_file* group = s->store_head;
  s->store_head = s->store_tail = NULL;
  s->store_count = 0;
  return group;
}

// Store lock held: how long the files queued may still gather (µs), 0 once
// their group should start.
static int64_t gather_left(session* s) {
  if (!s->store_head || s->store_stopping || s->store_count >= GATHER_FILES) return 0;
  int64_t left = s->store_since + GATHER_US - time_mono_now_us();
  return left > 0 ? left : 0;
}

static int store_worker(void* argument) {
  session* s = (session*)argument;
  for (;;) {
    lock_acquire(s->store_lock, -1);
    int64_t wait_us = gather_left(s);
    received_file* group = wait_us > 0 ? NULL : take_queue(s);
    int stopping = s->store_stopping;
    lock_release(s->store_lock);
    if (wait_us > 0) {
      // Files added meanwhile do not wake the worker; a drain does.
      event_wait(s->store_event, (int)((wait_us + 999) / 1000));
    } else if (group) {
      store_group(s, group);
      settle_group(s, group);
    } else if (stopping) {
      return 0;
    } else {
      event_wait(s->store_event, WORKER_CHECK_MS);
    }
  }
}

void received_store_add(session_stream* stream) {
  session* s = stream->session;
  received_file* f = (received_file*)calloc(1, sizeof *f);
  if (!f) {
    // The work file stays for the next attempt.
    stream_send_text_element(stream, ELEMENT_ABORT, "Receive completion failed.");
    stream_cleanup(stream, 1);
    return;
  }
  f->stream = stream;
  f->item = stream->current;
  f->work_path = stream->work_path;
  f->bytes = stream->file_bytes;
  f->checkpoint = stream->checkpoint_file;
  stream->current = NULL;
  stream->work_path = NULL;
  stream->checkpoint_file = 0;
  stream_cleanup(stream, 0);

  lock_acquire(s->store_lock, -1);
  // Only the first file of a group wakes the worker: it looks again by itself.
  int first = s->store_head == NULL;
  if (s->store_tail) {
    s->store_tail->next = f;
  } else {
    s->store_head = f;
    s->store_since = time_mono_now_us();
  }
  s->store_tail = f;
  s->store_count++;
  if (s->store_thread < 0 && !s->store_stopping && !s->store_closed)
    s->store_thread = thread_create(store_worker, s);
  int worker = s->store_thread >= 0;
  received_file* alone = worker ? NULL : take_queue(s);
  lock_release(s->store_lock);
  if (worker) {
    if (first) event_set(s->store_event);
  } else if (alone) {
    store_group(s, alone);
    settle_group(s, alone);
  }
}

static void drain(session* s, int close) {
  if (s->store_lock < 0) return;
  lock_acquire(s->store_lock, -1);
  int thread = s->store_thread;
  s->store_stopping = 1;
  if (close) s->store_closed = 1;
  lock_release(s->store_lock);
  if (thread >= 0) {
    event_set(s->store_event);
    thread_join(thread, NULL, -1);
  }
  // What came after the worker's last look.
  lock_acquire(s->store_lock, -1);
  received_file* rest = take_queue(s);
  s->store_thread = -1;
  s->store_stopping = 0;
  lock_release(s->store_lock);
  if (rest) {
    store_group(s, rest);
    settle_group(s, rest);
  }
}

void received_store_drain(session* s) { drain(s, 0); }

void received_store_close(session* s) { drain(s, 1); }
