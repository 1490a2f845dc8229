#include "engine/session/manifest_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/parse.h"
#include "engine/runtime/path.h"
#include "engine/runtime/thread.h"
#include "engine/session/completion_check.h"
#include "engine/session/file_list.h"
#include "engine/session/send_stream.h"
#include "engine/session/session_record.h"
#include "engine/session/stream.h"
#include "engine/wire/manifest_element.h"

#define FILES_PROPERTY PROP_ENGINE_PREFIX "files"
#define FOLLOW_SYMLINKS_PROPERTY PROP_ENGINE_PREFIX "follow_symlinks"

// A file-list entry "/dev/null/<size>" is a dummy file of that size.
static const char kNullPrefix[] = "/dev/null/";
enum { DUMMY_MODE = 0x8124 };  // regular file, read-only for all
enum { PAUSE_STEP_MS = 100 };

// ---- Items ----

// The item is on the verify list before its descriptor can go out: the
// agent's answer may come before the encoder returns.
static int describe(session_stream* stream, file_item* item) {
  session* s = stream->session;
  session_dispose_file(s, item, FILE_QUEUE_NEW);
  int rc = manifest_encode_descriptor(stream->manifest, item, stream_element_provider, stream);
  if (rc == 0) {
    stream->described++;
    return 1;
  }
  // Still listed: nothing answered it, so it is given up here.
  if (session_take_verify_item(s, item->sequence) == item) {
    item->disposition = FILE_FAILED;
    item->flags |= FILE_ITEM_COMPLETED;
    restart_list_add(s, item);
  }
  if (!session_terminating(s)) session_fail(s, stream_manifest_exit_code(rc));
  return 0;
}

int manifest_add_item(session_stream* stream, const char* path, const char* target,
                      uint32_t sequence, const xvq_stat* status, unsigned char flags) {
  session* s = stream->session;
  file_item* item = file_item_new(path, sequence, status);
  if (item && target && !(item->descriptor->target_name = strdup(target))) {
    file_item_free(item);
    item = NULL;
  }
  if (!item) {
    SINKS_MESSAGE(s->sinks, MANIFEST_MSG_NO_MEMORY, 0, "");
    session_fail(s, SESSION_EXIT_MEMORY);
    return 0;
  }
  item->flags = (unsigned char)(FILE_ITEM_EXISTS | flags);
  if (file_item_is_regular(item)) item->descriptor->checkpoint_allowed = 1;
  return describe(stream, item);
}

static void add_to_be_sent(session* s, double size) {
  session_stats_lock(s);
  s->stats.bytes_to_transfer += size > 0 ? (int64_t)size : 0;
  session_stats_unlock(s);
}

// Pauses after a generated entry as the environment asks, ending early
// when the session ends.
static void generate_pause(session* s) {
  const char* text = getenv(MANIFEST_GENERATE_WAIT_ENV);
  if (!text) return;
  uint32_t seconds;
  if (parse_uint32(text, &seconds) != 0) seconds = 1;
  if (seconds == 0) return;
  sinks_trace(s->sinks, "Pausing for a %d second period before generating another filename...",
              (int)seconds);
  for (long long left = (long long)seconds * 1000; left > 0 && !session_terminating(s);
       left -= PAUSE_STEP_MS)
    thread_sleep_ms(left < (long long)PAUSE_STEP_MS ? left : (long long)PAUSE_STEP_MS);
}

static int follows_symlinks(session* s) {
  const char* value = prop_get(s->parameters ? s->parameters : s->properties, FOLLOW_SYMLINKS_PROPERTY);
  return value && strcasecmp(value, "yes") == 0;
}

// A symbolic link is described only when links are followed (the status then
// is its target's); otherwise it is reported as not transferable.
static int refused_link(session* s, const char* path) {
  xvq_stat link;
  if (follows_symlinks(s) || fs_lstat_info(path, &link) != 0 ||
      file_mode_type(link.mode) != FILE_MODE_LINK)
    return 0;
  SINKS_MESSAGE(s->sinks, STREAM_MSG_NOT_TRANSFERABLE, 1, "name='%s'", path);
  return 1;
}

