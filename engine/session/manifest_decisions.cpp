#include "engine/session/manifest_decisions.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/fs.h"
#include "engine/runtime/path.h"
#include "engine/session/checkpoint_file.h"
#include "engine/session/file_list.h"
#include "engine/session/send_stream.h"
#include "engine/session/session_record.h"

static_assert(sizeof(file_end_block::digest) == END_BLOCK_DIGEST_MAX,
              "an end block holds the longest digest the decisions accept");

static const char* server_name(session* s) {
  return s->current_server_name ? s->current_server_name : "";
}

static const char* errno_text(void) { return errcode_text(errcode_from_errno(ERRCODE_KIND_RUNTIME)); }

static int go_on(session* s) { return !session_terminating(s); }

// ---- Names ----

int received_name_confined(const file_item* item, const char* name) {
  if (item->flags & FILE_ITEM_NAME_NUL) return 0;
  for (const unsigned char* c = (const unsigned char*)name; *c; ++c)
    if (*c < 0x20 || *c == 0x7f) return 0;
  // An empty name or a "." part names the destination itself, or a folder
  // that is already on the way: never a file or folder of its own.
  if (!name[0]) return 0;
  for (const char* part = name; *part;) {
    size_t length = strcspn(part, "/");
    if (part[0] == '.' && (length == 1 || (length == 2 && part[1] == '.'))) return 0;
    part += length;
    if (*part == '/') ++part;
  }
  return 1;
}

size_t received_name_hidden(const char* name) {
  for (const char* part = name; *part;) {
    size_t length = strcspn(part, "/");
    int dots = part[0] == '.' && (length == 1 || (length == 2 && part[1] == '.'));
    if (length > 0 && part[0] == '.' && !dots) return (size_t)(part - name) + length;
    part += length;
    if (*part == '/') ++part;
  }
  return 0;
}

// The received name with its first directory cut off when the property asks:
// 1 when it was cut.
static int strip_base_dir(session* s, char* name) {
  const char* value = prop_get(s->properties, DECISION_STRIP_BASE_DIRS);
  if (!name[0] || !value || strtol(value, NULL, 10) == 0) return 0;
  char* cut = strchr(name, '\\');
  if (!cut) cut = strchr(name, '/');
  if (!cut) {
    sinks_trace(s->sinks, "stripped first directory from file name results in no file");
    name[0] = '\0';
    return 1;
  }
  memmove(name, cut + 1, strlen(cut + 1) + 1);
  sinks_trace(s->sinks, "stripped first directory from file name '%s'", name);
  return 1;
}

// Refuses a name that would leave the destination folder or name the
// destination itself: the file is answered as skipped with an error. A
// folder whose first folder was stripped off is the destination, as asked.
static int refuse_name(session* s, file_item* item, const char* name, int stripped) {
  if (received_name_confined(item, name)) return 0;
  if (stripped && !name[0] && file_item_is_dir(item) && !(item->flags & FILE_ITEM_NAME_NUL))
    return 0;
  SINKS_MESSAGE(s->sinks, DECISION_MSG_UNSAFE_NAME, 0, "name='%s' server='%s'", name,
                server_name(s));
  item->disposition = FILE_ERROR;
  return 1;
}

// Refuses a target with a hidden part below the destination when the
// session refuses them: nothing is written there, and the rest goes on. One
// message names each hidden part met; what lies inside it, coming after, is
// refused with a trace line only.
static int refuse_hidden(session* s, file_item* item) {
  if (!s->refuse_hidden || s->null_destination) return 0;
  const char* below = session_below_destination(s, item->descriptor->path);
  if (!below) return 0;
  size_t end = received_name_hidden(below);
  if (end == 0) return 0;
  size_t reported = strlen(s->hidden_reported);
  if (reported > 0 && strncmp(below, s->hidden_reported, reported) == 0 &&
      (below[reported] == '\0' || below[reported] == '/')) {
    sinks_trace(s->sinks, "'%s' lies in the hidden '%s': not transferred\n", below,
                s->hidden_reported);
  } else {
    snprintf(s->hidden_reported, sizeof s->hidden_reported, "%.*s", (int)end, below);
    SINKS_MESSAGE(s->sinks, DECISION_MSG_HIDDEN_NAME, 0, "name='%s' server='%s' part='%s'", below,
                  server_name(s), s->hidden_reported);
  }
  item->disposition = FILE_REFUSED;
  return 1;
}

