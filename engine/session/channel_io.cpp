/*
 * Carries bytes between a channel's callers and its transport. Both readers drain the line buffer
 * before asking the transport for more, which keeps the stream in order. Outgoing texts and data
 * elements wait in two linked queues; data_element_mode decides which one the outgoing callback
 * writes, until it is empty, the transport takes no more or a delay begins. The item being written
 * is detached into message_sending or element_sending, so a partial write resumes where it
 * stopped. A delay is a timer on a separate thread, whose callback enables sending again. Data
 * element mode must come before a bandwidth limit.
 */
#include "engine/session/channel.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/msg.h"
#include "engine/runtime/sev.h"
#include "engine/runtime/thread.h"
#include "engine/session/channel_record.h"

enum {
  LINE_READ_MAX = CHANNEL_LINE_SIZE - 1,  // a terminator always follows the data
  // Bytes reserved after a message's text. The terminator falls in them and a trace copy starts
  // behind them: for a 10-byte text the terminator is at offset 10 and the copy at offset 42.
  MESSAGE_SLACK = 32,
  // A data element due within this time is sent at once instead of waiting for a timer.
  BANDWIDTH_TIMER_THRESHOLD_US = 10,
};

static uint32_t socket_error(int value) {
  return errcode_make((unsigned long)value, ERRCODE_KIND_SOCKET);
}

// ---- Reading ----

static int channel_refuse_read(channel* ch, const char* format, uint32_t* error) {
  // The format must take exactly two strings, the type name and then the state name.
  channel_trace(ch, format, ch->type_name, channel_state_name(ch->state));
  SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_NOT_LOGGED_ON_READ, MSG_SEV_DEBUG, "type='%s' server='%s'",
                ch->type_name, ch->server_name);
  *error = socket_error(EINVAL);
  return 0;
}

int channel_read(channel* ch, void* buffer, int size, uint32_t* error) {
  uint32_t ignored = 0;
  // With a local stand in for a NULL error, the code below can store through the pointer without
  // testing it.
  if (error == NULL) error = &ignored;
  if (ch == NULL || buffer == NULL || size <= 0) {
    *error = socket_error(EINVAL);
    return -1;
  }
  channel_lock(ch);
  int result = -1;
  if (ch->state != CH_LOGGED_ON) {
    channel_refuse_read(
        ch, "Attempting to read from the %s channel but it is currently in state '%s'\n", error);
  } else {
    if (ch->ssl.trace)
      channel_trace(ch, "Attempting to read %d bytes from the %s channel\n", size, ch->type_name);
    channel_line_buffer* line = ch->line;
    // Buffered bytes go first and are never topped up from the transport: with 30 bytes buffered
    // and size 100 the call returns 30. The caller has to accept a short read.
    if (line->count > 0) {
      result = line->count < size ? line->count : size;
      memcpy(buffer, line->data + line->offset, (size_t)result);
      line->offset += result;
      line->count -= result;
      if (ch->ssl.trace)
        channel_trace(ch,
                      "The %s channel read completed with %d bytes copied from the line oriented "
                      "buffer\n",
                      ch->type_name, result);
    } else {
      // The line buffer is empty here, so reading straight into the caller's buffer cannot
      // overtake bytes that arrived earlier.
      result = channel_transport_read(ch, buffer, size, error);
      if (result < 0) result = -1;
    }
  }
  channel_unlock(ch);
  return result;
}

int channel_readline(channel* ch, char* buffer, int size, uint32_t* error) {
  uint32_t ignored = 0;
  if (error == NULL) error = &ignored;
  if (ch == NULL) {
    *error = socket_error(EINVAL);
    return CHANNEL_READ_ERROR;
  }
  channel_lock(ch);
  int result = CHANNEL_READ_ERROR;
  if (ch->state != CH_LOGGED_ON) {
    channel_refuse_read(
        ch, "Attempting read from the %s channel but it is currently in state '%s'\n", error);
  } else {
    if (ch->ssl.trace)
      channel_trace(ch, "Attempting to read a line of %d bytes or less from trhe %s channel\n",
                    size, ch->type_name);
    // The reader stays under the lock taken above, because it moves the offset and count of the
    // line buffer that channel_read also uses.
    result = channel_readline_locked(ch, buffer, size, error);
  }
  channel_unlock(ch);
  return result;
}

