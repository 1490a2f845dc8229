#include "engine/session/send_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/thread.h"
#include "engine/session/channel.h"
#include "engine/session/file_list.h"
#include "engine/session/received_writer.h"
#include "engine/session/session_record.h"
#include "engine/wire/manifest_element.h"

enum { TERMINATION_CHECK_MS = 1000 };  // waits re-check the session's end this often

// ---- The send thread ----

// What the state machine asks for after a step.
enum { STEP_CONTINUE, STEP_WAIT };

static const char* server_name(session* s) {
  return s->current_server_name ? s->current_server_name : "";
}

static void count_sent(session_stream* stream, int length) {
  session* s = stream->session;
  stream->file_bytes += length;
  stream->current->bytes_done += (uint64_t)length;
  session_stats_lock(s);
  s->stats.target_file_bytes += length;
  s->stats.bytes_sent = s->stats.target_file_bytes;
  session_stats_unlock(s);
}

// Opens the current item's file, or fakes it for a dummy: 1, or 0 after the
// abort that reports why.
static int open_source(session_stream* stream) {
  session* s = stream->session;
  file_item* item = stream->current;
  const char* path = item->descriptor->path;
  int regular = file_item_is_regular(item);
  const char* mode = regular && item->text_mode ? "text+rdonly" : "binary+rdonly";
  int flags = (regular ? (int)item->text_mode : 0) | FS_O_CLOEXEC;
  if (item->flags & FILE_ITEM_DUMMY) {
    sinks_trace(s->sinks, "Faking the opening of dummy file '%s' for reading in %s mode\n", path,
                mode);
    stream->dummy_bytes_left = (int64_t)item->descriptor->size;
    return 1;
  }
  sinks_trace(s->sinks, "Opening file '%s' for reading in %s mode\n", path, mode);
  stream->file = s->io.xvq_open_function(s->io.context, path, flags);
  if (stream->file >= 0) {
    item->flags &= (unsigned char)~FILE_ITEM_PERMISSION_ERROR;
    return 1;
  }
  uint32_t code = errcode_from_errno(ERRCODE_KIND_RUNTIME);
  const char* text = errcode_text(code);
  int error = (int)(code & 0x0FFFFFFF);
  if (error == EACCES) item->flags |= FILE_ITEM_PERMISSION_ERROR;
  // Read at the manifest, unreadable now: no retry reads it better. One
  // gone since is counted missing as it fails.
  if (error == ENOENT)
    session_give_up_file(s, item);
  else if (session_read_error_lasts(error))
    session_give_up_unreadable(s, item);
  SINKS_MESSAGE(s->sinks, STREAM_MSG_OPEN_FAILED, 0, "name='%s' err='%s'", path, text);
  sinks_trace(s->sinks, "Unable to open source file %s: %d (%d)\n", path, (int)code,
              (int)(code & 0x0FFFFFFF));
  stream_send_text_element(stream, ELEMENT_ABORT, "Unable to open source file %s: %s", path, text);
  return 0;
}

static void post_pre_file(session* s, const char* path) {
  char* copy = strdup(path);
  if (copy && !notification_post(s->notifications, s, copy, NOTIFICATION_PRE_FILE)) free(copy);
}

// Sends the resume location of a checkpointed item and counts the skipped bytes.
static void send_resume_location(session_stream* stream) {
  session* s = stream->session;
  file_item* item = stream->current;
  if (item->checkpoint_offset == 0 && !(item->flags & FILE_ITEM_CHECKPOINT_RESET)) return;
  double position = item->checkpoint_offset;
  if (item->flags & FILE_ITEM_DUMMY) {
    stream->dummy_bytes_left -= (int64_t)position;
  } else {
    position = s->io.xvq_set_file_pointer(s->io.context, stream->file, position, NULL);
    if (position < 0) {  // start again from the beginning
      s->io.xvq_set_file_pointer(s->io.context, stream->file, 0, NULL);
      position = 0;
    }
  }
  item->checkpoint_offset = position;
  stream->file_start = (int64_t)position;
  stream_send_text_element(stream, ELEMENT_SET_LOCATION, "%.0f", position);
  // Skipped, not sent: a retry takes it back from the skipped bytes.
  session_stats_lock(s);
  s->stats.file_bytes_skipped += (int64_t)position;
  session_stats_unlock(s);
  item->bytes_skipped += (uint64_t)position;
  item->checkpoint_offset = 0;
  item->flags &= (unsigned char)~FILE_ITEM_CHECKPOINT_RESET;
}

// A symbolic link reaches the stream only when it was not followed: it is not
// transferable, and is aborted without a retry rather than sent empty.
static void refuse_link(session_stream* stream) {
  session* s = stream->session;
  file_item* item = stream->current;
  SINKS_MESSAGE(s->sinks, STREAM_MSG_NOT_TRANSFERABLE, 1, "name='%s'", item->descriptor->path);
  item->retries_used = (uint32_t)s->retries;
  stream_send_text_element(stream, ELEMENT_ABORT, "File '%s' is not of a transferable file type",
                           item->descriptor->path);
}