// Maps the received name to its target path inside the destination folder:
// 1, or 0 when the path would not fit (the item is then refused).
static int map_target(session* s, file_item* item, char* name) {
  file_descriptor* d = item->descriptor;
  request_item* request = session_find_request_item(s, name);
  if (s->dir_handling == SESSION_DIR_FLAT && file_item_is_dir(item)) {
    // Flat files go side by side: a folder of the source would stand there
    // empty, and its name would push a file of that name to "name (1)".
    sinks_trace(s->sinks, "Folder '%s' is not made in flat mode\n", name);
    item->disposition = FILE_SKIP;
    return 1;
  }
  if (s->dir_handling == SESSION_DIR_FLAT) collision_unique_name(s, request, name);
  char target[SESSION_PATH_MAX + 1];
  session_map_manifest_name(s, d, request, name, target, s->dir_handling == SESSION_DIR_FLAT);
  if (strlen(s->destination_dir) + 1 + strlen(name) > SESSION_PATH_MAX) {
    // A cut path would name another file.
    SINKS_MESSAGE(s->sinks, SESSION_MSG_NAME_TOO_LONG, 0, "name='%s'", name);
    item->disposition = FILE_ERROR;
    return 0;
  }
  if (file_item_is_regular(item) && s->version_on_collision == 1)
    collision_versioned_name(s, d, target);
  char normalised[PATH_NORMALIZE_MAX];
  path_normalize(target, normalised, 1);
  char* copy = strdup(normalised);
  if (!copy) {
    item->disposition = FILE_ERROR;
    return 0;
  }
  free(d->path);
  d->path = copy;
  return 1;
}

// Counts the item to transfer: 1, or 0 when its size would take the total
// past what the statistics count (every size is at most MANIFEST_SIZE_MAX,
// but a peer may describe many): the transfer is refused then.
static int count_to_transfer(session* s, const file_item* item) {
  int counted = 1;
  session_stats_lock(s);
  if (file_item_is_dir(item)) {
    s->stats.dirs_to_transfer++;
  } else {
    int64_t size = (int64_t)item->descriptor->size;
    counted = size <= INT64_MAX - s->stats.bytes_to_transfer;
    if (counted) {
      s->stats.files_to_transfer++;
      s->stats.bytes_to_transfer += size;
    }
  }
  session_stats_unlock(s);
  if (counted) return 1;
  SINKS_MESSAGE(s->sinks, DECISION_MSG_TOTAL_TOO_LARGE, 0, "name='%s' server='%s'",
                item->descriptor->path, server_name(s));
  session_fail(s, SESSION_EXIT_MANIFEST);
  return 0;
}

// ---- Deciding ----

// The disposition from what exists at the target: 0, or -1 after the
// target could not be examined (the item then carries the error).
static int decide_by_target(session* s, file_item* item, xvq_stat* target) {
  const char* path = item->descriptor->path;
  session_place place;
  int exists = session_place_open(s, path, 0, &place) == 0 &&
               fs_lstat_at(place.folder, place.name, target) == 0;
  int error = errno;
  session_place_close(&place);
  if (!exists && session_place_refused(s, path, &place, error)) {
    item->disposition = FILE_REFUSED;
    return -1;
  }
  // A folder named where a link stands would take the link's place, and
  // what comes for it would follow the way the link shows: neither.
  if (exists && file_item_is_dir(item) && (target->mode & XVQ_S_IFMT) == XVQ_S_IFLNK) {
    const char* below = session_below_destination(s, path);
    SINKS_MESSAGE(s->sinks, SESSION_MSG_THROUGH_LINK, 0, "name='%s' link='%s'", path,
                  below ? below : path);
    item->disposition = FILE_REFUSED;
    return -1;
  }
  errno = error;
  if (!exists && errno != ENOENT) {
    const char* text = errno_text();
    sinks_trace(s->sinks, "Unable to stat file '%s': %s\n", path, text);
    SINKS_MESSAGE(s->sinks, DECISION_MSG_STAT_FAILED, 0, "file='%s' err='%s'", path, text);
    item->disposition = FILE_ERROR;
    return -1;
  }
  if (exists) item->flags |= FILE_ITEM_EXISTS;
  const xvq_stat* status = exists ? target : NULL;
  session_verdict_fn verdict = s->default_verdict ? s->default_verdict : session_should_send;
  int disposition = verdict(s, item, status);
  if (s->compare) disposition = s->compare(s, item, status, disposition);
  item->disposition = (unsigned char)disposition;
  if (disposition != FILE_TRANSFER) return 0;
  item->overlay_state = FILE_OVERLAY_NORMAL;
  if (exists && file_item_is_dir(item) && !XVQ_S_ISDIR(target->mode)) {
    item->overlay_state = FILE_OVERLAY_DIR_OVER_FILE;
    sinks_trace(s->sinks, "\tYes, but the directory will overlay a non-directory file\n");
  } else if (exists && file_item_is_regular(item) && XVQ_S_ISDIR(target->mode)) {
    item->overlay_state = FILE_OVERLAY_FILE_OVER_DIR;
    sinks_trace(s->sinks, "\tYes, but the file will overlay a directory\n");
  }
  return 0;
}

