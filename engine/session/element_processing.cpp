/*
 * Acts on each data element received from the peer, for downloads and uploads alike.
 * data_element_process finds the stream by the element's id and picks a handler by element type,
 * stream state and direction. In a download the manifest is decoded and answered first; then each
 * file is activated, perhaps positioned for a resume, written block by block and closed by a data
 * terminator that checks the byte count. In an upload the handlers take the target's manifest
 * answers, completions and aborts. Handlers share the stream's current item and its state. Trouble
 * with one file is answered with an abort element, while a breach of the protocol fails the
 * session.
 */
#include "engine/session/element_processing.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/fs.h"
#include "engine/runtime/parse.h"
#include "engine/runtime/thread.h"
#include "engine/session/channel.h"
#include "engine/session/checkpoint_file.h"
#include "engine/session/completion_check.h"
#include "engine/session/file_list.h"
#include "engine/session/manifest_decisions.h"
#include "engine/session/manifest_stream.h"
#include "engine/session/received_store.h"
#include "engine/session/received_writer.h"
#include "engine/session/send_stream.h"
#include "engine/session/session_control.h"
#include "engine/session/session_record.h"
#include "engine/wire/manifest_element.h"

// An unset name becomes an empty string because callers pass the result to a %s format, which must
// not be given NULL.
static const char* server_name(session* s) {
  return s->current_server_name ? s->current_server_name : "";
}

static const char* type_name(const data_element* e) {
  return data_element_type_name(data_element_type(e));
}

static int receiving(session* s) { return s->direction == SESSION_RECEIVE; }

// The payload as text: a NUL at its end (the last payload byte gives way
// when the payload fills the buffer).
static char* payload_text(data_element* e) {
  // The text lies inside the element itself and lives only as long as the buffer does. A 5-byte
  // payload gets its NUL at payload index 5, and a negative length counts as an empty payload.
  // Calling it again on the same element gives the same text.
  int at = e->payload_length < DATA_ELEMENT_PAYLOAD_MAX ? e->payload_length
                                                         : DATA_ELEMENT_PAYLOAD_MAX - 1;
  if (at < 0) at = 0;
  e->bytes[DATA_ELEMENT_HEADER_SIZE + at] = '\0';
  return (char*)e->bytes + DATA_ELEMENT_HEADER_SIZE;
}

// The sequence at the start of text, up to its first blank: 1, or 0 when it
// is not a number.
static int leading_sequence(const char* text, int32_t* sequence) {
  // Holds 15 characters and the NUL, so a longer first word is refused. "12 disk full" gives 12,
  // while an empty text or one that starts with a blank has length 0 and is refused too.
  char number[16];
  size_t length = strcspn(text, " ");
  if (length == 0 || length >= sizeof number) return 0;
  memcpy(number, text, length);
  number[length] = '\0';
  return parse_int32(number, sequence) == 0;
}

// Reads errno at the moment of the call. A caller that holds an error code in a variable must
// store it in errno first, and no other call that may change errno should come in between.
static const char* errno_text(void) { return errcode_text(errcode_from_errno(ERRCODE_KIND_RUNTIME)); }

// ---- Errors ----

void stream_protocol_error(session* s, const data_element* e, const session_stream* stream) {
  // Ends the whole session and not just one file: once the element does not fit the stream's
  // state, the two sides no longer agree on what the stream is doing.
  sinks_trace(s->sinks,
              "Communication error: A %s data element for stream %d was received when the stream "
              "state was %s\n",
              type_name(e), stream->id, stream_state_name(stream->state));
  SINKS_MESSAGE(s->sinks, ELEMENT_MSG_UNEXPECTED, 0, "server='%s' type='%s'", server_name(s),
                type_name(e));
  session_fail(s, SESSION_EXIT_COMMUNICATION);
}

// The reason completes the traced sentence after the words "data element", so callers pass a
// phrase such as "not found on completion list".
static void sequence_error(session* s, const data_element* e, int sequence, const char* reason) {
  sinks_trace(s->sinks, "Communication error: File sequence, %d, specified on incoming %s data element %s\n",
              sequence, type_name(e), reason);
  SINKS_MESSAGE(s->sinks, ELEMENT_MSG_BAD_SEQUENCE, 0, "seq='%d' type='%s' server='%s'", sequence,
                type_name(e), server_name(s));
  session_fail(s, SESSION_EXIT_COMMUNICATION);
}

static void not_active_error(session* s, const data_element* e, int sequence, int stream_id) {
  char reason[64];
  snprintf(reason, sizeof reason, "not currently active on stream %d", stream_id);
  sequence_error(s, e, sequence, reason);
}

static void malformed(session* s, const data_element* e) {
  SINKS_MESSAGE(s->sinks, ELEMENT_MSG_MALFORMED, 0, "type='%s' server='%s'", type_name(e),
                server_name(s));
  session_fail(s, SESSION_EXIT_COMMUNICATION);
}

static void invalid_sequence(session* s, const data_element* e, const char* text) {
  sinks_trace(s->sinks,
              "Communication error: A %s data element was received with invalid file sequence "
              "number specification '%s'\n",
              type_name(e), text);
  malformed(s, e);
}