static int step_idle(session_stream* stream) {
  session* s = stream->session;
  session_lists_lock(s);
  file_item* item = item_list_pop(&s->send);
  if (!item) {
    session_lists_unlock(s);
    return STEP_WAIT;
  }
  const char* path = item->descriptor->path;
  sinks_trace(s->sinks, "Dequeued file '%s' seq=%d, for transmission to '%s'\n", path,
              (int)item->sequence, server_name(s));
  stream->current = item;
  stream_send_text_element(stream, ELEMENT_ACTIVATE_STREAM, "%d fast", (int)item->sequence);
  int kind = file_mode_type(item->descriptor->mode);
  if (kind == FILE_MODE_LINK) {
    refuse_link(stream);
  } else if (kind == FILE_MODE_DIR) {
    stream_set_state(stream, STREAM_CLOSING_FILE, "");
    stream_send_text_element(stream, ELEMENT_DATA_TERMINATOR, "0");
  } else if (open_source(stream)) {
    stream->file_start = 0;
    post_pre_file(s, path);
    send_resume_location(stream);
    stream_set_state(stream, STREAM_SENDING_FILE, path);
  }
  session_lists_unlock(s);
  return stream->state == STREAM_WAITING_ABORT_ACK ? STEP_WAIT : STEP_CONTINUE;
}

// What the manifest described must be what is sent: a source that grows,
// shrinks or is rewritten while it is read would be stored under its final
// name with content of no moment in time. NULL while it is unchanged; when
// it can no longer be looked at, *error is why (ENOENT when it was removed).
static const char* source_change(session_stream* stream, ssize_t got, int* error) {
  session* s = stream->session;
  const file_descriptor* d = stream->current->descriptor;
  const int64_t expected = d->size > 0 ? (int64_t)d->size : 0;
  const int64_t read = stream->file_start + stream->file_bytes + (int64_t)got;
  *error = 0;
  if (read > expected) return "it grew";
  if (got > 0) return NULL;
  if (read < expected) return "it shrank";
  xvq_stat now;
  errno = 0;
  if (s->io.xvq_fstat(s->io.context, d->path, &now) != 0) {
    *error = errno == ENOTDIR || errno == 0 ? ENOENT : errno;
    return *error == ENOENT ? "it was removed" : "it cannot be read";
  }
  if ((int64_t)now.size != expected || now.modification_time != d->modification_time)
    return "it was modified";
  return NULL;
}

// Aborts the file for good in this session: sending it again would describe
// it wrongly again. A later attempt describes it anew. One that can no
// longer be read fails as one that could not be opened does, and is named
// for what happened: it was open and being sent.
static void refuse_changed_source(session_stream* stream, data_element* element, const char* why,
                                  int error) {
  session* s = stream->session;
  file_item* item = stream->current;
  const char* path = item->descriptor->path;
  item->retries_used = (uint32_t)s->retries;
  stream_set_state(stream, STREAM_WAITING_ABORT_ACK, "");
  if (error != 0 && error != ENOENT) {
    const char* text = errcode_text(errcode_make((unsigned long)error, ERRCODE_KIND_RUNTIME));
    if (error == EACCES) item->flags |= FILE_ITEM_PERMISSION_ERROR;
    if (session_read_error_lasts(error)) session_give_up_unreadable(s, item);
    SINKS_MESSAGE(s->sinks, STREAM_MSG_READ_FAILED, 0, "name='%s' err='%s'", path, text);
    stream_send_text(stream, element, ELEMENT_ABORT, "%d Source file '%s' cannot be read: %s",
                     (int)item->sequence, path, text);
    return;
  }
  SINKS_MESSAGE(s->sinks, STREAM_MSG_SOURCE_CHANGED, 0, "name='%s' why='%s'", path, why);
  stream_send_text(stream, element, ELEMENT_ABORT,
                   "%d Source file '%s' changed while it was sent: %s", (int)item->sequence, path,
                   why);
}