// Fills the empty line buffer: 0 filled, else the reader's result.
static int channel_fill_line_buffer(channel* ch, uint32_t* error) {
  channel_line_buffer* line = ch->line;
  // Called only when count is 0, since the read overwrites the buffer from its start. At most 2047
  // bytes are asked for, so the terminator stored below lands at index 2047 at the latest.
  int got = channel_transport_read(ch, line->data, LINE_READ_MAX, error);
  if (got > 0) {
    line->count = got;
    line->offset = 0;
    line->data[got] = '\0';
    return 0;
  }
  if (got == 0) return CHANNEL_READ_EOF;
  // A transport that would block is reported as a partial line, not as an error, so the caller can
  // simply try again when more bytes arrive.
  return ERRCODE_VALUE(*error) == EAGAIN ? CHANNEL_READ_PARTIAL : CHANNEL_READ_ERROR;
}

static void channel_consume(channel_line_buffer* line, int n) {
  line->offset += n;
  line->count -= n;
}

// A NUL right after the consumed bytes ends the line too.
static int channel_consume_nul(channel_line_buffer* line) {
  // The count test comes first, because once the buffer is used up the byte at offset is the
  // terminator added by the fill, not received data.
  if (line->count > 0 && line->data[line->offset] == '\0') {
    channel_consume(line, 1);
    return 1;
  }
  return 0;
}

// Takes one line out of the line buffer, filling it at most once per call. A line spread over
// several reads therefore comes back in pieces, each marked CHANNEL_READ_PARTIAL, and the caller
// joins them.
int channel_readline_locked(channel* ch, char* buffer, int size, uint32_t* error) {
  uint32_t ignored = 0;
  if (error == NULL) error = &ignored;
  channel_trace(ch, "The %s channel readline called with bufferSize: %d\n", ch->type_name, size);
  // Nothing has been consumed at this point, so the same line can still be read with a larger
  // buffer. One byte of data and the terminator are the least that is accepted.
  if (buffer == NULL || size < 2) return CHANNEL_READ_CUT;
  // Leaves an empty string behind when the fill below returns end of file, partial or error.
  buffer[0] = '\0';
  channel_line_buffer* line = ch->line;
  if (line->count == 0) {
    int filled = channel_fill_line_buffer(ch, error);
    if (filled != 0) return filled;
  } else if (ch->ssl.trace) {
    channel_trace(ch,
                  "The %s channel has %d bytes available in the line buffer at buffer offset %d "
                  "from previous readline invocation\n",
                  ch->type_name, line->count, line->offset);
  }
  const char* data = line->data + line->offset;
  int n = 0;
  while (n < line->count && data[n] != '\r' && data[n] != '\n' && data[n] != '\0') ++n;
  int result;
  int copied;
  // With "ab", CR, LF, "cd" buffered and size 10, n is 2 and end is 2: "ab" is copied, four bytes
  // are consumed and the result is 2. The next call finds "cd" with no line end, copies it and
  // returns CHANNEL_READ_PARTIAL.
  if (n < size - 1) {
    int end = 0;
    // Each test checks count before looking at the byte. CR followed by LF counts as one line end
    // of two bytes; either of them alone counts as one byte.
    if (n < line->count && data[n] == '\r') end = 1;
    if (n + end < line->count && data[n + end] == '\n') end++;
    memcpy(buffer, data, (size_t)n);
    copied = n;
    channel_consume(line, n + end);
    if (end > 0) {
      result = n;
    } else {
      // Without CR or LF the scan stopped at a NUL or ran out of data. Only a NUL makes the line
      // complete.
      result = channel_consume_nul(line) ? n : CHANNEL_READ_PARTIAL;
    }
  } else {
    // The line does not fit: size - 1 bytes are handed out, and the rest stays in the line buffer
    // for the next call.
    copied = size - 1;
    memcpy(buffer, data, (size_t)copied);
    channel_consume(line, copied);
    channel_consume_nul(line);
    result = CHANNEL_READ_CUT;
  }
  buffer[copied] = '\0';
  channel_trace(ch, "The %s channel readline - read_channel() = return: %d,  copyLength: %d\n",
                ch->type_name, result, copied);
  // One transport read can bring several lines. Those still in the line buffer cause no new
  // transport event, so another incoming callback is asked for if bytes wait.
  channel_feign_if_waiting(ch);
  return result;
}