static void unexpected_element(session* s, const data_element* e) {
  sinks_trace(s->sinks, "Communication error: Unexpected %s data element received for a '%s' transfer\n",
              type_name(e), receiving(s) ? "download" : "upload");
  SINKS_MESSAGE(s->sinks, ELEMENT_MSG_UNEXPECTED, 0, "server='%s' type='%s'", server_name(s),
                type_name(e));
  session_fail(s, SESSION_EXIT_COMMUNICATION);
}

// Both numbers are compared as signed 32-bit values, the form in which they are parsed. A stream
// without a current item matches no sequence, so callers that get 1 may use stream->current.
static int current_sequence_is(const session_stream* stream, int32_t sequence) {
  return stream->current && (int32_t)stream->current->sequence == sequence;
}

// ---- Receiving a file ----

static int is_dummy(const file_item* item) { return (item->flags & FILE_ITEM_DUMMY) != 0; }

static void write_failed(session_stream* stream, int error) {
  session* s = stream->session;
  // errno_text reads the code from errno. Its result is kept in one variable so that the local
  // message and the abort sent to the peer name the same cause.
  errno = error;
  const char* text = errno_text();
  SINKS_MESSAGE(s->sinks, ELEMENT_MSG_WRITE_FAILED, 0, "name='%s' err='%s'", stream->work_path,
                text);
  stream_send_text_element(stream, ELEMENT_ABORT, "Error writing work file '%s': %s",
                           stream->work_path, text);
}

// Bytes go to the writer, straight to the file, or nowhere when the item is a dummy. The counters
// move only after the whole block was accepted, because on_data_terminator compares file_bytes
// with the count the source sends. Errors the writer meets later come out of
// received_writer_finish.
static void on_data(session_stream* stream, data_element* e) {
  session* s = stream->session;
  file_item* item = stream->current;
  int length = e->payload_length;
  const unsigned char* payload = e->bytes + DATA_ELEMENT_HEADER_SIZE;
  if (stream->use_writer) {
    int error = received_writer_append(stream, payload, length);
    // An ending session keeps the work file for a resume, as it is.
    if (error == ECANCELED) return;
    if (error != 0) {
      write_failed(stream, error);
      return;
    }
  } else if (!is_dummy(item)) {
    int done = 0;
    // A write may take only part of the block: if 600 of 1000 bytes are written, the next round
    // offers the 400 bytes from offset 600.
    while (done < length) {
      ssize_t n = s->io.xvq_write(s->io.context, stream->file, payload + done, (size_t)(length - done));
      if (n <= 0) {
        // A write that returns 0 does not set errno, so EIO stands in for it.
        write_failed(stream, n == 0 ? EIO : errno);
        return;
      }
      done += (int)n;
    }
  }
  stream->file_bytes += length;
  item->bytes_done += (uint64_t)length;
  // The totals belong to the session and not to the stream, so they change only under the
  // statistics lock, both in one go.
  session_stats_lock(s);
  s->stats.target_file_bytes += length;
  s->stats.bytes_received = s->stats.target_file_bytes;
  session_stats_unlock(s);
  sinks_trace(s->sinks,
              is_dummy(item) ? "Faked the writing of %d bytes (total %lld) to file '%s'\n"
                             : "Wrote %d bytes (total %lld) to file '%s'\n",
              length, (long long)stream->file_bytes, stream->work_path);
}

// The work file is closed and given the source's times: 1, or 0 after the
// abort. It replaces its target only once the store has put it on disk.
static int close_work_file(session_stream* stream) {
  session* s = stream->session;
  file_item* item = stream->current;
  sinks_trace(s->sinks, "Closing file '%s'\n", stream->work_path);
  // The descriptor leaves the stream before the close, so that stream_cleanup on the failure path
  // does not find a number that has already been closed.
  int fd = stream->file;
  stream->file = -1;
  if (s->io.xvq_close(s->io.context, fd) != 0) {
    const char* text = errno_text();
    SINKS_MESSAGE(s->sinks, ELEMENT_MSG_CLOSE_FAILED, 0, "name='%s' err='%s'", stream->work_path, text);
    stream_send_text_element(stream, ELEMENT_ABORT, "Error closing file '%s': %s", stream->work_path,
                             text);
    stream_cleanup(stream, 1);
    return 0;
  }
  // The times are set after the close because writing would move the modification time again. They
  // are whole seconds, with the nanoseconds set to 0.
  struct timespec times[2] = {{(time_t)item->descriptor->access_time, 0},
                              {(time_t)item->descriptor->modification_time, 0}};
  // The name is resolved relative to the folder kept open since the work file was opened, so only
  // the part after the last slash is used: "a/b/x" gives "x". A failure here is reported, but the
  // file still counts as closed.
  const char* name = strrchr(stream->work_path, '/');
  if (utimensat(stream->folder, name ? name + 1 : stream->work_path, times,
                AT_SYMLINK_NOFOLLOW) != 0)
    SINKS_MESSAGE(s->sinks, ELEMENT_MSG_TIMES, 0, "name='%s' err='%s'", stream->work_path,
                  errno_text());
  return 1;
}

