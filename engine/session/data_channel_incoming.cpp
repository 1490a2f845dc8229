#include "engine/session/data_channel_incoming.h"

#include <errno.h>
#include <string.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/msg.h"
#include "engine/runtime/thread.h"
#include "engine/session/channel.h"
#include "engine/wire/data_element.h"
#include "engine/session/element_processing.h"
#include "engine/session/manifest_stream.h"
#include "engine/session/peer_messages.h"
#include "engine/session/session_record.h"
#include "engine/session/stream.h"

enum {
  TERMINATION_CHECK_MS = 1000,  // the wait re-checks the session's end this often
  ELEMENTS_PER_CALL = 64,       // elements read in one incoming callback at most
};

static int session_state(session* s) {
  session_control_lock(s);
  int state = s->state;
  session_control_unlock(s);
  return state;
}

static const char* server_name(session* s) {
  return s->current_server_name ? s->current_server_name : "";
}

static void read_failed(session* s, uint32_t error) {
  const char* text = errcode_text(error);
  sinks_trace(s->sinks, "Error reading from the data channel: %s\n", text);
  SINKS_MESSAGE(s->sinks, DATA_CHANNEL_MSG_READ_ERROR, 0, "server='%s' err='%s'", server_name(s),
                text);
  session_fail(s, SESSION_EXIT_CONNECTION);
}

// ---- Text lines ----

static void on_data_channel_started(session* s, channel* ch) {
  session_set_channel_state(s, SESSION_CHANNEL_DATA, DATA_STATE_ACTIVE);
  session_control_lock(s);
  if (s->control_channel_state == CONTROL_STATE_AGENT_ACTIVE) {
    session_streams_set_idle(s);
    session_activate(s);
  } else {
    channel_disable_incoming(ch, "Control channel is not active yet");
  }
  session_control_unlock(s);
  if (!data_element_processing_start(s)) {
    sinks_trace(s->sinks, "Failed to start the data elememt processing thread\n");
    SINKS_MESSAGE(s->sinks, DATA_CHANNEL_MSG_NO_THREAD, 0, "server='%s'", server_name(s));
    session_fail(s, SESSION_EXIT_INTERNAL);
    return;
  }
  if (!channel_set_data_element_mode(ch, s->pool)) {
    SINKS_MESSAGE(s->sinks, DATA_CHANNEL_MSG_NO_ELEMENT_MODE, 0, "");
    session_fail(s, SESSION_EXIT_INTERNAL);
    return;
  }
  // A bandwidth change from another thread writes the throttle under the
  // control lock; once the state above is active it reaches the channel itself.
  session_control_lock(s);
  int throttle = s->direction == SESSION_SEND ? s->bandwidth_throttle : 0;
  session_control_unlock(s);
  if (throttle > 0) channel_set_bandwidth(ch, throttle);
}

// The state is written under the control lock by other threads (a cancel
// ends the transfer from its own thread).
static int data_state(session* s) {
  session_control_lock(s);
  int state = s->data_channel_state;
  session_control_unlock(s);
  return state;
}

static void on_text(session* s, channel* ch, const char* text) {
  switch (data_state(s)) {
    case DATA_STATE_WAITING_STARTED:
      if (strcmp(text, "#data_channel_started") == 0) on_data_channel_started(s, ch);
      break;
    case DATA_STATE_WAITING_SSL_RECONNECT:
      if (strcmp(text, "reinitializeSSL") == 0) {
        if (channel_ssl_renegotiate(ch, 0))
          session_set_channel_state(s, SESSION_CHANNEL_DATA, DATA_STATE_WAITING_STARTED);
        else
          session_fail(s, SESSION_EXIT_AUTHENTICATION);
      }
      break;
    case DATA_STATE_DISCONNECT_LAUNCH:
      if (strcmp(text, "launching execution interface") == 0)
        session_set_channel_state(s, SESSION_CHANNEL_DATA, DATA_STATE_WAITING_SSL_DISCONNECT);
      break;
    default:
      break;
  }
}

static void on_line(session* s, channel* ch, const char* line) {
  sinks_trace(s->sinks, "Received a data channel message: %s\n", line);
  if (channel_process_controller_line(ch, line)) {
    session_fail(s, SESSION_EXIT_AUTHORIZATION);
    return;
  }
  int record = msg_find_raw_header(line);
  if (record >= 0) {
    // Only a real message system can take a peer's record.
    if (s->sinks->message == msg_emit)
      msg_dispatch_raw((msg_system*)s->sinks->message_context, line + record);
    return;
  }
  const char* text = line;
  char source[MSG_SOURCE_SIZE];
  char source_info[MSG_SOURCE_INFO_SIZE];
  const char* display_text = NULL;
  if (msg_parse_display_fields(line, source, source_info, &display_text)) text = display_text;
  on_text(s, ch, text);
}