static void decide_null_destination(session* s, file_item* item) {
  sinks_trace(s->sinks, "\tNull transfer specified\n");
  item->disposition = FILE_SKIP;
  if (!file_item_is_regular(item)) return;
  sinks_trace(s->sinks, "\tYes, null transfer specified\n");
  item->flags |= FILE_ITEM_DUMMY;
  item->flags &= (unsigned char)~FILE_ITEM_EXISTS;
  item->text_mode = 0;
  item->disposition = FILE_TRANSFER;
}

// ---- Resume checks ----

// The work file named by the item's checkpoint, when the checkpoint matches
// the new descriptor and names the work file this session derives: its size
// becomes the resume offset. 1 when valid.
static int read_checkpoint(session* s, file_item* item, const char* work) {
  const char* path = item->descriptor->path;
  char side[SESSION_PATH_MAX + 1];
  side_file_path(path, FILE_CHECKPOINT_MARKER, side);
  session_place place;
  if (session_place_open(s, side, 0, &place) != 0) return 0;
  char recorded[SESSION_PATH_MAX + 1];
  const char* work_name = strrchr(work, '/');
  work_name = work_name ? work_name + 1 : work;
  xvq_stat status;
  int valid = checkpoint_file_matches(place.folder, place.name, item->descriptor, recorded,
                                      sizeof recorded) &&
              strcmp(recorded, work) == 0 && fs_lstat_at(place.folder, work_name, &status) == 0 &&
              (status.mode & XVQ_S_IFMT) == 0x8000;
  session_place_close(&place);
  if (!valid) return 0;
  item->checkpoint_offset = status.size;
  item->flags |= FILE_ITEM_VALID_CHECKPOINT;
  sinks_trace(s->sinks, "The checkpoint info is valid for file '%s', offset=%.0f\n", path,
              item->checkpoint_offset);
  return 1;
}

// The SHA-1 digest of the bytes from start to end of a file as the session's
// file I/O reads it: when that I/O encrypts, the bytes the peer stores, which
// is what the peer's end block covers. The digest's size, or -1 with errno.
// A received work file is opened at its place beneath the destination
// (`place` given), a source by its path.
static int io_range_digest(session* s, const char* path, const session_place* place, int flags,
                           double start, double end, unsigned char digest[EVP_MAX_MD_SIZE]) {
  unsigned int size = 0;
  int ok = 0;
  errno = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const EVP_MD* sha1 = EVP_sha1();
  int fd = -1;
  if (md && sha1 && EVP_DigestInit_ex(md, sha1, NULL) == 1)
    fd = place ? s->io.xvq_open_at(s->io.context, place->folder, place->name, flags)
               : s->io.xvq_open_function(s->io.context, path, flags);
  if (fd >= 0) {
    ok = s->io.xvq_set_file_pointer(s->io.context, fd, start, NULL) == start &&
         s->io.xvq_set_file_pointer(s->io.context, fd, end, md) == end &&
         EVP_DigestFinal_ex(md, digest, &size) == 1;
    int error = errno;
    if (s->io.xvq_close(s->io.context, fd) != 0) ok = 0;
    errno = error;
  }
  EVP_MD_CTX_free(md);
  if (ok) return (int)size;
  if (errno == 0) errno = EIO;
  return -1;
}