static void on_data_terminator(session_stream* stream, data_element* e) {
  session* s = stream->session;
  file_item* item = stream->current;
  const char* text = payload_text(e);
  int64_t received = 0;
  // The payload is the source's own count of the bytes it sent, as decimal text. Text that is not
  // a number fails the session, unlike a wrong count, which costs only this file.
  if (parse_int64(text, &received) != 0) {
    sinks_trace(s->sinks,
                "Communication error: A %s data element was received with invalid file bytes "
                "transferred '%s'\n",
                type_name(e), text);
    malformed(s, e);
    return;
  }
  const char* path = item->descriptor->path;
  // If the source says 1000 and file_bytes is 900, the file is aborted with "received 900 instead
  // of 1000". The check comes before anything is closed or handed to the store.
  if (received != stream->file_bytes) {
    // The work file keeps its name: nothing replaces the target.
    SINKS_MESSAGE(s->sinks, ELEMENT_MSG_BYTE_COUNT, 0, "name='%s'", path);
    stream_send_text_element(stream, ELEMENT_ABORT,
                             "Byte count mismatch for file '%s', received %lld instead of %lld.", path,
                             (long long)stream->file_bytes, (long long)received);
    return;
  }
  // A cancelled or failed transfer places no more files: the work file stays
  // for a resume, as when the end had not yet arrived.
  if (session_ending(s)) {
    sinks_trace(s->sinks, "The transfer is ending: work file '%s' is kept\n", stream->work_path);
    return;
  }
  if (is_dummy(item)) {
    sinks_trace(s->sinks, "Faking the closing file '%s'\n", stream->work_path);
  } else if (stream->file >= 0) {
    // Every byte written before the file is closed and handed to the store.
    int error = stream->use_writer ? received_writer_finish(stream) : 0;
    // The writer was stopped because the session is ending, which is no write error, so no abort
    // is sent.
    if (error == ECANCELED) {
      sinks_trace(s->sinks, "The transfer is ending: work file '%s' is kept\n", stream->work_path);
      return;
    }
    if (error != 0) {
      write_failed(stream, error);
      return;
    }
    // Counted done and answered once the store has it on disk.
    if (close_work_file(stream)) received_store_add(stream);
    return;
  }
  // Reached by dummies and by items without an open work file, such as directories: nothing has to
  // reach the disk, so they are answered at once. The answer holds the byte count and then the
  // sequence, for example "1000 7", the order in which on_file_complete reads it.
  item->flags |= FILE_ITEM_COMPLETED;
  item->disposition = FILE_DONE;
  stream_send_text_element(stream, ELEMENT_FILE_COMPLETE, "%lld %d", (long long)stream->file_bytes,
                           (int)item->sequence);
  stream_cleanup(stream, 0);
}

static void resume_failed(session_stream* stream, int id, const char* text) {
  session* s = stream->session;
  const char* path = stream->current->descriptor->path;
  // The checkpoint side file goes first, so that a later attempt does not start from the
  // checkpoint that has just failed. The text is used only for the seek message, which is why the
  // caller with an unreadable location passes an empty one.
  side_file_remove(s, path, FILE_CHECKPOINT_MARKER);
  if (id == ELEMENT_MSG_BAD_LOCATION) {
    SINKS_MESSAGE(s->sinks, id, 0, "name='%s'", path);
    stream_send_text_element(stream, ELEMENT_ABORT, "Unable to decipher file resume location for file '%s'",
                             path);
  } else {
    SINKS_MESSAGE(s->sinks, id, 0, "name='%s' err='%s'", path, text);
    stream_send_text_element(stream, ELEMENT_ABORT, "Unable to set the resume location for file '%s': %s",
                             path, text);
  }
}

static void on_set_location(session_stream* stream, data_element* e) {
  session* s = stream->session;
  file_item* item = stream->current;
  // checkpoint_offset holds what this side offered until the source's answer replaces it below, so
  // the offer must be saved first. With 5000 offered and 3000 answered, the 2000 bytes between are
  // taken back out of the skipped count.
  double offered = item->checkpoint_offset;
  double offset = 0;
  if (parse_decimal_exp(payload_text(e), 0, &offset) != 0) {
    resume_failed(stream, ELEMENT_MSG_BAD_LOCATION, "");
    return;
  }
  item->checkpoint_offset = offset;
  if (is_dummy(item)) return;
  // Only a position inside the bytes this side holds can resume the file:
  // anything beyond would leave a hole in it.
  if (offset < 0 || offset > offered || offset != (double)(int64_t)offset) {
    // No system call has failed at this point, so errno is set by hand for errno_text. With 5000
    // offered, the answers -1, 10.5 and 6000 all end here, while 0 and 5000 pass.
    errno = EINVAL;
    resume_failed(stream, ELEMENT_MSG_SEEK_FAILED, errno_text());
    return;
  }
  // Resumed below the offer (the source's end block differed): the bytes
  // between were counted as skipped and will come again.
  if (offset < offered) session_uncount_skipped(s, item, (uint64_t)(offered - offset));
  // Bytes taken before go where they belong; the next go to the new place.
  if (stream->use_writer) {
    // Must come before the truncation and the seek below, so that bytes the writer has already
    // taken are dealt with while the file still has its old position.
    int error = received_writer_finish(stream);
    if (error != 0) {
      errno = error;
      resume_failed(stream, ELEMENT_MSG_SEEK_FAILED, errno_text());
      return;
    }
    stream->write_offset = -1;
  }
  // Offset 0 means the file starts over. Without the truncation, a new file shorter than the old
  // bytes would keep their tail.
  if (offset == 0 && s->io.xvq_truncate(s->io.context, stream->file, 0) != 0) {
    resume_failed(stream, ELEMENT_MSG_SEEK_FAILED, errno_text());
    return;
  }
  // The call returns the position reached, so anything but the requested offset is a failure.
  double reached = s->io.xvq_set_file_pointer(s->io.context, stream->file, offset, NULL);
  if (reached != offset) resume_failed(stream, ELEMENT_MSG_SEEK_FAILED, errno_text());
}