// ---- Generating from the file list ----

typedef struct walk_state {
  session_stream* stream;
  const char* root;         // the listed directory
  const char* root_target;  // its target name, "" for none
  uint32_t* sequence;
} walk_state;

// Target name of a path found below the root in path mode.
static void walked_path_target(session* s, const walk_state* w, const char* path, char* out) {
  const char* below = path + strlen(w->root);
  while (*below == '/') ++below;
  const char* prefix = s->strip_target_prefix;
  size_t length = strlen(prefix);
  const char* root_target = w->root_target;
  if (!prefix[0] || strlen(path) < length || strncasecmp(path, prefix, length) != 0) {
    if (prefix[0])
      sinks_trace(s->sinks, "Strip target prefix %s is not part of path for file %s\n", prefix,
                  path);
    snprintf(out, SESSION_PATH_MAX + 1, "%s%s%s", root_target, root_target[0] ? "/" : "", below);
  } else if (strncmp(prefix, path, length > 0 ? length - 1 : 0) <= 0) {
    if (root_target[0]) {
      snprintf(out, SESSION_PATH_MAX + 1, "%s/%s", root_target, below);
    } else {
      const char* rest = path + length;
      while (*rest == '/') ++rest;
      snprintf(out, SESSION_PATH_MAX + 1, "%s", rest);
    }
  } else {
    snprintf(out, SESSION_PATH_MAX + 1, "%s", root_target);
  }
}

// An entry of a listed folder that is not sent is one of the files asked
// for, counted as missing so that the result does not read as complete.
static void count_not_sent(session* s) {
  session_stats_lock(s);
  s->stats.files_to_transfer++;
  s->stats.files_missing++;
  session_stats_unlock(s);
}

// What could not be read counts as one failed file: the rest is sent, and
// the transfer ends as a partial one.
static void count_unreadable(session* s) {
  session_stats_lock(s);
  s->stats.files_to_transfer++;
  s->stats.files_failed++;
  s->stats.files_unreadable++;
  session_stats_unlock(s);
}

// Remembered on the restart list: a later attempt describes only what the
// list holds, and must count this name again.
static void keep_unsent(session* s, const char* path, const xvq_stat* status, int disposition) {
  xvq_stat unknown = {};
  file_item* item = file_item_new(path, 0, status ? status : &unknown);
  if (!item) return;
  item->disposition = (unsigned char)disposition;
  item->flags |= FILE_ITEM_COMPLETED;
  restart_list_add(s, item);
}

static void not_sent(session* s, const char* path, const xvq_stat* status) {
  count_not_sent(s);
  keep_unsent(s, path, status, FILE_NOT_SENT);
}

// An entry that cannot be read (status NULL when not even that could be
// read) is named by its own path with the cause; the walk goes on.
static void unreadable(session* s, const char* path, const xvq_stat* status, int error) {
  SINKS_MESSAGE(s->sinks, STREAM_MSG_OPEN_FAILED, 0, "name='%s' err='%s'", path,
                strerror(error != 0 ? error : EIO));
  count_unreadable(s);
  keep_unsent(s, path, status, FILE_UNREADABLE);
}

// A file is opened through the session's file I/O before it is described:
// one that cannot be read is named and counted here, and the server never
// hears of it (it would make room for it and wait). 1 when it can be read;
// an error that may pass (no descriptor free) and a file gone since (counted
// missing when its turn comes) are left to the send stream.
static int source_readable(session* s, const char* path, const xvq_stat* status) {
  errno = 0;
  // Without blocking: a FIFO put in the file's place since its status was
  // read would hold the walk until a writer came.
  int fd = s->io.xvq_open_function(s->io.context, path, O_NONBLOCK | FS_O_CLOEXEC);
  if (fd >= 0) {
    s->io.xvq_close(s->io.context, fd);
    return 1;
  }
  int error = errno != 0 ? errno : EIO;
  if (error == ENOENT || !session_read_error_lasts(error)) return 1;
  unreadable(s, path, status, error);
  return 0;
}