// Fills one element with the next file or dummy bytes, or ends the file: 1
// sent, 0 when no buffer is free or the stream left "sending file".
static int send_one(session_stream* stream) {
  session* s = stream->session;
  if (session_terminating(s) || stream->state != STREAM_SENDING_FILE) return 0;
  data_element* element = stream_output_element(s, 0);
  if (!element) return 0;
  file_item* item = stream->current;
  const char* path = item->descriptor->path;
  unsigned char* payload = element->bytes + DATA_ELEMENT_HEADER_SIZE;
  if (item->flags & FILE_ITEM_DUMMY) {
    if (stream->dummy_bytes_left < 1) {
      sinks_trace(s->sinks, "Faked end of file reading dummy file '%s'\n", path);
      stream_set_state(stream, STREAM_CLOSING_FILE, "");
      stream_send_text(stream, element, ELEMENT_DATA_TERMINATOR, "%lld",
                       (long long)stream->file_bytes);
      return 1;
    }
    int length = stream->dummy_bytes_left < STREAM_FILE_DATA_MAX ? (int)stream->dummy_bytes_left
                                                                  : STREAM_FILE_DATA_MAX;
    sinks_trace(s->sinks, "Faked the read of %d bytes from dummy file '%s'\n", length, path);
    // Pool buffers keep what they carried before: a dummy sends zeros only.
    memset(payload, 0, (size_t)length);
    element->payload_length = length;
    count_sent(stream, length);
    stream->dummy_bytes_left -= length;
    stream_send_element(stream, element, ELEMENT_DATA);
    return 1;
  }
  ssize_t got = s->io.xvq_read(s->io.context, stream->file, payload, STREAM_FILE_DATA_MAX);
  int stat_error = 0;
  const char* changed = got >= 0 ? source_change(stream, got, &stat_error) : NULL;
  if (changed) {
    refuse_changed_source(stream, element, changed, stat_error);
  } else if (got > 0) {
    sinks_trace(s->sinks, "Read %d bytes from file '%s'\n", (int)got, path);
    element->payload_length = (int)got;
    count_sent(stream, (int)got);
    stream_send_element(stream, element, ELEMENT_DATA);
  } else if (got == 0) {
    sinks_trace(s->sinks, "End of file reading file '%s'\n", path);
    stream_set_state(stream, STREAM_CLOSING_FILE, "");
    stream_send_text(stream, element, ELEMENT_DATA_TERMINATOR, "%lld",
                     (long long)stream->file_bytes);
  } else {
    int error = errno;
    const char* text = errcode_text(errcode_from_errno(ERRCODE_KIND_RUNTIME));
    sinks_trace(s->sinks, "Error reading file '%s': %s\n", path, text);
    // A cause that lasts fails the file: the user is told which and why. A
    // passing one (no descriptors or memory for now) is tried again.
    if (session_read_error_lasts(error)) {
      if (error == EACCES) item->flags |= FILE_ITEM_PERMISSION_ERROR;
      session_give_up_unreadable(s, item);
      SINKS_MESSAGE(s->sinks, STREAM_MSG_READ_FAILED, 0, "name='%s' err='%s'", path, text);
    }
    stream_set_state(stream, STREAM_WAITING_ABORT_ACK, "");
    stream_send_text(stream, element, ELEMENT_ABORT, "%d Error reading file '%s': %s",
                     (int)item->sequence, path, text);
  }
  return 1;
}

static int step_sending(session_stream* stream) {
  for (int i = 0; i < STREAM_ELEMENTS_PER_WAKE; ++i)
    if (!send_one(stream)) break;
  return stream->state == STREAM_SENDING_FILE ? STEP_WAIT : STEP_CONTINUE;
}

static void close_source(session_stream* stream) {
  session* s = stream->session;
  // A received file's bytes still on their way to it are written first.
  if (stream->use_writer) received_writer_release(stream);
  stream->use_writer = 0;
  if (stream->file >= 0) s->io.xvq_close(s->io.context, stream->file);
  stream->file = -1;
}

static void close_folder(session_stream* stream) {
  if (stream->folder >= 0) fs_close(stream->folder);
  stream->folder = -1;
}

static int step_closing(session_stream* stream) {
  stream_cleanup(stream, 0);
  return STEP_CONTINUE;
}

// Removes the item's checkpoint file, and its work file too when remove_work is set.
// A received file's side files lie in its folder, beneath the destination.
static void drop_side_files(session_stream* stream, int remove_work) {
  session* s = stream->session;
  const char* path = stream->current->descriptor->path;
  if (stream->folder < 0) {
    side_file_remove(s, path, FILE_CHECKPOINT_MARKER);
    if (remove_work && stream->work_path && !(stream->current->flags & FILE_ITEM_DUMMY))
      session_received_unlink(s, stream->work_path);
    return;
  }
  const char* slash = strrchr(path, '/');
  char side[SESSION_PATH_MAX + 1];
  snprintf(side, sizeof side, "%s%s", FILE_CHECKPOINT_MARKER, slash ? slash + 1 : path);
  unlinkat(stream->folder, side, 0);
  if (remove_work && stream->work_path && !(stream->current->flags & FILE_ITEM_DUMMY)) {
    const char* work = strrchr(stream->work_path, '/');
    unlinkat(stream->folder, work ? work + 1 : stream->work_path, 0);
  }
}