// ---- Activating a received file ----

static void prepare_checkpoint(session_stream* stream) {
  file_item* item = stream->current;
  // The side file from an earlier attempt is still valid and is kept as it is; the stream only
  // notes that there is one.
  if (item->flags & FILE_ITEM_VALID_CHECKPOINT) {
    stream->checkpoint_file = 1;
    return;
  }
  // The side file's name is the marker followed by the last part of the path, so "dir/a.txt" gives
  // the marker and "a.txt". It is created relative to stream->folder, which must already be open.
  const char* slash = strrchr(item->descriptor->path, '/');
  char side[SESSION_PATH_MAX + 1];
  snprintf(side, sizeof side, "%s%s", FILE_CHECKPOINT_MARKER,
           slash ? slash + 1 : item->descriptor->path);
  if (checkpoint_file_write(stream->folder, side, item->descriptor, stream->work_path) == 0) {
    item->flags |= FILE_ITEM_VALID_CHECKPOINT;
    stream->checkpoint_file = 1;
  } else {
    // Failing to write the side file does not stop the transfer. The file is received all the
    // same, only without a checkpoint to resume from.
    item->flags &= (unsigned char)~FILE_ITEM_VALID_CHECKPOINT;
  }
}

// Opens the work file of a regular file to transfer: 1, or 0 after the abort.
static int open_work_file(session_stream* stream) {
  // Names the work file, posts the notification, opens the file, prepares its checkpoint, drops
  // old bytes and last of all chooses whether the writer is used. A dummy stops after the
  // notification and has no descriptor, so use_writer stays 0 for it.
  session* s = stream->session;
  file_item* item = stream->current;
  const char* path = item->descriptor->path;
  stream->use_writer = 0;
  if (strlen(path) >= ELEMENT_PATH_LIMIT) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_NAME_TOO_LONG, 0, "name='%s'", path);
    stream_send_text_element(stream, ELEMENT_ABORT, "Receive preparation failed.");
    return 0;
  }
  // Kept as long as the file waits for its group's flush, which may be
  // behind by thousands of files: only as long as it is.
  char work[SESSION_PATH_MAX + 1];
  if (is_dummy(item))
    snprintf(work, sizeof work, "%s", path);
  else
    side_file_path(path, FILE_WORK_MARKER, work);
  stream->work_path = strdup(work);
  if (!stream->work_path) {
    SINKS_MESSAGE(s->sinks, ELEMENT_MSG_NO_MEMORY, 0, "name='%s'", path);
    stream_send_text_element(stream, ELEMENT_ABORT, "Receive preparation failed.");
    return 0;
  }
  const char* mode = item->text_mode ? "text+rdwr+creat" : "binary+rdwr+creat";
  char* copy = strdup(path);
  // A successful post takes over the copy; otherwise it is freed here. When strdup fails, only the
  // notification is lost and the transfer goes on.
  if (copy && !notification_post(s->notifications, s, copy, NOTIFICATION_PRE_FILE)) free(copy);
  if (is_dummy(item)) {
    sinks_trace(s->sinks, "Faking the opening file '%s' in %s mode\n", stream->work_path, mode);
    return 1;
  }
  sinks_trace(s->sinks, "Opening file '%s' in %s mode\n", stream->work_path, mode);
  // Private from its first byte, and never written through a link: its
  // folder is opened beneath the destination, part by part.
  session_place place;
  if (session_place_open(s, stream->work_path, 0, &place) == 0) {
    const char* name = place.name;
    // The folder stays open with the stream because later steps work relative to it:
    // prepare_checkpoint writes the side file there and close_work_file sets the times.
    stream->folder = session_place_keep(&place);
    // There is no O_TRUNC here: an existing work file may hold the bytes to resume from, and
    // whether to drop them is decided further down. O_NOFOLLOW makes the open fail when the last
    // part of the path is a symbolic link.
    int flags = (int)item->text_mode | O_CREAT | O_RDWR | O_NOFOLLOW | FS_O_CLOEXEC;
    stream->file = stream->folder < 0
                       ? -1
                       : s->io.xvq_open_at(s->io.context, stream->folder, name, flags, 0600);
    place.folder = stream->folder;  // its way, for a refusal's message
  }
  if (stream->file < 0) {
    // errno is saved before session_place_refused can change it and is restored below for
    // errno_text.
    int error = errno;
    if (session_place_refused(s, stream->work_path, &place, error)) {
      // Refused, not failed: no other attempt writes there either.
      item->disposition = FILE_REFUSED;
      stream_send_text_element(stream, ELEMENT_ABORT,
                               "'%s' would be written through a symbolic link", path);
      return 0;
    }
    errno = error;
    const char* text = errno_text();
    SINKS_MESSAGE(s->sinks, ELEMENT_MSG_OPEN_FAILED, 0, "name='%s' err='%s'", path, text);
    stream_send_text_element(stream, ELEMENT_ABORT, "Unable to open the work file for '%s': %s", path,
                             text);
    return 0;
  }
  // Must be worked out before prepare_checkpoint runs, because that sets the valid checkpoint flag
  // for a newly written side file too. Taken afterwards, a fresh file would look resumable.
  int resumable = item->descriptor->checkpoint_allowed && (item->flags & FILE_ITEM_VALID_CHECKPOINT);
  // A file that comes in one element has nothing to resume: no new side file
  // (one from an earlier attempt is still honoured and removed at the end).
  if (item->descriptor->checkpoint_allowed &&
      (resumable || item->descriptor->size > (double)DATA_ELEMENT_PAYLOAD_MAX))
    prepare_checkpoint(stream);
  // Bytes of an earlier attempt that nothing vouches for must not survive
  // past the end of the new file.
  if (!resumable || item->checkpoint_offset == 0) s->io.xvq_truncate(s->io.context, stream->file, 0);
  received_writer_release(stream);
  stream->use_writer = (unsigned char)received_writer_wanted(stream);
  return 1;
}