static int walk_unreadable(void* context, const char* path, const xvq_stat* status, int error) {
  walk_state* w = (walk_state*)context;
  session* s = w->stream->session;
  if (session_terminating(s)) return 0;
  unreadable(s, path, status, error);
  return !session_terminating(s);
}

static int walk_entry(void* context, const char* path, const xvq_stat* status) {
  walk_state* w = (walk_state*)context;
  session* s = w->stream->session;
  if (session_terminating(s)) return 0;
  // Only files and directories are described: a FIFO or device would stall
  // the send stream, a link is sent only as follow_symlinks allows.
  int kind = file_mode_type(status->mode);
  if (refused_link(s, path)) {
    not_sent(s, path, status);
    return 1;
  }
  if (kind != FILE_MODE_REGULAR && kind != FILE_MODE_DIR) {
    SINKS_MESSAGE(s->sinks, STREAM_MSG_NOT_TRANSFERABLE, 1, "name='%s'", path);
    not_sent(s, path, status);
    return 1;
  }
  char buffer[SESSION_PATH_MAX + 1] = "";
  const char* target = NULL;
  if (s->dir_handling == SESSION_DIR_FULL || s->dir_handling == SESSION_DIR_FLAT) {
    target_naming naming = session_target_naming(s);
    target = session_target_name(&naming, path, buffer);
  } else if (s->dir_handling == SESSION_DIR_PATH) {
    walked_path_target(s, w, path, buffer);
    target = buffer;
  }
  if (kind == FILE_MODE_REGULAR && !source_readable(s, path, status))
    return !session_terminating(s);
  manifest_add_item(w->stream, path, target, (*w->sequence)++, status, 0);
  add_to_be_sent(s, status->size);
  generate_pause(s);
  return !session_terminating(s);
}

static int walk_filter(void* context, const char* path, const xvq_stat* status) {
  walk_state* w = (walk_state*)context;
  session* s = w->stream->session;
  if (session_terminating(s)) return 0;
  if (s->filter(s, path, status)) return walk_entry(context, path, status);
  return !session_terminating(s);
}

// Target name of a listed entry: by the naming rules, else target_file_name
// or the entry itself with the subfolder in front; normalised.
static void listed_entry_target(session* s, const char* entry, char* out) {
  target_naming naming = session_target_naming(s);
  char target[SESSION_PATH_MAX + 1] = "";
  if (!session_target_name(&naming, entry, target)) {
    char fixed[SESSION_PATH_MAX + 1];
    if (session_target_file_name(s->properties, fixed) == 0)
      snprintf(target, sizeof target, "%s", fixed);
    else
      snprintf(target, sizeof target, "%s", entry);
    char subfolder[SESSION_PATH_MAX + 1];
    char joined[SESSION_PATH_MAX + 1];
    if (session_subfolder(s->properties, subfolder) == 0) {
      int length = snprintf(joined, sizeof joined, "%s/%s", subfolder, target);
      if (length >= 0 && length <= SESSION_PATH_MAX) memcpy(target, joined, sizeof target);
    }
  }
  char normalised[PATH_NORMALIZE_MAX];
  path_normalize(target, normalised, 1);
  snprintf(out, SESSION_PATH_MAX + 1, "%s", normalised);
}

static void add_dummy(session_stream* stream, const char* entry, const char* target,
                      uint32_t sequence) {
  session* s = stream->session;
  int64_t size;
  if (parse_int64(strrchr(entry, '/') + 1, &size) != 0 || size < 0) {
    SINKS_MESSAGE(s->sinks, MANIFEST_STREAM_MSG_BAD_DUMMY_SIZE, 0, "file='%s'", entry);
    return;
  }
  add_to_be_sent(s, (double)size);
  xvq_stat status = {};
  status.mode = DUMMY_MODE;
  status.size = (double)size;
  time_t now = time(NULL);
  status.access_time = status.modification_time = now;
  manifest_add_item(stream, entry, target, sequence, &status, FILE_ITEM_DUMMY);
}

