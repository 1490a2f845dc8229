#pragma once
// The session's two streams: stream 0 carries the transfer manifest, stream 1
// the files. Their states, the text elements every part sends on a stream
// (stream_send_text_element), and the output buffers the manifest codec and
// the send stream fill (stream_element_provider, stream_output_element).

#include "engine/wire/data_element.h"
#include "engine/session/session.h"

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
  STREAM_MSG_NOT_TRANSFERABLE = 41147,  // severity 1, "name='%s'"
};

const char* stream_state_name(int state);
// Writes and traces the state when it changes; detail is the file path for
// "sending file" and "receiving file", "" otherwise.
void stream_set_state(struct session_stream* stream, int state, const char* detail);
// Every stream still below idle becomes idle.
void session_streams_set_idle(session* session);

// Formats a text payload (its NUL counted, one final newline dropped; an
// empty text has length 0) and queues it on the data channel as an element of
// the stream. An abort carries the current item's sequence number in front
// and moves the stream to "waiting for an abort acknowledgment".
void stream_send_text_element(struct session_stream* stream, int type, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// An output buffer from the session's pool (beyond the pool's maximum only
// with force), marked so that its return wakes either stream; NULL when none
// can be had.
data_element* stream_output_element(session* session, int force);
// Numbers, traces and queues a filled output element of the stream; with the
// session ending, or no data channel to take it, the buffer goes back to the
// pool.
void stream_send_element(struct session_stream* stream, data_element* element, int type);
// Queues a buffer that holds `bytes` bytes of whole elements of the stream one
// after another, each with its own header (stream_pack_text): the channel
// writes them in one go. With the session ending, or no data channel to take
// it, the buffer goes back to the pool.
void stream_send_packed(struct session_stream* stream, data_element* element, int bytes);
// Appends a text element of the stream (its payload as stream_send_text
// writes it) at `offset` of the buffer: the offset after it, or -1 when it
// does not fit.
int stream_pack_text(struct session_stream* stream, data_element* element, int offset, int type,
                     const char* format, ...) __attribute__((format(printf, 5, 6)));
// Writes a text payload into element as stream_send_text_element does and
// sends it.
void stream_send_text(struct session_stream* stream, data_element* element, int type,
                      const char* format, ...) __attribute__((format(printf, 4, 5)));

// The manifest codec's element provider (context: the stream).
data_element* stream_element_provider(void* stream, data_element* buffer, int request);

// The completion code that ends a transfer whose manifest codec failed with
// status: none when a callback or the provider halted it (the session ends
// already), the manifest error for a size or offset no file can have, a
// memory failure for a malformed entry or no memory, anything else the
// compression's.
int stream_manifest_exit_code(int status);