static void activate_transfer(session_stream* stream) {
  session* s = stream->session;
  file_item* item = stream->current;
  const char* path = item->descriptor->path;
  int dir = file_item_is_dir(item);
  if (!dir && !file_item_is_regular(item)) {
    SINKS_MESSAGE(s->sinks, ELEMENT_MSG_UNSUPPORTED, 0, "name='%s'", path);
    stream_send_text_element(stream, ELEMENT_ABORT, "Receive preparation failed.");
    return;
  }
  // on_activate_stream also sends undecided and attributes-only items here, but only directories
  // get past this check with those dispositions. A regular file must be marked for transfer.
  if (!dir && item->disposition != FILE_TRANSFER) {
    SINKS_MESSAGE(s->sinks, ELEMENT_MSG_BAD_DISPOSITION, 0, "name='%s' disp='%d'", path,
                  (int)item->disposition);
    stream_send_text_element(stream, ELEMENT_ABORT, "Receive preparation failed.");
    return;
  }
  // The receiving state is set only once the work file is ready, because that state is what lets
  // data elements through to on_data. Directories need no file and go straight to it.
  if (!dir && !open_work_file(stream)) return;
  stream_set_state(stream, STREAM_RECEIVING_FILE, path);
}

static void on_activate_stream(session_stream* stream, data_element* e) {
  session* s = stream->session;
  // A new activation while an abort is still unanswered shows that the source has moved on. The
  // aborted file is cleaned up before stream->current is replaced below, or its work file would be
  // lost from view.
  if (stream->state == STREAM_WAITING_ABORT_ACK) stream_cleanup(stream, 1);
  // -1 is what the message shows when the payload is empty or starts with a blank and no number
  // was read.
  int32_t sequence = -1;
  file_item* item = leading_sequence(payload_text(e), &sequence)
                        ? session_take_verify_item(s, (uint32_t)sequence)
                        : NULL;
  if (!item) {
    sinks_trace(s->sinks, "Malformed stream activate request received by stream %d\n", stream->id);
    SINKS_MESSAGE(s->sinks, ELEMENT_MSG_BAD_ACTIVATE, 0, "seq='%d'", (int)sequence);
    session_fail(s, SESSION_EXIT_COMMUNICATION);
    return;
  }
  stream->current = item;
  switch (item->disposition) {
    case FILE_UNDECIDED:
    case FILE_TRANSFER:
    case FILE_ATTRIBUTES:
      activate_transfer(stream);
      break;
    case FILE_SKIP:
    case FILE_SKIP_COUNTED:
      // The source is told only the sequence, and the stream is freed at once for the next file.
      // stream_cleanup gets 0 where a file ended as intended and 1 where it failed or was aborted.
      stream_send_text_element(stream, ELEMENT_FILE_SKIP, "%d", (int)item->sequence);
      stream_cleanup(stream, 0);
      break;
    case FILE_ERROR:
      SINKS_MESSAGE(s->sinks, ELEMENT_MSG_TOO_LARGE, 0, "name='%s'", item->descriptor->path);
      stream_send_text_element(stream, ELEMENT_FILE_SKIP_ERROR, "%d", (int)item->sequence);
      stream_cleanup(stream, 1);
      break;
    default:
      break;
  }
}

// ---- The manifest of a download ----

static void on_activate_manifest(session_stream* stream) {
  session* s = stream->session;
  // One context serves the whole manifest: the information elements and the terminator are decoded
  // through it, and on_manifest_end encodes the answers from it.
  stream->manifest = manifest_context_create(s->sinks, 0, s->manifest_flush_limit,
                                             MANIFEST_FORCE_ELEMENTS | MANIFEST_CHECK_FLUSHES);
  if (!stream->manifest) {
    session_fail(s, SESSION_EXIT_MEMORY);
    return;
  }
  s->active_manifest_stream = stream->id;
  stream_set_state(stream, STREAM_RECEIVING_MANIFEST, "");
  // The transfer's start time is the moment the manifest begins to arrive, not the moment the
  // session was set up.
  session_stats_lock(s);
  time_now_us(&s->stats.start_time);
  session_stats_unlock(s);
}