// Digests the block before the resume offset and attaches the end block: 1, or 0.
static int attach_end_block(session* s, file_item* item, const char* work) {
  double offset = item->checkpoint_offset;
  double start = offset > (double)END_BLOCK_MAX ? offset - (double)END_BLOCK_MAX : 0;
  int length = (int)(offset - start);
  sinks_trace(s->sinks, "Performing end block test on work file '%s' using offset=%.0f and length=%d\n",
              work, start, length);
  unsigned char digest[EVP_MAX_MD_SIZE];
  session_place place;
  int size = -1;
  if (session_place_open(s, work, 0, &place) == 0)
    size = io_range_digest(s, work, &place, O_RDONLY | O_NOFOLLOW | FS_O_CLOEXEC, start, offset,
                           digest);
  int error = errno;
  session_place_close(&place);
  errno = error;
  if (size < 0) {
    SINKS_MESSAGE(s->sinks, DECISION_MSG_DIGEST_FAILED, 0, "file='%s' err='%s'", work, errno_text());
    return 0;
  }
  if (size > END_BLOCK_DIGEST_MAX) {
    SINKS_MESSAGE(s->sinks, DECISION_MSG_DIGEST_TOO_LONG, 0, "file='%s' mdlen='%d' mxlen='%d'",
                  work, size, END_BLOCK_DIGEST_MAX);
    return 0;
  }
  file_end_block* block = (file_end_block*)calloc(1, sizeof *block);
  if (!block) {
    SINKS_MESSAGE(s->sinks, DECISION_MSG_END_BLOCK_MEMORY, 0, "file='%s'", work);
    return 0;
  }
  block->start = (uint64_t)start;
  block->length = (uint32_t)length;
  block->digest_id = END_BLOCK_SHA1;
  memcpy(block->digest, digest, (size_t)size);
  free(item->end_block);
  item->end_block = block;
  return 1;
}

static void check_resume(session* s, file_item* item) {
  file_descriptor* d = item->descriptor;
  char work[SESSION_PATH_MAX + 1];
  side_file_path(d->path, FILE_WORK_MARKER, work);
  item->text_mode = 0;
  item->checkpoint_offset = 0;
  if (!d->checkpoint_allowed || d->size <= (double)CHECKPOINT_MIN_SIZE) {
    session_received_unlink(s, work);
    d->checkpoint_allowed = 0;
    return;
  }
  if (read_checkpoint(s, item, work) && item->checkpoint_offset > 0 &&
      !attach_end_block(s, item, work)) {
    item->checkpoint_offset = 0;
    sinks_trace(s->sinks, "Reset of checkpoint offset for work file '%s' due to failed end block test",
                work);
  }
  if (!(item->flags & FILE_ITEM_VALID_CHECKPOINT)) {
    side_file_remove(s, d->path, FILE_CHECKPOINT_MARKER);
    session_received_unlink(s, work);
  }
}

// ---- Preparing the target ----

// A received folder takes the source's mode (the umask applies), its owner
// keeping what is needed to write into it.
// What stood there before (a file a folder replaces) goes first when `replace`.
static int make_dir(session* s, const file_item* item, const char* path, int replace) {
  session_place place;
  int made = session_place_open(s, path, 0, &place) == 0 &&
             (!replace || unlinkat(place.folder, place.name, 0) == 0 || errno == ENOENT) &&
             mkdirat(place.folder, place.name,
                     (mode_t)fs_received_mode(item->descriptor->mode, 1, 0)) == 0;
  int error = errno;
  session_place_close(&place);
  if (made) return 1;
  if (!session_place_refused(s, path, &place, error)) {
    errno = error;
    SINKS_MESSAGE(s->sinks, SESSION_MSG_MKDIR_FAILED, 0, "name='%s' err='%s'", path, errno_text());
  }
  errno = error;
  return 0;
}

