#pragma once
// The inside of an engine channel, shared by channel.cpp (record, connect,
// logon, TLS suspension, close), channel_init.cpp (the exchange with the
// process controller) and channel_io.cpp (the data path). Other modules use
// channel.h only.

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "engine/runtime/pacer.h"
#include "engine/runtime/sev.h"
#include "engine/session/channel.h"
#include "engine/transport/channel_ssl.h"

// One queued text; text (and trace_text, when set) live in the same allocation.
typedef struct channel_message {
  struct channel_message* next;
  const char* send_position;
  int remaining;
  int length;
  const char* trace_text;  // what traces show: the text with secrets masked
  char* text;
} channel_message;

typedef struct channel_line_buffer {
  int offset;  // first unread byte
  int count;   // unread bytes
  char data[CHANNEL_LINE_SIZE];
} channel_line_buffer;

// Bytes of the PQZ parameter block that hold the value of a masked property.
typedef struct channel_mask_range {
  int start;
  int end;
} channel_mask_range;

struct channel {
  char* type_name;
  char* server_name;
  int port;
  int authentication_mode;
  int encryption_mode;
  SSL_CTX* ssl_context;
  const session_sinks* sinks;
  transport_trace_fn transport_trace;
  void* transport_trace_context;
  void* transport_options;  // &http_proxy, &udp or NULL
  char http_proxy[CHANNEL_PROXY_TEXT_MAX + 1];
  udp_options udp;
  char* user_name;
  char* password;  // wiped when freed
  int protocol;
  int64_t deadline;  // µs on time_mono_now_us; 0 none
  prop_table* properties;

  char* pqz_block;
  int pqz_offset;
  int pqz_length;
  channel_mask_range* pqz_masks;
  int pqz_mask_count;
  int pqz_mask_capacity;

  int state;
  struct sockaddr_storage local_address;
  int lock;
  int abort_lock;  // guards transport against abort_initialization and close
  int wake_fd;     // eventfd: readable once abort or close cuts the waits short
  unsigned char aborted;  // under abort_lock; a connect or logon then fails at once
  int event_thread;
  int bandwidth_thread;
  unsigned char incoming_enabled;
  unsigned char outgoing_enabled;
  const transport_ops* ops;
  void* transport;
  BIO* bio;
  channel_ssl ssl;
  channel_verify_context verify;
  int root_depth;
  unsigned char identity_verified;
  unsigned char ssl_handshake_succeeded;
  unsigned char refusal;  // CHANNEL_REFUSAL_*: why the connect failed, when it is known
  int peer_version;
  unsigned char write_failed;
  unsigned char lock_trace;
  unsigned char data_channel_ready;

  pacer bandwidth;  // counts elements' wire bytes
  sevContext* bandwidth_events;
  sevTimer* bandwidth_timer;

  channel_message* message_head;
  channel_message* message_tail;
  channel_message* message_sending;
  data_element* element_head;
  data_element* element_tail;
  data_element* element_sending;

  channel_callback_fn incoming_callback;
  void* incoming_argument;
  channel_callback_fn failure_callback;
  void* failure_argument;

  channel_line_record* free_records;
  channel_line_record* init_record;
  unsigned char discard_truncated;
  int init_event;
  int init_waiters;     // threads inside the wait of connect or logon
  int init_left_event;  // set when one of them has finished with the channel

  unsigned char data_element_mode;
  data_element_pool* pool;
  channel_line_buffer* line;
};

// ---- Sinks ----

void channel_trace(const channel* ch, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Copies text into out (size bytes, terminated) with the value of every
// name=value pair whose property is masked in dumps replaced by "******".
void channel_mask_text(const char* text, char* out, size_t size);

// ---- Lock and state ----

void channel_lock(channel* ch);
void channel_unlock(channel* ch);
void channel_set_state(channel* ch, int state);
// Why an initialisation ends, by the state at that moment.
const char* channel_state_reason(int state);

// ---- Transport (lock held) ----

// Bytes wait in the line buffer, inside TLS or in the transport.
int channel_bytes_waiting(channel* ch);
void channel_feign_if_waiting(channel* ch);
// Registers the initialisation callback below the logged-on state, else the
// incoming callback, unless one is registered.
void channel_enable_incoming_locked(channel* ch);
void channel_disable_incoming_locked(channel* ch, const char* reason);
void channel_disable_outgoing_locked(channel* ch, const char* reason);
// TLS while it is in use, else the plain BIO.
int channel_transport_read(channel* ch, void* buffer, int size, uint32_t* error);
int channel_transport_write(channel* ch, const void* data, int length, uint32_t* error);

// ---- Outgoing text (lock held) ----

// channel_queue_message with a separate text for the traces (NULL: text).
int channel_queue_text(channel* ch, const char* text, const char* trace_text);
void channel_free_messages(channel* ch);

// ---- Initialisation exchange (channel_init.cpp) ----

void channel_init_callback(void* argument);
void channel_end_initialization(channel* ch);
// Builds the PQZ parameter block from every property: the number of
// properties, 0 or -1 on failure.
int channel_pqz_block_build(channel* ch);
void channel_pqz_block_free(channel* ch);

// ---- Data path (channel_io.cpp) ----

void channel_incoming_callback(void* argument);
void channel_outgoing_callback(void* argument);
int channel_bandwidth_thread(void* argument);