static void no_source_found(session* s) {
  sinks_trace(s->sinks, "The source files could not be located on the remote agent\n");
  SINKS_MESSAGE(s->sinks, ELEMENT_MSG_NONE_FOUND, 0, "");
  session_fail(s, SESSION_EXIT_MANIFEST);
}

// Reports each name the source does not hold; 0 when no name was asked for.
static int report_missing_requests(session* s) {
  // The list lock is held for the whole walk and the statistics lock is taken inside it, so code
  // that needs both must keep that order. If a and b were requested and only a was found, b is
  // reported, files_missing grows by 1 and the result is 1. The result is also 1 when nothing is
  // missing.
  session_lists_lock(s);
  if (s->requests.count == 0) {
    session_lists_unlock(s);
    return 0;
  }
  for (request_item* r = s->requests.head; r; r = r->next) {
    if (r->found) continue;
    sinks_trace(s->sinks, "The source file '%s' could not be located on the remote agent\n", r->path);
    SINKS_MESSAGE(s->sinks, MANIFEST_STREAM_MSG_MISSING_FILE, 0, "filename='%s'", r->path);
    // Counted, so that the result holds every name asked for.
    session_stats_lock(s);
    s->stats.files_missing++;
    session_stats_unlock(s);
  }
  session_lists_unlock(s);
  return 1;
}

static void on_manifest_end(session_stream* stream) {
  session* s = stream->session;
  // NULL in place of an element tells the decoder that the manifest is over, so that it can finish
  // what it still holds. The callback receives the descriptors, as it does for each information
  // element.
  int decoded = manifest_decode_descriptors(stream->manifest, NULL, manifest_descriptor_callback, s);
  if (decoded == MANIFEST_ERROR_REFUSED) {
    session_fail(s, stream_manifest_exit_code(decoded));  // the number was named
  } else if (decoded != 0) {
    no_source_found(s);
  } else {
    // The answers go out on the same stream and must precede the terminator below, which tells the
    // source that no more will follow.
    int rc = manifest_encode_response(stream->manifest, NULL, stream_element_provider, stream);
    if (rc != 0) {
      session_fail(s, stream_manifest_exit_code(rc));
    } else {
      // Counted before the source hears the end: its completion, on another
      // thread, may follow at once and must see every missing name.
      // Names that are not there end the transfer as missing files, even
      // when none of them is: each one is named, not "nothing found".
      int any_asked = report_missing_requests(s);
      stream_send_text_element(stream, ELEMENT_MANIFEST_TERMINATOR, "%s", "");
      if (!any_asked) no_source_found(s);
    }
  }
  // The requests are dropped on every path, failed ones included, and only after
  // report_missing_requests has read them.
  session_lists_lock(s);
  request_list_free(&s->requests);
  session_lists_unlock(s);
  sinks_trace(s->sinks, "Marking manifest as complete\n");
  session_set_manifest_complete(s, 1);
}

// ---- Handlers by element type ----

// The peer's reason for giving a file up ("<seq> <reason>"), so that the
// cause of a failure reaches the user and not only its count. A file given
// up for lack of space is not sent again in this attempt: each resend would
// move the whole file for nothing and keep the target's disk full.
static void report_peer_abort(session* s, file_item* item, data_element* e) {
  // In "7 disk full" the search stops at the blank and the reason is "disk full". A bare "7", or
  // "7 " with nothing after the blank, reports nothing. The item may be NULL.
  const char* text = payload_text(e);
  const char* why = strchr(text, ' ');
  if (!item || !why || why[1] == '\0') return;
  SINKS_MESSAGE(s->sinks, ELEMENT_MSG_PEER_ABORT, 0, "name='%s' host='%s' why='%s'",
                item->descriptor->path, server_name(s), why + 1);
  // Only the sending side can decide against another send, so a download stops at the message.
  if (s->direction == SESSION_RECEIVE) return;
  if (session_text_says_no_space(why)) session_give_up_file(s, item);
}

static void on_abort_download(session_stream* stream, data_element* e) {
  session* s = stream->session;
  int32_t sequence = 0;
  if (!leading_sequence(payload_text(e), &sequence)) {
    invalid_sequence(s, e, payload_text(e));
    return;
  }
  if (!current_sequence_is(stream, sequence)) {
    not_active_error(s, e, sequence, stream->id);
    return;
  }
  // The report reads the item's path, so it comes before the cleanup that ends the stream's work
  // on the file.
  report_peer_abort(s, stream->current, e);
  stream_send_text_element(stream, ELEMENT_ABORT_ACK, "%d", (int)sequence);
  // When this side is itself waiting for an abort acknowledgement, the peer's abort is still
  // answered, but the cleanup is left to the acknowledgement on its way.
  if (stream->state == STREAM_RECEIVING_FILE) stream_cleanup(stream, 1);
}