static void add_listed(session_stream* stream, const char* entry, uint32_t* sequence) {
  session* s = stream->session;
  char target[SESSION_PATH_MAX + 1];
  listed_entry_target(s, entry, target);
  if (strncmp(entry, kNullPrefix, sizeof kNullPrefix - 1) == 0) {
    add_dummy(stream, entry, target, (*sequence)++);
    return;
  }
  xvq_stat status;
  if (s->io.xvq_fstat(s->io.context, entry, &status) != 0) {
    SINKS_MESSAGE(s->sinks, MANIFEST_STREAM_MSG_MISSING_FILE, 0, "filename='%s'", entry);
    session_fail(s, SESSION_EXIT_MISSING_FILE);
    return;
  }
  int kind = file_mode_type(status.mode);
  if (refused_link(s, entry)) {
    session_fail(s, SESSION_EXIT_MISSING_FILE);
    return;
  }
  if (kind != FILE_MODE_DIR && kind != FILE_MODE_REGULAR) {
    SINKS_MESSAGE(s->sinks, STREAM_MSG_NOT_TRANSFERABLE, 1, "name='%s'", entry);
    session_fail(s, SESSION_EXIT_MISSING_FILE);
    return;
  }
  if (kind == FILE_MODE_DIR) {
    if (strcmp(s->strip_target_prefix, entry) != 0)
      manifest_add_item(stream, entry, target, (*sequence)++, &status, 0);
    generate_pause(s);
    walk_state w = {stream, entry, target, sequence};
    // A link to a folder is walked into only when links are followed.
    int walk = DIR_WALK_RECURSIVE | (follows_symlinks(s) ? 0 : DIR_WALK_LINKS_UNFOLLOWED);
    errno = 0;
    if (!dir_walk(entry, "*", walk, s->filter ? walk_filter : walk_entry, walk_unreadable, &w,
                  s->sinks->trace, s->sinks->trace_context) &&
        !session_terminating(s))
      unreadable(s, entry, &status, errno);
    return;
  }
  if ((!s->filter || s->filter(s, entry, &status)) && source_readable(s, entry, &status)) {
    add_to_be_sent(s, status.size);
    manifest_add_item(stream, entry, target, *sequence, &status, 0);
  }
  (*sequence)++;
  generate_pause(s);
}

// 1 when every entry was walked; 0 when the session ended first, and the
// items made so far are not all the transfer asked for.
static int generate_from_file_list(session_stream* stream) {
  session* s = stream->session;
  const char* files = prop_get(s->parameters ? s->parameters : s->properties, FILES_PROPERTY);
  uint32_t sequence = 0;
  char entry[SESSION_PATH_MAX + 1];
  for (const char* at = files; at && !session_terminating(s);) {
    size_t capacity = sizeof entry;
    at = list_next_entry(at, entry, &capacity);
    if (!at) break;
    char normalised[PATH_NORMALIZE_MAX];
    path_normalize(entry, normalised, 1);
    add_listed(stream, normalised, &sequence);
  }
  return !session_terminating(s);
}

// ---- Rebuilding from saved items ----

static void count_completed(session* s, file_item* item) {
  const file_descriptor* d = item->descriptor;
  sinks_trace(s->sinks,
              "Doing the file completion processing for previously processed file '%s', attempt "
              "%d\n",
              d->path, (int)item->previous_attempts);
  uint64_t size = d->size > 0 ? (uint64_t)d->size : 0;
  session_stats_lock(s);
  s->stats.files_to_transfer++;
  s->stats.bytes_to_transfer += (int64_t)size;
  item->flags |= FILE_ITEM_COMPLETED;
  if (item->disposition == FILE_DELETED) {
    s->stats.files_deleted++;
    s->stats.bytes_deleted += (int64_t)size;
  } else {
    if (item->disposition == FILE_DONE || item->previous_attempts > 0) {
      sinks_trace(s->sinks, "Adding transferred file '%s', size %llu\n", d->path,
                  (unsigned long long)size);
      s->stats.files_transferred++;
    } else {
      sinks_trace(s->sinks, "Adding skipped file '%s', size %llu\n", d->path,
                  (unsigned long long)size);
      s->stats.files_skipped++;
    }
    s->stats.file_bytes_skipped += (int64_t)size;
  }
  session_stats_unlock(s);
}