// ---- Line records ----

// The free list is shared by the channel's thread, which reads lines, and the
// thread that closes the channel, which gives a partly read line back.
channel_line_record* channel_line_record_get(channel* ch) {
  if (ch == NULL) return NULL;
  channel_lock(ch);
  channel_line_record* record = ch->free_records;
  if (record != NULL) ch->free_records = record->next;
  channel_unlock(ch);
  // The lock covers only the unlinking from the free list; allocation happens outside it.
  if (record == NULL) {
    record = (channel_line_record*)calloc(1, sizeof *record);
    if (record == NULL) return NULL;
  }
  record->next = NULL;
  // A reused record still has its old position, room and length, so these are reset here for new
  // and reused records alike. The text array is one byte longer than room, which leaves space for
  // a terminator.
  record->write_position = record->text;
  record->room = CHANNEL_LINE_SIZE;
  record->length = 0;
  record->text[0] = '\0';
  return record;
}

void channel_line_record_put(channel* ch, channel_line_record* record) {
  if (ch == NULL || record == NULL) return;
  channel_lock(ch);
  // The record goes to the front of the list and may be handed out by the next
  // channel_line_record_get, so the caller must not touch it afterwards.
  record->next = ch->free_records;
  ch->free_records = record;
  channel_unlock(ch);
}

// ---- Outgoing text ----

static int bandwidth_delay_pending(const channel* ch) {
  return ch->data_element_mode && ch->bandwidth_timer != NULL;
}

static void channel_enable_outgoing_locked(channel* ch) {
  // Without a transport the flag stays as it was and queued items simply wait.
  if (ch->transport == NULL) return;
  channel_trace(ch, "Channel: enabling %s channel outgoing callbacks\n", ch->type_name);
  ch->outgoing_enabled =
      ch->ops->register_outgoing_callback(ch->transport, channel_outgoing_callback, ch) ? 1 : 0;
}

static void channel_feign_outgoing_if_room(channel* ch) {
  // The feigned event makes the outgoing callback run for items queued while the transport is
  // already writable.
  if (ch->transport != NULL && ch->ops->get_outgoing_send_capacity(ch->transport) > 0)
    ch->ops->feign_outgoing_event(ch->transport);
}

// Copies the text into a new message at the tail of the queue and sees that the outgoing callback
// will run. The caller holds the channel lock. When trace_text is given, it replaces the text in
// traces, which keeps a secret out of them.
int channel_queue_text(channel* ch, const char* text, const char* trace_text) {
  const char* shown = trace_text != NULL ? trace_text : text;
  if (ch->write_failed) {
    channel_trace(ch, "Discarded outgoing %s channel message: %s", ch->type_name, shown);
    return 0;
  }
  size_t length = strlen(text);
  // Zero when there is no separate trace text; otherwise the size includes its terminator.
  size_t trace_length = trace_text != NULL ? strlen(trace_text) + 1 : 0;
  channel_message* message =
      (channel_message*)malloc(sizeof *message + length + MESSAGE_SLACK + trace_length);
  if (message == NULL) {
    channel_trace(ch, "Unable to allocate a %s channel outgoing message buffer\n", ch->type_name);
    SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_NO_MESSAGE_MEMORY, 0, "msglen='%d'", (int)length);
    return 0;
  }
  message->next = NULL;
  // Structure, text and trace copy share one allocation, so a single free releases them together.
  message->text = (char*)(message + 1);
  memcpy(message->text, text, length + 1);
  if (trace_text != NULL) {
    char* copy = message->text + length + MESSAGE_SLACK;
    memcpy(copy, trace_text, trace_length);
    message->trace_text = copy;
  } else {
    message->trace_text = message->text;
  }
  message->length = (int)length;
  message->remaining = (int)length;
  message->send_position = message->text;
  if (ch->message_tail != NULL) {
    ch->message_tail->next = message;
  } else {
    ch->message_head = message;
  }
  ch->message_tail = message;

  if (!ch->outgoing_enabled) {
    // Enabling the callback now would end the delay early. The timer callback enables it when the
    // delay is over, so the item only needs to be queued.
    if (bandwidth_delay_pending(ch)) {
      channel_trace(ch,
                    "Channel: suppressing the enabling of %s channel outgoing callbacks - a "
                    "bandwidth delay timer is still pending\n",
                    ch->type_name);
      channel_trace(ch, "Enqueued outgoing %s channel message: %s", ch->type_name, shown);
      return 1;
    }
    channel_enable_outgoing_locked(ch);
  }
  channel_feign_outgoing_if_room(ch);
  channel_trace(ch, "Enqueued outgoing %s channel message: %s", ch->type_name, shown);
  return 1;
}