static void on_end_of_file(session* s, channel* ch) {
  if (data_state(s) == DATA_STATE_WAITING_SSL_DISCONNECT) {
    sinks_trace(s->sinks, "Expected data channel SSL renegotiation disconnect\n");
    session_set_channel_state(s, SESSION_CHANNEL_DATA, DATA_STATE_WAITING_SSL_RECONNECT);
    channel_ssl_suspend(ch);
    return;
  }
  sinks_trace(s->sinks, "End of file on the data channel");
  session_control_lock(s);
  const int ended = s->ended;
  session_control_unlock(s);
  // What ended the transfer, unless it had already ended.
  if (!ended)
    SINKS_MESSAGE(s->sinks, SESSION_MSG_CHANNEL_CLOSED, 0, "type='data' server='%s'",
                  server_name(s));
  session_fail(s, SESSION_EXIT_CONNECTION);
}

static void read_lines(session* s, channel* ch) {
  channel_line_record* record = s->data_partial ? s->data_partial : channel_line_record_get(ch);
  s->data_partial = NULL;
  if (!record) {
    channel_disable_incoming(ch, "No available buffers");
    return;
  }
  uint32_t error = 0;
  int rc = channel_readline(ch, record->write_position, record->room, &error);
  if (rc == CHANNEL_READ_PARTIAL) {
    int n = (int)strlen(record->write_position);
    record->write_position += n;
    record->room -= n;
    record->length += n;
    sinks_trace(s->sinks, "Received %d more bytes of data channel message: %s\n", n, record->text);
    s->data_partial = record;
    return;
  }
  if (rc == CHANNEL_READ_CUT) {
    sinks_trace(s->sinks, "Received a truncated data channel message: %s...\n", record->text);
  } else if (rc == CHANNEL_READ_ERROR) {
    if (session_state(s) != SESSION_STATE_WAITING_SLAVE_COMPLETION) read_failed(s, error);
  } else if (rc == CHANNEL_READ_EOF) {
    on_end_of_file(s, ch);
  } else {
    record->length += rc;
    on_line(s, ch, record->text);
  }
  channel_line_record_put(ch, record);
}

// ---- Data elements ----

// Reads into s->receiving until it is complete or nothing more is there: the
// element once complete, NULL when the rest comes with a later call or
// reading has stopped.
static data_element* read_one_element(session* s, channel* ch) {
  data_element* element = s->receiving;
  if (!element) {
    element = data_element_get(s->pool, DATA_ELEMENT_INPUT, 0);
    if (!element) {
      channel_disable_incoming(ch, "No available buffers");
      s->reading_paused = 1;
      return NULL;
    }
    s->reading_paused = 0;
    data_element_start_receive(element, s->incoming_sequence++);
    s->receiving = element;
  }
  for (;;) {
    uint32_t error = 0;
    int n = channel_read(ch, element->cursor, element->remaining, &error);
    if (n < 0 || (n == 0 && element->remaining > 0)) {
      int waiting = session_state(s) == SESSION_STATE_WAITING_SLAVE_COMPLETION;
      if (n < 0 && error == errcode_make(EAGAIN, ERRCODE_KIND_SOCKET)) {
        if (!waiting) sinks_trace(s->sinks, "Data channel read returns EWOULDBLOCK\n");
      } else if (!waiting) {
        if (n == 0) error = errcode_make(ECONNRESET, ERRCODE_KIND_SOCKET);
        read_failed(s, error);
      }
      return NULL;
    }
    int result = data_element_received(element, n, s->sinks);
    if (result == DATA_ELEMENT_BAD_LENGTH) {
      SINKS_MESSAGE(s->sinks, DATA_CHANNEL_MSG_BAD_LENGTH, 0, "type='%s' len='%d'",
                    data_element_type_name(data_element_type(element)),
                    data_element_length_field(element));
      s->receiving = NULL;
      data_element_release(s->pool, element);
      session_fail(s, SESSION_EXIT_COMMUNICATION);
      return NULL;
    }
    if (result == DATA_ELEMENT_COMPLETE) break;
  }
  s->receiving = NULL;
  data_element_trace(s->sinks, element, DATA_ELEMENT_TRACE_RECEIVED);
  return element;
}