static int is_completed(int disposition) {
  return disposition == FILE_DONE || disposition == FILE_SKIPPED ||
         disposition == FILE_DELETED || disposition == FILE_SKIPPED_16;
}

// A file sent again is described as it is now: it may have changed since
// the attempt that failed, perhaps because it changed while it was sent.
static void refresh_status(session* s, file_item* item) {
  file_descriptor* d = item->descriptor;
  xvq_stat now;
  if ((item->flags & FILE_ITEM_DUMMY) || s->io.xvq_fstat(s->io.context, d->path, &now) != 0 ||
      file_mode_type(now.mode) != FILE_MODE_REGULAR)
    return;
  if (now.size == d->size && now.modification_time == d->modification_time) return;
  sinks_trace(s->sinks, "File '%s' changed since the last attempt: described anew\n", d->path);
  d->size = now.size;
  d->modification_time = now.modification_time;
  d->access_time = now.access_time;
  item->checkpoint_offset = 0;
}

// One saved item: counted again when it was finished, else described anew.
static void rebuild_item(session_stream* stream, file_item* item) {
  session* s = stream->session;
  const file_descriptor* d = item->descriptor;
  if (item->disposition == FILE_NOT_SENT) {
    sinks_trace(s->sinks, "Counting '%s', not sent in an earlier attempt, as missing\n", d->path);
    count_not_sent(s);
    restart_list_add(s, item);
    return;
  }
  if (item->disposition == FILE_UNREADABLE) {
    sinks_trace(s->sinks, "Counting '%s', unreadable in an earlier attempt, as failed\n", d->path);
    count_unreadable(s);
    restart_list_add(s, item);
    return;
  }
  if (is_completed(item->disposition)) {
    if (file_item_is_dir(item)) {
      file_item_free(item);
      return;
    }
    count_completed(s, item);
    restart_list_add(s, item);
    return;
  }
  item->bytes_done = item->bytes_skipped = 0;
  item->retries_used = 0;
  if (item->disposition != FILE_UNDECIDED) item->previous_attempts++;
  if (file_item_is_dir(item)) {
    sinks_trace(s->sinks, "Adding directory '%s' from saved manifest item\n", d->path);
  } else if (file_item_is_regular(item)) {
    if (!(item->flags & FILE_ITEM_DUMMY) && !source_readable(s, d->path, NULL)) {
      file_item_free(item);
      return;
    }
    refresh_status(s, item);
    add_to_be_sent(s, d->size);
    sinks_trace(s->sinks, "Adding file '%s' from saved manifest item\n", d->path);
  } else {
    SINKS_MESSAGE(s->sinks, STREAM_MSG_NOT_TRANSFERABLE, 1, "name='%s'", d->path);
    session_fail(s, SESSION_EXIT_MISSING_FILE);
    file_item_free(item);
    return;
  }
  item->disposition = FILE_UNDECIDED;
  item->text_mode = 0;
  item->flags = FILE_ITEM_EXISTS;
  describe(stream, item);
}

// The saved list is detached under the lists lock and described with the
// lock released: encoding waits for output buffers under the data lock,
// which the receive side takes before the lists lock.
static void rebuild_from_saved(session_stream* stream) {
  session* s = stream->session;
  session_lists_lock(s);
  file_item* saved = s->restart_head;
  s->restart_head = s->restart_tail = NULL;
  sequence_index_free(&s->restart_index);
  s->restart_unindexed = 0;
  session_lists_unlock(s);
  while (saved && !session_terminating(s)) {
    file_item* item = saved;
    saved = saved->next;
    item->next = NULL;
    rebuild_item(stream, item);
  }
  session_lists_lock(s);
  if (saved) {
    // Kept for the next attempt as they were: the restart list must hold
    // every item, or that attempt would send only the ones handled here.
    sinks_trace(s->sinks, "Manifest has remaining items to be processed!!!!!\n");
    while (file_item* item = saved) {
      saved = saved->next;
      item->next = NULL;
      restart_list_add(s, item);
    }
  }
  session_check_completion(s);
  session_lists_unlock(s);
}