int channel_queue_message(channel* ch, const char* text) {
  if (ch == NULL || text == NULL) return 0;
  return channel_queue_text(ch, text, NULL);
}

void channel_free_messages(channel* ch) {
  // The message being sent was unlinked from the queue when it was started, so the loop below
  // would not reach it. No lock is taken here.
  free(ch->message_sending);
  ch->message_sending = NULL;
  while (ch->message_head != NULL) {
    channel_message* next = ch->message_head->next;
    free(ch->message_head);
    ch->message_head = next;
  }
  ch->message_tail = NULL;
}

static int channel_refuse_enqueue(channel* ch) {
  channel_trace(ch, "Attempting enqueue to the %s channel but it is currently in state '%s'\n",
                ch->type_name, channel_state_name(ch->state));
  SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_NOT_LOGGED_ON_WRITE, 0, "type='%s' server='%s'",
                ch->type_name, ch->server_name);
  return 0;
}

int channel_enqueue_secret(channel* ch, const char* text, const char* shown) {
  if (ch == NULL || text == NULL) return 0;
  channel_lock(ch);
  // The state test and the queuing share one hold of the lock, so the channel cannot leave the
  // logged-on state between them under that lock.
  int ok =
      ch->state == CH_LOGGED_ON ? channel_queue_text(ch, text, shown) : channel_refuse_enqueue(ch);
  channel_unlock(ch);
  return ok;
}

int channel_enqueue_message(channel* ch, const char* text) {
  return channel_enqueue_secret(ch, text, NULL);
}

// ---- Outgoing data elements ----

int channel_enqueue_data_element(channel* ch, data_element* element) {
  if (ch == NULL || element == NULL) return 0;
  channel_lock(ch);
  // On refusal the element is neither queued nor released; it remains the caller's.
  if (ch->state != CH_LOGGED_ON) {
    channel_refuse_enqueue(ch);
    channel_unlock(ch);
    return 0;
  }
  element->next = NULL;
  // Zero marks the element as not yet counted against the bandwidth limit; see
  // channel_schedule_element.
  element->send_time = 0;
  if (ch->element_tail != NULL) {
    ch->element_tail->next = element;
  } else {
    ch->element_head = element;
  }
  ch->element_tail = element;
  if (ch->outgoing_enabled) {
    channel_feign_outgoing_if_room(ch);
  } else if (bandwidth_delay_pending(ch)) {
    channel_trace(ch,
                  "Channel: suppressing the enabling of %s channel outgoing callbacks - a "
                  "bandwidth delay timer is still pending\n",
                  ch->type_name);
  } else {
    channel_enable_outgoing_locked(ch);
    channel_feign_outgoing_if_room(ch);
  }
  // Traced before the unlock, because afterwards the outgoing callback may send the element and
  // release it to the pool.
  channel_trace(ch, "Enqueued outgoing %s channel %s data element of length %d bytes",
                ch->type_name, data_element_type_name(data_element_type(element)),
                data_element_length_field(element));
  channel_unlock(ch);
  return 1;
}

int channel_messages_sent(channel* ch) {
  if (ch == NULL) return 1;
  channel_lock(ch);
  int sent = (ch->message_sending == NULL && ch->message_head == NULL) || ch->write_failed ||
             ch->state != CH_LOGGED_ON;
  channel_unlock(ch);
  return sent;
}