static void prepare_directory(session* s, file_item* item) {
  const char* path = item->descriptor->path;
  if (item->flags & FILE_ITEM_EXISTS) {
    if (item->overlay_state != FILE_OVERLAY_DIR_OVER_FILE) {
      item->overlay_state = FILE_OVERLAY_NORMAL;
      return;
    }
    item->overlay_state =
        make_dir(s, item, path, 1) ? FILE_OVERLAY_DIR_CREATED : FILE_OVERLAY_DIR_FAILED;
    if (item->overlay_state == FILE_OVERLAY_DIR_FAILED && errno == ELOOP)
      item->disposition = FILE_REFUSED;
    return;
  }
  if (!session_make_parent_dirs(s, path) || !make_dir(s, item, path, 0)) {
    // Through a link it is refused; otherwise it fails as it comes.
    if (errno == ELOOP) item->disposition = FILE_REFUSED;
    item->overlay_state = FILE_OVERLAY_DIR_FAILED;
    return;
  }
  item->overlay_state = FILE_OVERLAY_DIR_CREATED;
}

// ---- The callbacks ----

static int dispose(session* s, file_item* item) {
  session_dispose_file(s, item, FILE_QUEUE_NEW);
  return go_on(s);
}

int manifest_descriptor_callback(void* context, file_item* item) {
  session* s = (session*)context;
  file_descriptor* d = item->descriptor;
  if (item->disposition == FILE_SYNC_INFO) {
    sinks_trace(s->sinks, "Ignoring syncronization info for file '%s': Synchronization is unsupported\n",
                d->path);
    file_item_free(item);
    return go_on(s);
  }
  char name[PATH_NORMALIZE_MAX];
  path_normalize(d->path ? d->path : "", name, 1);
  sinks_trace(s->sinks, "unstripped file name '%s'", name);
  // A folder may be named "<folder>/.": cut before the name is mapped, so
  // that no mapping takes that "." for a name.
  size_t length = strlen(name);
  if (file_item_is_dir(item) && length > 2 && strcmp(name + length - 2, "/.") == 0)
    name[length - 2] = '\0';
  int stripped = strip_base_dir(s, name);
  if (path_is_absolute(name)) memmove(name, name + 1, strlen(name));
  if (refuse_name(s, item, name, stripped) || !map_target(s, item, name)) return dispose(s, item);

  if ((item->disposition == FILE_TRANSFER || item->disposition == FILE_SKIP_COUNTED) &&
      !count_to_transfer(s, item)) {
    file_item_free(item);
    return 0;
  }
  if (item->disposition == FILE_SKIP || item->disposition == FILE_ERROR ||
      item->disposition == FILE_SKIP_COUNTED || refuse_hidden(s, item))
    return dispose(s, item);

  xvq_stat target;
  if (s->null_destination)
    decide_null_destination(s, item);
  else if (decide_by_target(s, item, &target) != 0)
    return dispose(s, item);

  if (item->disposition == FILE_SKIP) {
    side_file_remove(s, d->path, FILE_CHECKPOINT_MARKER);
  } else if (item->disposition == FILE_TRANSFER && file_item_is_regular(item) &&
             !s->null_destination) {
    check_resume(s, item);
  }
  if (item->disposition != FILE_TRANSFER) return dispose(s, item);
  if (!s->null_destination) {
    if (file_item_is_dir(item))
      prepare_directory(s, item);
    else if (!session_make_parent_dirs(s, d->path) && errno == ELOOP)
      item->disposition = FILE_REFUSED;
  }
  return dispose(s, item);
}

// ---- Responses of an upload ----

