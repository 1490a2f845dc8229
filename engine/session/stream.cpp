/*
 * Turns text and filled buffers into numbered elements on the session's data channel, and tracks
 * the state of the two streams that send them. A buffer comes from the session's pool, is filled
 * by the caller or here, and is then queued, or goes back to the pool when the session ends or the
 * channel declines it. The data lock covers numbering and queuing together, and the ended flag is
 * checked before each queuing. The manifest codec pulls its buffers through a provider that sends
 * the full one before it waits for the next.
 */
#include "engine/session/stream.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "engine/runtime/thread.h"
#include "engine/session/channel.h"
#include "engine/wire/manifest_element.h"
#include "engine/session/session_record.h"

enum { TERMINATION_CHECK_MS = 1000 };  // waits re-check the session's end this often

// ---- States ----

const char* stream_state_name(int state) {
  // Indexed by the STREAM_ values, so the order must match the enum: nine names for 0 to
  // STREAM_THREAD_COMPLETE.
  static const char* const names[] = {"unitialized",
                                      "idle",
                                      "receiving transfer manifest",
                                      "receiving transfer manifest responses",
                                      "receiving file",
                                      "sending file",
                                      "closing file",
                                      "waiting for an abort acknowledgment",
                                      "working thread is complete"};
  if (state < 0 || state > STREAM_THREAD_COMPLETE) return "unknown";
  return names[state];
}

void stream_set_state(session_stream* stream, int state, const char* detail) {
  if (!stream->session || stream->state == state) return;
  stream->state = state;
  sinks_trace(stream->session->sinks, "The stream %d state is now: %s %s\n", stream->id,
              stream_state_name(state), detail ? detail : "");
}

void session_streams_set_idle(session* s) {
  for (session_stream& stream : s->streams)
    if (stream.state < STREAM_IDLE) stream_set_state(&stream, STREAM_IDLE, "");
}

// ---- Elements ----

data_element* stream_output_element(session* s, int force) {
  data_element* element = data_element_get(s->pool, DATA_ELEMENT_OUTPUT, force);
  if (!element) return NULL;
  // Both streams' events go into every output buffer, so that a returned
  // buffer wakes whichever stream waits for one.
  element->events[0] = s->streams[0].event;
  element->events[1] = s->streams[1].event;
  return element;
}

void stream_send_element(session_stream* stream, data_element* element, int type) {
  session* s = stream->session;
  session_data_lock(s);
  if (session_terminating(s) || !s->data_channel) {
    data_element_release(s->pool, element);
  } else {
    // The number is taken and the element queued under one hold of the data lock; otherwise two
    // streams could queue their elements out of sequence order.
    data_element_finish(element, type, stream->id, s->outgoing_sequence++);
    data_element_trace(s->sinks, element, DATA_ELEMENT_TRACE_ENQUEUING);
    if (!channel_enqueue_data_element(s->data_channel, element))
      data_element_release(s->pool, element);
  }
  session_data_unlock(s);
}

void stream_send_packed(session_stream* stream, data_element* element, int bytes) {
  session* s = stream->session;
  session_data_lock(s);
  if (session_terminating(s) || !s->data_channel || bytes <= 0) {
    data_element_release(s->pool, element);
  } else {
    // bytes counts every header in the buffer, while payload_length leaves out just the first, so
    // the later headers count as payload. The whole buffer uses up a single sequence number.
    element->payload_length = bytes - DATA_ELEMENT_HEADER_SIZE;
    element->cursor = element->bytes;
    element->remaining = bytes;
    element->sequence = s->outgoing_sequence++;
    element->send_time = 0;
    data_element_trace(s->sinks, element, DATA_ELEMENT_TRACE_ENQUEUING);
    if (!channel_enqueue_data_element(s->data_channel, element))
      data_element_release(s->pool, element);
  }
  session_data_unlock(s);
}