// Whether an element just acted on left the channel to read on: not once the
// transfer ended or all its files are done (the channel is shut down then).
static int still_reading(session* s) {
  session_control_lock(s);
  int on = !s->ended && s->state < SESSION_STATE_WAITING_SLAVE_COMPLETION &&
           s->data_channel_state == DATA_STATE_ACTIVE;
  session_control_unlock(s);
  return on;
}

// Reads the elements that are there, up to a bound so that the channel's
// writes get their turn. A download acts on each here, on the channel's own
// thread: its work per element is short (its files are stored by the
// received store), and handing every element to another thread cost two
// context switches each. An upload's elements go to the data element
// processing thread, woken once for all of them.
static void read_elements(session* s, channel* ch) {
  int receiving = s->direction == SESSION_RECEIVE;
  int queued = 0;
  int count = 0;
  for (; count < ELEMENTS_PER_CALL; ++count) {
    data_element* element = read_one_element(s, ch);
    if (!element) break;
    if (receiving) {
      data_element_process(s, element);
      data_element_release(s->pool, element);
      if (!still_reading(s)) break;
      continue;
    }
    element->next = NULL;
    if (s->received_tail)
      s->received_tail->next = element;
    else
      s->received_head = element;
    s->received_tail = element;
    queued = 1;
  }
  // Bytes TLS holds already are not seen by the next wait: come back for
  // them, once what waits to be written has had its turn.
  if (count == ELEMENTS_PER_CALL) {
    channel_write_queued(ch);
    channel_feign_incoming(ch);
  }
  if (queued && s->data_event >= 0) event_set(s->data_event);
}

void data_channel_incoming_callback(void* argument) {
  session* s = (session*)argument;
  sinks_trace(s->sinks, "The data channel incoming callback is invoked\n");
  session_data_lock(s);
  channel* ch = s->data_channel;
  if (ch) {
    int state = data_state(s);
    if (state < DATA_STATE_ACTIVE)
      read_lines(s, ch);
    else if (state == DATA_STATE_ACTIVE)
      read_elements(s, ch);
  }
  session_data_unlock(s);
  sinks_trace(s->sinks, "The data channel incoming callback completes\n");
}

// ---- Activation ----

void session_activate(session* s) {
  session_data_lock(s);
  session_control_lock(s);
  int first = !s->ended && s->state < SESSION_STATE_ACTIVE;
  if (first) {
    session_set_state(s, SESSION_STATE_ACTIVE);
    session_streams_set_idle(s);
    peer_stats_timer_register(s);
    sinks_trace(s->sinks, "Register incoming callbacks for the data channel (activate session).\n");
    if (s->data_channel)
      channel_enable_incoming(s->data_channel, data_channel_incoming_callback, s);
  }
  int start_manifest = first && s->direction == SESSION_SEND && s->state == SESSION_STATE_ACTIVE;
  session_control_unlock(s);
  // The data lock is held: starting the manifest stream takes it, never the control lock.
  if (start_manifest) {
    if (manifest_stream_start(s))
      event_set(s->streams[0].event);
    else
      session_fail(s, SESSION_EXIT_MEMORY);
  }
  session_data_unlock(s);
}

// ---- The data element processing thread ----

static data_element* pop_received(session* s) {
  data_element* e = s->received_head;
  if (!e) return NULL;
  s->received_head = e->next;
  if (!s->received_head) s->received_tail = NULL;
  e->next = NULL;
  return e;
}

int data_element_processing_thread(void* argument) {
  session* s = (session*)argument;
  sinks_trace(s->sinks, "The data element processing thread starts\n");
  session_data_lock(s);
  while (!session_terminating(s)) {
    data_element* e = pop_received(s);
    if (!e) {
      session_data_unlock(s);
      event_wait(s->data_event, TERMINATION_CHECK_MS);
      session_data_lock(s);
      continue;
    }
    data_element_process(s, e);
    data_element_release(s->pool, e);
    if (s->reading_paused && s->data_channel) {
      sinks_trace(s->sinks,
                  "Register incoming callbacks for the data channel (data element thread).\n");
      s->reading_paused = 0;
      channel_enable_incoming(s->data_channel, data_channel_incoming_callback, s);
    }
  }
  session_data_unlock(s);
  sinks_trace(s->sinks, "The data element processing thread terminates\n");
  return 0;
}

int data_element_processing_start(session* s) {
  session_data_lock(s);
  if (s->data_thread < 0) s->data_thread = thread_create(data_element_processing_thread, s);
  int started = s->data_thread >= 0;
  session_data_unlock(s);
  return started;
}