static void on_abort_upload(session_stream* stream, data_element* e) {
  session* s = stream->session;
  int32_t sequence = 0;
  if (!leading_sequence(payload_text(e), &sequence)) {
    invalid_sequence(s, e, payload_text(e));
    return;
  }
  // The file is still on the stream: the abort is acknowledged and sending or closing stops. In
  // other states the item is left for the step that the stream is waiting for.
  if (current_sequence_is(stream, sequence)) {
    report_peer_abort(s, stream->current, e);
    stream_send_text_element(stream, ELEMENT_ABORT_ACK, "%d", (int)sequence);
    if (stream->state == STREAM_SENDING_FILE || stream->state == STREAM_CLOSING_FILE)
      stream_cleanup(stream, 1);
    return;
  }
  // An abort can also arrive after the whole file was sent and the stream has moved on. The file
  // is then on the completion list, from where it goes back to the retry queue.
  file_item* item = session_take_completion_item(s, (uint32_t)sequence);
  // Comes before the requeue, so that a file given up for lack of space is already marked when
  // session_requeue_send gets it.
  if (item) report_peer_abort(s, item, e);
  if (!item) {
    char reason[96];
    snprintf(reason, sizeof reason, "not acive on stream %d nor found on the completion list",
             stream->id);
    sequence_error(s, e, sequence, reason);
    return;
  }
  session_requeue_send(s, item, FILE_QUEUE_RETRY);
  stream_send_text_element(stream, ELEMENT_ABORT_ACK, "%d", (int)sequence);
}

static void on_purge(session_stream* stream) {
  session* s = stream->session;
  file_item* item = stream->current;
  sinks_trace(s->sinks, "The source agent requests purge of file '%s'\n", item->descriptor->path);
  // The source withdraws the file, so it counts as skipped and not as failed. The answer is an
  // ordinary abort acknowledgement, and as in on_abort_download the cleanup happens here only
  // while the file is being received.
  item->disposition = FILE_SKIP;
  stream_send_text_element(stream, ELEMENT_ABORT_ACK, "%d", (int)item->sequence);
  if (stream->state == STREAM_RECEIVING_FILE) stream_cleanup(stream, 1);
}

static void on_file_complete(session_stream* stream, data_element* e) {
  session* s = stream->session;
  const char* text = payload_text(e);
  if (text[0] == '\0' || e->payload_length == 0) {
    invalid_sequence(s, e, text);
    return;
  }
  // The payload is the byte count, a blank and the sequence, so "1000 7" completes sequence 7. The
  // byte count is not looked at here.
  const char* blank = strchr(text, ' ');
  int32_t sequence = 0;
  if (!blank || parse_int32(blank + 1, &sequence) != 0 || blank[1] == '\0') {
    invalid_sequence(s, e, text);
    return;
  }
  sinks_trace(s->sinks, "The target agent acknowleges completion of file sequence %d\n", (int)sequence);
  // The file need not be current on this stream: it is looked up among the files sent and waiting
  // for an answer. An unknown sequence fails the session.
  file_item* item = session_take_completion_item(s, (uint32_t)sequence);
  if (!item) {
    sequence_error(s, e, sequence, "not found on completion list");
    return;
  }
  item->flags |= FILE_ITEM_COMPLETED;
  item->disposition = FILE_DONE;
  session_complete_file(s, item);
}

static void on_abort_ack_download(session_stream* stream, data_element* e) {
  session* s = stream->session;
  const char* text = payload_text(e);
  if (e->payload_length == 0 || text[0] == '\0') {
    sinks_trace(s->sinks, "The source agent acknowledges abort of some unspecified file (broken protocol)\n");
    // Without a sequence there is no telling which file was acknowledged. That is fatal only while
    // the stream waits for such an answer; otherwise the element is ignored.
    if (stream->state == STREAM_WAITING_ABORT_ACK) {
      SINKS_MESSAGE(s->sinks, ELEMENT_MSG_ABORT_UNKNOWN, 0, "host='%s'", server_name(s));
      session_fail(s, SESSION_EXIT_COMMUNICATION);
    }
    return;
  }
  int32_t sequence = 0;
  if (!leading_sequence(text, &sequence)) {
    sinks_trace(s->sinks, "Indecipherable file sequence number '%s', in an %s data element\n", text,
                type_name(e));
    malformed(s, e);
    return;
  }
  sinks_trace(s->sinks, "The source agent acknowleges abort of file sequence %d\n", (int)sequence);
  // A late acknowledgement, for a file that was already cleaned up or is not the current one, is
  // ignored without an error.
  if (stream->state != STREAM_WAITING_ABORT_ACK || !current_sequence_is(stream, sequence)) return;
  sinks_trace(s->sinks, "This is the active file on the stream, so we clean it up now\n");
  stream_cleanup(stream, 1);
  // This file may have been the last thing the session was waiting for, so completion is checked
  // again. The state is copied under the control lock, and the check runs after the lock is
  // released.
  session_control_lock(s);
  int waiting = s->state == SESSION_STATE_WAITING_ACTIVE_COMPLETION;
  session_control_unlock(s);
  if (waiting) session_check_completion(s);
}