int stream_pack_text(session_stream* stream, data_element* element, int offset, int type,
                     const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A text of 256 characters or more is refused here, not cut; 255 still fit with the NUL.
  if (length < 0 || length >= (int)sizeof text) return -1;
  if (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
  // "abc\n" becomes "abc" with payload 4, while "" and "\n" both give payload 0, a bare header.
  int payload = length > 0 ? length + 1 : 0;
  int end = offset + DATA_ELEMENT_HEADER_SIZE + payload;
  // Nothing has been written to the buffer yet, so after -1 the elements packed before offset are
  // intact and can still be sent.
  if (offset < 0 || end > (int)sizeof element->bytes) return -1;
  unsigned char* at = element->bytes + offset;
  at[0] = (unsigned char)type;
  at[1] = (unsigned char)stream->id;
  be16_write(at + 2, (uint16_t)payload);
  memcpy(at + DATA_ELEMENT_HEADER_SIZE, text, (size_t)payload);
  return end;
}

// Writes a text payload: the NUL counted, one final newline dropped.
static void set_text_payload(data_element* element, int prefix, const char* format, va_list args) {
  char* payload = (char*)element->bytes + DATA_ELEMENT_HEADER_SIZE;
  int room = DATA_ELEMENT_PAYLOAD_MAX - prefix;
  int length = vsnprintf(payload + prefix, (size_t)room, format, args);
  if (length < 0) length = 0;
  // vsnprintf returns the length the text would have had; cutting it to room - 1 keeps the count,
  // prefix and NUL included, within DATA_ELEMENT_PAYLOAD_MAX. With the prefix "7 " and the text
  // "gone\n", the length goes from 5 to 7, then 6 without the newline, and the payload is 7.
  if (length >= room) length = room - 1;
  length += prefix;
  if (length > 0 && payload[length - 1] == '\n') payload[--length] = '\0';
  element->payload_length = length > 0 ? length + 1 : 0;
}

void stream_send_text_element(session_stream* stream, int type, const char* format, ...) {
  session* s = stream->session;
  // Forced past the pool's maximum, so this call doesn't wait for a returned buffer, and NULL is
  // treated as a memory failure that ends the transfer.
  data_element* element = stream_output_element(s, 1);
  if (!element) {
    session_fail(s, SESSION_EXIT_MEMORY);
    return;
  }
  int prefix = 0;
  if (type == ELEMENT_ABORT) {
    uint32_t sequence = stream->current ? stream->current->sequence : 0;
    // 16 bytes hold the longest number, 11 characters with its sign, plus the space and the NUL
    // that the text then overwrites.
    prefix = snprintf((char*)element->bytes + DATA_ELEMENT_HEADER_SIZE, 16, "%d ", (int)sequence);
    stream_set_state(stream, STREAM_WAITING_ABORT_ACK, "");
  }
  va_list args;
  va_start(args, format);
  set_text_payload(element, prefix, format, args);
  va_end(args);
  stream_send_element(stream, element, type);
}

void stream_send_text(session_stream* stream, data_element* element, int type, const char* format,
                      ...) {
  va_list args;
  va_start(args, format);
  set_text_payload(element, 0, format, args);
  va_end(args);
  stream_send_element(stream, element, type);
}

// Waits for the stream's event with the data lock given up: 1 to go on, 0
// once the session ends.
static int wait_for_buffer(session_stream* stream) {
  session* s = stream->session;
  // Gives up one level of the recursive lock, so the caller must hold it exactly once; a deeper
  // hold would keep other threads out during the wait.
  session_data_unlock(s);
  int ended = session_terminating(s);
  // The result isn't needed: after a timeout the caller simply asks the pool again, and the limit
  // keeps a missed wake-up from hiding the session's end for long.
  if (!ended) event_wait(stream->event, TERMINATION_CHECK_MS);
  session_data_lock(s);
  return !ended && !session_terminating(s);
}

data_element* stream_element_provider(void* context, data_element* buffer, int request) {
  session_stream* stream = (session_stream*)context;
  session* s = stream->session;
  session_data_lock(s);
  data_element* next = NULL;
  if (request == PROVIDER_NEXT || request == PROVIDER_NEXT_FORCED) {
    // The full buffer goes out before the next is requested, under the type already in its header.
    // The send takes the data lock a second time, which works because the lock is recursive.
    if (buffer) stream_send_element(stream, buffer, data_element_type(buffer));
    while (!session_terminating(s)) {
      next = stream_output_element(s, request == PROVIDER_NEXT_FORCED);
      if (next) break;
      if (!wait_for_buffer(stream)) break;
    }
  } else if (request == PROVIDER_LAST) {
    // An empty last buffer goes back to the pool unsent and uses no sequence number.
    if (buffer && buffer->payload_length > 0)
      stream_send_element(stream, buffer, data_element_type(buffer));
    else if (buffer)
      data_element_release(s->pool, buffer);
  } else {
    data_element_release(s->pool, buffer);
    session_fail(s, SESSION_EXIT_INTERNAL);
  }
  session_data_unlock(s);
  return next;
}

int stream_manifest_exit_code(int status) {
  if (status == MANIFEST_ERROR_HALTED) return SESSION_EXIT_NONE;  // the session ends already
  if (status == MANIFEST_ERROR_REFUSED) return SESSION_EXIT_MANIFEST;
  return status == MANIFEST_ERROR_STOPPED ? SESSION_EXIT_MEMORY : SESSION_EXIT_ZLIB;
}