// A failed file: a receiving session retries what was to be transferred and
// settles the rest; a sending session queues it again.
static void settle_failed_item(session_stream* stream, file_item* item) {
  session* s = stream->session;
  if (s->direction != SESSION_RECEIVE) {
    session_requeue_send(s, item, FILE_QUEUE_RETRY);
    return;
  }
  if (item->disposition == FILE_TRANSFER || item->disposition == FILE_ATTRIBUTES) {
    session_dispose_file(s, item, FILE_QUEUE_RETRY);
    return;
  }
  if (item->disposition != FILE_REFUSED)
    item->disposition = item->disposition == FILE_SKIP ? FILE_SKIPPED : FILE_FAILED;
  item->flags |= FILE_ITEM_COMPLETED;
  session_complete_file(s, item);
}

void stream_cleanup(session_stream* stream, int failed) {
  session* s = stream->session;
  close_source(stream);
  sinks_trace(s->sinks, "Cleaning up stream %d: %s\n", stream->id,
              failed == 1 ? "error" : "operation complete");
  file_item* item = stream->current;
  if (item) {
    int retried = s->direction != SESSION_RECEIVE || item->disposition == FILE_TRANSFER ||
                  item->disposition == FILE_ATTRIBUTES;
    if (failed == 1 && !retried)
      drop_side_files(stream, stream->checkpoint_file);
    else if (failed != 1 && stream->checkpoint_file)
      drop_side_files(stream, 0);
    stream->current = NULL;
    if (failed == 1)
      settle_failed_item(stream, item);
    else
      session_complete_file(s, item);
  }
  close_folder(stream);
  manifest_context_free(stream->manifest);
  stream->manifest = NULL;
  free(stream->work_path);
  stream->work_path = NULL;
  stream->checkpoint_file = 0;
  stream->file_bytes = 0;
  if (stream->state != STREAM_IDLE) stream_set_state(stream, STREAM_IDLE, "");
}

static void run_state_machine(session_stream* stream) {
  session* s = stream->session;
  for (;;) {
    int step;
    switch (stream->state) {
      case STREAM_IDLE:
        step = step_idle(stream);
        break;
      case STREAM_SENDING_FILE:
        step = step_sending(stream);
        break;
      case STREAM_CLOSING_FILE:
        step = step_closing(stream);
        break;
      case STREAM_WAITING_ABORT_ACK:
        step = STEP_WAIT;
        break;
      default:
        sinks_trace(s->sinks, "Unexpected stream state '%d' encountered by the stream send thread\n",
                    stream->state);
        step = STEP_WAIT;
        break;
    }
    if (step == STEP_WAIT || session_terminating(s)) return;
  }
}

void stream_release(session_stream* stream) {
  close_source(stream);
  close_folder(stream);
  file_item_free(stream->current);
  stream->current = NULL;
  manifest_context_free(stream->manifest);
  stream->manifest = NULL;
  free(stream->work_path);
  stream->work_path = NULL;
}

int stream_work_thread(void* context) {
  session_stream* stream = (session_stream*)context;
  session* s = stream->session;
  sinks_trace(s->sinks, "The stream %d work thread starts\n", stream->id);
  session_data_lock(s);
  stream->running = 1;
  session_data_unlock(s);
  while (!session_terminating(s)) {
    event_wait(stream->event, TERMINATION_CHECK_MS);
    session_data_lock(s);
    if (!session_terminating(s)) run_state_machine(stream);
    session_data_unlock(s);
  }
  session_data_lock(s);
  // A file in the middle of sending goes back for the next attempt.
  close_source(stream);
  if (stream->current) {
    file_item* item = stream->current;
    stream->current = NULL;
    session_requeue_send(s, item, FILE_QUEUE_RETRY);
  }
  stream_set_state(stream, STREAM_THREAD_COMPLETE, "");
  stream->running = 0;
  session_data_unlock(s);
  sinks_trace(s->sinks, "The stream %d work thread terminates\n", stream->id);
  return 0;
}

void session_requeue_send(session* s, file_item* item, int kind) {
  if (!session_queue_send(s, item, kind)) return;
  // The stream is started outside the control lock: it takes the data lock,
  // which comes before the control lock.
  session_control_lock(s);
  int active = s->state == SESSION_STATE_ACTIVE;
  session_control_unlock(s);
  if (active && !send_stream_wake(s)) session_fail(s, SESSION_EXIT_MEMORY);
}

int send_stream_wake(session* s) {
  session_stream* stream = &s->streams[1];
  session_data_lock(s);
  int ok = 1;
  if (stream->thread < 0) {
    if (!stream->session) stream->session = s;
    if (stream->state < STREAM_IDLE) stream_set_state(stream, STREAM_IDLE, "");
    stream->thread = thread_create(stream_work_thread, stream);
    ok = stream->thread >= 0;
  }
  if (ok) event_set(stream->event);
  session_data_unlock(s);
  return ok;
}