int channel_set_data_element_mode(channel* ch, data_element_pool* pool) {
  if (ch == NULL) return 0;
  channel_lock(ch);
  // Once the mode is set, the outgoing callback no longer looks at the text queue, so a text still
  // waiting or half written would be left unsent.
  int ok = ch->state == CH_LOGGED_ON && ch->message_sending == NULL && ch->message_head == NULL;
  if (ok) {
    ch->pool = pool;
    ch->data_element_mode = 1;
    // Only elements follow, all through TLS: many small ones come per read.
    if (ch->ssl.in_use) channel_ssl_read_ahead(&ch->ssl);
  }
  channel_unlock(ch);
  return ok;
}

// ---- Incoming callbacks ----

void channel_enable_incoming(channel* ch, channel_callback_fn callback, void* argument) {
  if (ch == NULL) return;
  channel_lock(ch);
  if (ch->state == CH_LOGGED_ON) {
    // Callback and argument are stored before events are enabled, so that
    // channel_incoming_callback finds them on its first run.
    ch->incoming_callback = callback;
    ch->incoming_argument = argument;
    channel_enable_incoming_locked(ch);
    channel_feign_if_waiting(ch);
  } else {
    channel_trace(
        ch, "Attempting enable %s channel incoming callbacks, but it is currently in state '%s'\n",
        ch->type_name, channel_state_name(ch->state));
    SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_NOT_LOGGED_ON_READ, MSG_SEV_DEBUG, "type='%s' server='%s'",
                  ch->type_name, ch->server_name);
  }
  channel_unlock(ch);
}

void channel_disable_incoming(channel* ch, const char* reason) {
  if (ch == NULL) return;
  channel_lock(ch);
  channel_disable_incoming_locked(ch, reason != NULL ? reason : "");
  ch->incoming_callback = NULL;
  ch->incoming_argument = NULL;
  channel_unlock(ch);
}

void channel_feign_incoming(channel* ch) {
  if (ch == NULL) return;
  channel_lock(ch);
  channel_feign_if_waiting(ch);
  channel_unlock(ch);
}

void channel_incoming_callback(void* argument) {
  channel* ch = (channel*)argument;
  channel_trace(ch, "Channel: %s channel incoming callback is invoked\n", ch->type_name);
  channel_lock(ch);
  // The pair is copied under one hold of the lock, so a function is not combined with the argument
  // of another registration. The call itself is made after this lock has been released.
  channel_callback_fn callback = ch->incoming_callback;
  void* callback_argument = ch->incoming_argument;
  channel_unlock(ch);
  if (callback != NULL) callback(callback_argument);
  channel_trace(ch, "Channel: %s channel incoming callback is complete\n", ch->type_name);
}

// ---- Outgoing callback ----

static void channel_write_failed(channel* ch, uint32_t error) {
  if (ERRCODE_VALUE(error) == EAGAIN) {
    // The transport calls again once it can take more.
    channel_trace(ch, "Channel write operation would block\n");
    return;
  }
  channel_disable_outgoing_locked(ch, "Channel error occured");
  // From here on channel_queue_text discards new texts and channel_messages_sent reports 1, so a
  // caller waiting for the queue to drain does not wait for texts that cannot go out.
  ch->write_failed = 1;
}

static void channel_send_messages(channel* ch) {
  for (;;) {
    // A message left from an earlier callback is finished before the next is taken from the queue;
    // starting another would mix their bytes in the stream.
    channel_message* message = ch->message_sending;
    if (message == NULL) {
      message = ch->message_head;
      if (message == NULL) {
        channel_disable_outgoing_locked(ch, "Nothing more to send");
        return;
      }
      ch->message_head = message->next;
      if (ch->message_head == NULL) ch->message_tail = NULL;
      message->next = NULL;
      message->remaining = message->length;
      message->send_position = message->text;
      ch->message_sending = message;
    }
    if (message->remaining > 0) {
      uint32_t error = 0;
      int written = channel_transport_write(ch, message->send_position, message->remaining, &error);
      // A write of 0 bytes is handled like a negative result. Unless the transport set error to
      // EAGAIN, the channel is marked as failed.
      if (written <= 0) {
        channel_write_failed(ch, error);
        return;
      }
      // If 60 of 100 bytes are written, remaining becomes 40 and the loop tries again at offset
      // 60. When the transport would block, these fields keep the position for the next callback.
      message->send_position += written;
      message->remaining -= written;
      if (message->remaining > 0) {
        channel_trace(ch, "Sent %d bytes of a %s channel message: %s", written, ch->type_name,
                      message->trace_text);
        continue;
      }
    }
    channel_trace(ch, "Sent a complete %s channel message: %s", ch->type_name, message->trace_text);
    ch->message_sending = NULL;
    free(message);
  }
}