// Does nothing when rc is 0, so the result of a decode call can be passed in directly.
static void decode_failed(session* s, int rc) {
  if (rc != 0) session_fail(s, stream_manifest_exit_code(rc));
}

void data_element_process(session* s, data_element* e) {
  int type = data_element_type(e);
  int id = data_element_stream(e);
  // Only ids 0 and 1 name a stream, so a higher one is refused before it is used as an index.
  if (id >= 2) {
    sinks_trace(s->sinks, "Invalid stream id %d in a %s data element\n", id, type_name(e));
    malformed(s, e);
    return;
  }
  session_stream* stream = &s->streams[id];
  // The state is read once, before any handler runs. Handlers may change stream->state, and the
  // copy still tells which state the element arrived in.
  int state = stream->state;
  int down = receiving(s);
  switch (type) {
    case ELEMENT_ACTIVATE_MANIFEST:
      if (down && state == STREAM_IDLE)
        on_activate_manifest(stream);
      else
        stream_protocol_error(s, e, stream);
      break;
    case ELEMENT_DATA:
      // After this side has sent an abort, blocks already on their way keep arriving. They are
      // dropped without an error until the abort is settled.
      if (state == STREAM_RECEIVING_FILE)
        on_data(stream, e);
      else if (state != STREAM_WAITING_ABORT_ACK)
        stream_protocol_error(s, e, stream);
      break;
    case ELEMENT_DATA_TERMINATOR:
      // In the waiting state the terminator shows that the source has finished with the aborted
      // file, so the stream is cleaned up without waiting for the acknowledgement.
      if (state == STREAM_RECEIVING_FILE)
        on_data_terminator(stream, e);
      else if (state == STREAM_WAITING_ABORT_ACK)
        stream_cleanup(stream, 1);
      else
        stream_protocol_error(s, e, stream);
      break;
    case ELEMENT_ABORT:
      if (!down)
        on_abort_upload(stream, e);
      else if (state == STREAM_RECEIVING_FILE || state == STREAM_WAITING_ABORT_ACK)
        on_abort_download(stream, e);
      else
        stream_protocol_error(s, e, stream);
      break;
    case ELEMENT_PURGE:
      // on_purge reads the current item without a check of its own, so one must be present here.
      if ((state == STREAM_RECEIVING_FILE || state == STREAM_WAITING_ABORT_ACK) && stream->current)
        on_purge(stream);
      else
        unexpected_element(s, e);
      break;
    case ELEMENT_SET_LOCATION:
      if (state == STREAM_RECEIVING_FILE)
        on_set_location(stream, e);
      else
        stream_protocol_error(s, e, stream);
      break;
    case ELEMENT_ACTIVATE_STREAM:
      // An activation is also accepted while an abort is unanswered, and on_activate_stream then
      // cleans up the old file first.
      if (down && (state == STREAM_IDLE || state == STREAM_WAITING_ABORT_ACK))
        on_activate_stream(stream, e);
      else
        stream_protocol_error(s, e, stream);
      break;
    case ELEMENT_FILE_COMPLETE:
      if (down)
        unexpected_element(s, e);
      else
        on_file_complete(stream, e);
      break;
    case ELEMENT_ABORT_ACK:
      if (down) {
        on_abort_ack_download(stream, e);
      } else if (state == STREAM_WAITING_ABORT_ACK) {
        // The cleanup comes before the event, so that a thread woken by it finds the stream
        // already released. A negative event means there is none to post.
        stream_cleanup(stream, 1);
        if (stream->event >= 0) event_set(stream->event);
      } else {
        sinks_trace(s->sinks, "Unrequested %s data element received on an 'upload transfer\n",
                    type_name(e));
        SINKS_MESSAGE(s->sinks, ELEMENT_MSG_MALFORMED, 0, "server='%s'", server_name(s));
        session_fail(s, SESSION_EXIT_COMMUNICATION);
      }
      break;
    case ELEMENT_MANIFEST_INFORMATION:
      if (state == STREAM_RECEIVING_MANIFEST)
        decode_failed(s, manifest_decode_descriptors(stream->manifest, e,
                                                     manifest_descriptor_callback, s));
      else
        stream_protocol_error(s, e, stream);
      break;
    case ELEMENT_MANIFEST_RESPONSE:
      if (state == STREAM_RECEIVING_RESPONSES)
        decode_failed(s, manifest_decode_responses(stream->manifest, e, manifest_response_callback, s));
      else
        stream_protocol_error(s, e, stream);
      break;
    case ELEMENT_MANIFEST_TERMINATOR:
      if (!down && state == STREAM_RECEIVING_RESPONSES) {
        // NULL ends the decoding, as in on_manifest_end. The stream is released only on success,
        // since on an error decode_failed has already failed the session.
        int rc = manifest_decode_responses(stream->manifest, NULL, manifest_response_callback, s);
        decode_failed(s, rc);
        if (rc == 0) stream_cleanup(stream, 0);
        // The target's end may come after the last answer: it checks too.
        session_set_manifest_complete(s, 1);
      } else if (down && state == STREAM_RECEIVING_MANIFEST) {
        on_manifest_end(stream);
      } else {
        stream_protocol_error(s, e, stream);
      }
      break;
    // Element types without a case above are ignored and do not fail the session.
    default:
      break;
  }
}