// ---- The thread ----

// Ends the manifest. The target may have answered every item already (the
// descriptors go out as they fill an element, its answers as they fill one):
// the terminator still goes out, and the last of the manifest's end and the
// answers finds the transfer complete. Only a manifest that describes nothing
// ends the transfer here.
static void finish_manifest(session_stream* stream) {
  session* s = stream->session;
  sinks_trace(s->sinks, "Ending the manifest of stream %d after %d described items\n", stream->id,
              stream->described);
  if (stream->described == 0) {
    // Nothing to send: names counted missing or unreadable still keep it
    // from a success.
    session_stats_lock(s);
    int failed = s->stats.files_failed > 0;
    int missing = s->stats.files_missing > 0;
    session_stats_unlock(s);
    session_fail(s, failed    ? SESSION_EXIT_TRANSFER_ERRORS
                    : missing ? SESSION_EXIT_MISSING_FILE
                              : SESSION_EXIT_SUCCESS);
    return;
  }
  int rc = manifest_encode_descriptor(stream->manifest, NULL, stream_element_provider, stream);
  if (rc != 0) {
    session_fail(s, stream_manifest_exit_code(rc));
    return;
  }
  stream_send_text_element(stream, ELEMENT_MANIFEST_TERMINATOR, "%s", "");
  sinks_trace(s->sinks, "The manifest stream %d sent its terminator\n", stream->id);
}

int manifest_stream_work_thread(void* context) {
  session_stream* stream = (session_stream*)context;
  session* s = stream->session;
  sinks_trace(s->sinks, "The manifest stream %d work thread starts\n", stream->id);
  session_set_manifest_complete(s, 0);
  session_data_lock(s);
  stream->running = 1;
  stream->described = 0;
  stream_set_state(stream, STREAM_RECEIVING_RESPONSES, "");
  stream->manifest = manifest_context_create(s->sinks, 0, s->manifest_flush_limit,
                                             MANIFEST_FORCE_ELEMENTS | MANIFEST_CHECK_FLUSHES);
  session_data_unlock(s);
  int complete = 1;
  if (!stream->manifest) {
    session_fail(s, SESSION_EXIT_MEMORY);
  } else {
    session_stats_lock(s);
    time_now_us(&s->stats.start_time);
    session_stats_unlock(s);
    stream_send_text_element(stream, ELEMENT_ACTIVATE_MANIFEST, "%s", "");
    session_lists_lock(s);
    int saved = s->restart_head != NULL;
    session_lists_unlock(s);
    if (saved)
      rebuild_from_saved(stream);
    else
      complete = generate_from_file_list(stream);
    if (!session_terminating(s)) finish_manifest(stream);
  }
  if (!complete)
    sinks_trace(s->sinks,
                "The walk of the file list was cut short: the next attempt walks it again\n");
  // Complete: every item of the transfer is described, or kept on the restart
  // list. A walk of the file list cut short by the session's end is not: its
  // items are only part of what was asked for, so none of them becomes the
  // restart list, and the next attempt walks the file list again.
  session_set_manifest_complete(s, complete);
  session_data_lock(s);
  stream->running = 0;
  session_data_unlock(s);
  sinks_trace(s->sinks, "The manifest stream %d work thread terminates\n", stream->id);
  return 0;
}

int manifest_stream_start(session* s) {
  session_stream* stream = &s->streams[0];
  session_data_lock(s);
  int ok = stream->thread >= 0;
  if (!ok) {
    stream->session = s;
    s->active_manifest_stream = 0;
    stream->thread = thread_create(manifest_stream_work_thread, stream);
    ok = stream->thread >= 0;
  }
  session_data_unlock(s);
  return ok;
}