static int element_wire_length(const data_element* element) {
  return DATA_ELEMENT_HEADER_SIZE + data_element_length_field(element);
}

// Microseconds until the element may go; it is counted once, when first scheduled.
static int64_t channel_schedule_element(channel* ch, data_element* element) {
  int64_t now = time_mono_now_us();
  // The header counts towards the limit as well as the data. Storing the result keeps a held
  // element from being counted again after its delay: with send_time 5000, a call at 1000 gives a
  // wait of 4000, and one at 5003 gives -3, so it goes.
  if (element->send_time == 0)
    element->send_time = now + pacer_count(&ch->bandwidth, element_wire_length(element), now);
  return element->send_time - now;
}

static void channel_bandwidth_timer_callback(void* argument, sevTimer*, sevContext*);

// 1 when a delay timer now holds the head element back.
static int channel_hold_element(channel* ch, int64_t wait_us) {
  // With outgoing callbacks off, the transport does not keep calling for an element that may not
  // go yet.
  channel_disable_outgoing_locked(ch, "Bandwidth limit exceeded");
  channel_trace(ch, "Registering a bandwidth delay timer for %d ms\n", (int)(wait_us / 1000));
  if (ch->bandwidth_events != NULL &&
      sevRegisterTimerUs(ch->bandwidth_events, wait_us, 0, channel_bandwidth_timer_callback, ch,
                         &ch->bandwidth_timer))
    return 1;
  // Without a timer the element goes now rather than never.
  if (!ch->outgoing_enabled) channel_enable_outgoing_locked(ch);
  return 0;
}

static void channel_send_elements(channel* ch) {
  for (;;) {
    data_element* element = ch->element_sending;
    if (element == NULL) {
      if (ch->element_head == NULL) {
        channel_disable_outgoing_locked(ch, "Nothing more to send");
        return;
      }
      // A pending timer holds back only elements not yet started. One already in element_sending
      // skips this test and is written to its end.
      if (ch->bandwidth_timer != NULL) {
        channel_disable_outgoing_locked(ch, "Bandwidth delay is still pending");
        return;
      }
      int64_t wait_us = channel_schedule_element(ch, ch->element_head);
      // The head is still linked in the queue here, so a hold needs no undoing. A wait of 10
      // microseconds or less, or a timer that could not be registered, lets it go now.
      if (wait_us > BANDWIDTH_TIMER_THRESHOLD_US && channel_hold_element(ch, wait_us)) return;
      element = ch->element_head;
      ch->element_head = element->next;
      if (ch->element_head == NULL) ch->element_tail = NULL;
      element->next = NULL;
      ch->element_sending = element;
    }
    int type = data_element_type(element);
    if (element->remaining > 0) {
      uint32_t error = 0;
      int written = channel_transport_write(ch, element->cursor, element->remaining, &error);
      if (written <= 0) {
        channel_write_failed(ch, error);
        return;
      }
      element->cursor += written;
      element->remaining -= written;
      if (element->remaining > 0) {
        channel_trace(ch,
                      "Sent %d bytes of %s channel %s data element, seq=%d, length=%d, %d bytes "
                      "remaining\n",
                      written, ch->type_name, data_element_type_name(type), element->sequence,
                      element_wire_length(element), element->remaining);
        continue;
      }
    }
    channel_trace(ch, "Sent a complete %s channel %s data element, seq=%d, length=%d\n",
                  ch->type_name, data_element_type_name(type), element->sequence,
                  element_wire_length(element));
    // Cleared before the release, so the channel keeps no pointer to an element that the pool may
    // hand out again.
    ch->element_sending = NULL;
    data_element_release(ch->pool, element);
  }
}

void channel_write_queued(channel* ch) {
  if (ch == NULL) return;
  channel_lock(ch);
  // Does nothing while outgoing callbacks are disabled, as they are during a bandwidth delay, so a
  // direct call cannot bypass the limit.
  if (ch->state == CH_LOGGED_ON && ch->data_element_mode && ch->outgoing_enabled)
    channel_send_elements(ch);
  channel_unlock(ch);
}

