#pragma once
// Streams: stream 0 carries the transfer manifest, stream 1 the files. On an
// upload stream 1's work thread takes file items from the send list one at a
// time and sends each as data elements: activate_stream, an optional resume
// location, the file's data and a data terminator, or an abort when the file
// cannot be read. Per-file control elements of every module go through
// stream_send_text_element; the manifest codec gets its output elements from
// stream_element_provider.

#include "engine/session/session.h"
#include "engine/wire/data_element.h"

struct session_stream;

// Stream states.
enum {
  STREAM_UNINITIALIZED = 0,
  STREAM_IDLE = 1,
  STREAM_RECEIVING_MANIFEST = 2,
  STREAM_RECEIVING_RESPONSES = 3,
  STREAM_RECEIVING_FILE = 4,
  STREAM_SENDING_FILE = 5,
  STREAM_CLOSING_FILE = 6,
  STREAM_WAITING_ABORT_ACK = 7,
  STREAM_THREAD_COMPLETE = 8,
};

enum {
  STREAM_FILE_DATA_MAX = 64000,  // file bytes per data element
  STREAM_ELEMENTS_PER_WAKE = 32,
};

enum {
  STREAM_MSG_OPEN_FAILED = 30151,  // "name='%s' err='%s'"
  STREAM_MSG_NOT_TRANSFERABLE = 41147,  // severity 1, "name='%s'"
};

const char* stream_state_name(int state);
// Writes and traces the state when it changes; detail is the file path for
// "sending file" and "receiving file", "" otherwise.
void stream_set_state(struct session_stream* stream, int state, const char* detail);
// Every stream still below idle becomes idle.
void session_streams_set_idle(session* session);

// Starts stream 1's work thread when it is not running and wakes it: 1, or 0
// when the thread cannot be started.
int send_stream_wake(session* session);
// Thread body of stream 1 on an upload.
int stream_work_thread(void* stream);

// Formats a text payload (its NUL counted, one final newline dropped; an
// empty text has length 0) and queues it on the data channel as an element of
// the stream. An abort carries the current item's sequence number in front
// and moves the stream to "waiting for an abort acknowledgment".
void stream_send_text_element(struct session_stream* stream, int type, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The manifest codec's element provider (context: the stream).
data_element* stream_element_provider(void* stream, data_element* buffer, int request);

// Ends the stream's file: closes it, settles the current item (failed 1: a
// retry or a failed result; otherwise the completion processing), drops the
// manifest context and work path and makes the stream idle. Called with the
// data lock held.
void stream_cleanup(struct session_stream* stream, int failed);

// Drops what a stream still holds once its thread has stopped: open file,
// current item, manifest context, work path.
void stream_release(struct session_stream* stream);