// The end block test: 1 when the local file holds the same block.
static int end_block_matches(session* s, file_item* item, const file_end_block* block) {
  const char* path = item->descriptor->path;
  if (block->digest_id != END_BLOCK_SHA1) {
    SINKS_MESSAGE(s->sinks, DECISION_MSG_DIGEST_ID, 0, "host='%s' mdid='%d'", server_name(s),
                  (int)block->digest_id);
    return 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  double start = (double)block->start;
  int size = io_range_digest(s, path, NULL, FS_O_CLOEXEC, start, start + block->length, digest);
  if (size < 0) {
    SINKS_MESSAGE(s->sinks, DECISION_MSG_DIGEST_FAILED, 0, "file='%s' err='%s'", path, errno_text());
    return 0;
  }
  if (size > END_BLOCK_DIGEST_MAX) {
    SINKS_MESSAGE(s->sinks, DECISION_MSG_DIGEST_TOO_LONG, 0, "file='%s' mdlen='%d' mxlen='%d'",
                  path, size, END_BLOCK_DIGEST_MAX);
    return 0;
  }
  if (memcmp(digest, block->digest, (size_t)size) != 0) {
    SINKS_MESSAGE(s->sinks, DECISION_MSG_DIGEST_DIFFERS, 0, "file='%s'", path);
    return 0;
  }
  return 1;
}

int manifest_response_callback(void* context, const manifest_response* response, int has_end_block,
                               int) {
  session* s = (session*)context;
  int code = response->code;
  if (response->version != 1 && response->version != 2) {
    SINKS_MESSAGE(s->sinks, DECISION_MSG_BAD_VERSION, 0, "ver='%d' server='%s'",
                  (int)response->version, server_name(s));
    session_fail(s, SESSION_EXIT_COMMUNICATION);
    return 0;
  }
  file_item* item = session_take_verify_item(s, response->sequence);
  if (!item) {
    SINKS_MESSAGE(s->sinks, DECISION_MSG_NOT_WAITING, 0, "host='%s' resp='%s: %d'", server_name(s),
                  manifest_response_code_name(code), (int)response->sequence);
    session_fail(s, SESSION_EXIT_COMMUNICATION);
    return 0;
  }
  int tested_ok = response->version != 2 || !has_end_block ||
                  end_block_matches(s, item, &response->end_block);
  const char* code_name = manifest_response_code_name(code);
  switch (code) {
    case MANIFEST_SENDFILE:
      item->disposition = FILE_TRANSFER;
      if (!tested_ok) {
        item->flags |= FILE_ITEM_CHECKPOINT_RESET;
        item->checkpoint_offset = 0;
        sinks_trace(s->sinks, "Reset of checkpoint offset for source file '%s' due to failed end block test",
                    item->descriptor->path);
      } else if ((double)response->checkpoint_offset > item->descriptor->size) {
        // Beyond the file: no resume of it could start there.
        SINKS_MESSAGE(s->sinks, MANIFEST_MSG_BAD_OFFSET, 0, "seq='%d' offset='%lld'",
                      (int)item->sequence, (long long)response->checkpoint_offset);
        session_lists_lock(s);
        item_list_append(&s->verify, item);  // counted with what is left at the end
        session_lists_unlock(s);
        session_fail(s, SESSION_EXIT_MANIFEST);
        return 0;
      } else {
        item->checkpoint_offset = (double)response->checkpoint_offset;
      }
      sinks_trace(s->sinks, "Processed response for file %d: %s chkpt_off=%.0f\n",
                  (int)item->sequence, code_name, item->checkpoint_offset);
      session_requeue_send(s, item, FILE_QUEUE_NEW);
      return go_on(s);
    case MANIFEST_SKIPFILE:
    case MANIFEST_SKIPFILE_ERROR:
    case MANIFEST_DONEFILE:
      item->disposition = code == MANIFEST_SKIPFILE         ? FILE_SKIPPED
                          : code == MANIFEST_SKIPFILE_ERROR ? FILE_SKIPPED_ERROR
                                                            : FILE_DONE;
      item->flags |= FILE_ITEM_COMPLETED;
      sinks_trace(s->sinks, "Processed response for file %d: %s\n", (int)item->sequence, code_name);
      session_complete_file(s, item);
      return go_on(s);
    default:
      sinks_trace(s->sinks, "Processed invalid response for file %d: unknown disposition code %d\n",
                  (int)item->sequence, code);
      SINKS_MESSAGE(s->sinks, DECISION_MSG_BAD_CODE, 0, "server='%s' code='%d' seq='%d'",
                    server_name(s), code, (int)item->sequence);
      session_lists_lock(s);
      item_list_append(&s->verify, item);  // counted with what is left at the end
      session_lists_unlock(s);
      session_fail(s, SESSION_EXIT_COMMUNICATION);
      return 0;
  }
}