void channel_outgoing_callback(void* argument) {
  channel* ch = (channel*)argument;
  channel_trace(ch, "Channel: %s channel outgoing callback is invoked\n", ch->type_name);
  // Always under the lock: before logon the initiating thread may still be
  // queuing while this runs.
  channel_lock(ch);
  if (ch->data_element_mode) {
    channel_send_elements(ch);
  } else {
    channel_send_messages(ch);
  }
  channel_unlock(ch);
  channel_trace(ch, "Channel: %s channel outgoing callback is complete\n", ch->type_name);
}

// ---- Bandwidth limit ----

static void channel_bandwidth_timer_callback(void* argument, sevTimer*, sevContext*) {
  channel* ch = (channel*)argument;
  channel_trace(ch, "The %s channel bandwidth delay timer calback is invoked\n", ch->type_name);
  channel_lock(ch);
  // Must be cleared before sending is enabled: channel_send_elements takes a non-NULL timer as a
  // delay still pending and would stop again.
  ch->bandwidth_timer = NULL;
  // A channel shut down meanwhile sends nothing more.
  if (ch->state == CH_LOGGED_ON) {
    if (!ch->outgoing_enabled) channel_enable_outgoing_locked(ch);
    channel_feign_outgoing_if_room(ch);
  }
  channel_unlock(ch);
  channel_trace(ch, "The %s channel bandwidth delay timer calback is complete\n", ch->type_name);
}

// Runs the event loop that fires the delay timers and owns the shutdown of its context.
int channel_bandwidth_thread(void* argument) {
  channel* ch = (channel*)argument;
  channel_trace(ch, "The %s channel bandwidth thread starts\n", ch->type_name);
  channel_lock(ch);
  sevContext* events = ch->bandwidth_events;
  channel_unlock(ch);
  sevMainloop(events);
  channel_lock(ch);
  // Done in one hold of the lock: the timer goes before its context, and bandwidth_events becomes
  // NULL so that channel_hold_element no longer registers timers there and sends without delay.
  sevDeregisterTimer(events, &ch->bandwidth_timer);
  ch->bandwidth_events = NULL;
  sevFree(events);
  channel_unlock(ch);
  channel_trace(ch, "The %s channel bandwidth thread terminates\n", ch->type_name);
  return 0;
}

// Starts the bandwidth thread with its event context: 1, or 0.
static int channel_start_bandwidth_thread(channel* ch) {
  // Made here, not on the thread, so a delay timer can be registered as soon as this returns.
  ch->bandwidth_events = sevCreateBasic(1);
  if (ch->bandwidth_events != NULL)
    ch->bandwidth_thread = thread_create(channel_bandwidth_thread, ch);
  // The thread value was negative on entry and stays so if no context could be made, so this one
  // test covers both failures.
  if (ch->bandwidth_thread >= 0) return 1;
  if (ch->bandwidth_events != NULL) sevFree(ch->bandwidth_events);
  ch->bandwidth_events = NULL;
  channel_trace(ch, "Unable to start the %s channel bandwidth thread\n", ch->type_name);
  // A limit of 0 means unlimited; with no thread to time delays, elements go out unpaced.
  pacer_set_limit(&ch->bandwidth, 0, 0);
  return 0;
}

int channel_set_bandwidth(channel* ch, int bytes_per_second) {
  if (ch == NULL) return 0;
  channel_lock(ch);
  int ok = ch->state == CH_LOGGED_ON && ch->data_element_mode;
  // A negative thread value means not started yet. Later calls only change the limit and keep the
  // running thread.
  if (ok && ch->bandwidth_thread < 0) ok = channel_start_bandwidth_thread(ch);
  if (ok) {
    pacer_set_limit(&ch->bandwidth, bytes_per_second, time_mono_now_us());
    // The limit is read back from the pacer, so the trace shows what is in force and not merely
    // what was asked for.
    if (ch->bandwidth.limit == 0) {
      channel_trace(ch, "The %s channel bandwidth limit has been set to unlimited", ch->type_name);
    } else {
      channel_trace(ch, "The %s channel bandwidth limit has been set to %d bytes/second",
                    ch->type_name, (int)ch->bandwidth.limit);
    }
  }
  channel_unlock(ch);
  return ok;
}
