#pragma once
// The send stream: on an upload stream 1's work thread takes file items from
// the send list one at a time and sends each as data elements:
// activate_stream, an optional resume location, the file's data and a data
// terminator, or an abort when the file cannot be read. Ending a stream's file
// settles its item: completed, queued again or failed.

#include "engine/wire/file_item.h"
#include "engine/session/session.h"
#include "engine/session/stream.h"

enum {
  STREAM_FILE_DATA_MAX = 64000,  // file bytes per data element
  STREAM_ELEMENTS_PER_WAKE = 32,
};

enum {
  STREAM_MSG_OPEN_FAILED = 30151,     // "name='%s' err='%s'"
  STREAM_MSG_SOURCE_CHANGED = 30061,  // "name='%s' why='%s'"
  // A file opened and being sent that can no longer be read (its data, or
  // its state once its last bytes are read): "name='%s' err='%s'".
  STREAM_MSG_READ_FAILED = 41151,
};

// Queues the item for the file stream (session_queue_send, file_list.h) and,
// while the session is active, wakes the stream; a stream that cannot be
// started ends the transfer (code 12).
void session_requeue_send(session* session, file_item* item, int kind);

// Starts stream 1's work thread when it is not running and wakes it: 1, or 0
// when the thread cannot be started.
int send_stream_wake(session* session);
// Thread body of stream 1 on an upload.
int stream_work_thread(void* stream);

// Ends the stream's file: closes it, settles the current item (failed 1: a
// retry or a failed result; otherwise the completion processing), drops the
// manifest context and work path and makes the stream idle. Called with the
// data lock held.
void stream_cleanup(struct session_stream* stream, int failed);

// Drops what a stream still holds once its thread has stopped: open file,
// current item, manifest context, work path.
void stream_release(struct session_stream* stream);
