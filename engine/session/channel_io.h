#pragma once
// The data path of an engine channel (channel.h): text lines and bytes read
// through the channel's 2048-byte line buffer, the outgoing queues of text
// messages and data elements, the callbacks the transport runs on the
// channel's event-wait thread, and the bandwidth limit of a data channel.
//
// Reads and queuing need a logged-on channel, except the _locked / queue
// variants, which the channel's own initialisation exchange uses.

#include <stdint.h>

#include "engine/session/channel.h"
#include "engine/wire/data_element.h"

enum {
  CHANNEL_LINE_SIZE = 2048,  // line buffer and line record text
};

// Results of the line readers.
enum {
  CHANNEL_READ_EOF = -1,
  CHANNEL_READ_PARTIAL = -2,  // no line end yet; the bytes read are in the buffer
  CHANNEL_READ_ERROR = -3,    // *error holds the engine error code
  CHANNEL_READ_CUT = -4,      // buffer too small or line cut
};

// A line being assembled over several reads; reused through the channel's free list.
typedef struct channel_line_record {
  struct channel_line_record* next;
  char* write_position;  // into text
  int room;              // bytes left, CHANNEL_LINE_SIZE when fresh
  int length;            // bytes so far
  char text[CHANNEL_LINE_SIZE + 1];
} channel_line_record;

// Bytes from the line buffer first, else straight from the transport: bytes
// read, 0 at end of file, -1 with *error (EAGAIN, socket kind, when it would block).
int channel_read(channel* ch, void* buffer, int size, uint32_t* error);
// One line into buffer (terminated, line end removed): its length, or a
// CHANNEL_READ_* result. CR LF, CR, LF and NUL end a line.
int channel_readline(channel* ch, char* buffer, int size, uint32_t* error);
// The same for callers that hold the channel lock; no state test.
int channel_readline_locked(channel* ch, char* buffer, int size, uint32_t* error);

// A fresh record (room CHANNEL_LINE_SIZE) from the free list, or new; NULL
// when memory is short.
channel_line_record* channel_line_record_get(channel* ch);
void channel_line_record_put(channel* ch, channel_line_record* record);

// Queues a text (sent as it is: the caller ends it with a line feed). 1 queued;
// 0 when not logged on, after a write failure (discarded) or without memory.
int channel_enqueue_message(channel* ch, const char* text);
// The same without the state test, for callers that hold the channel lock.
int channel_queue_message(channel* ch, const char* text);
// 1 when no queued text is left to write: all were written, or the channel
// can write no more (not logged on, or a write failed).
int channel_messages_sent(channel* ch);

// Queues a data element whose cursor and remaining count are set; it goes
// back to the pool once written. 1, or 0 when not logged on.
int channel_enqueue_data_element(channel* ch, data_element* element);
// Switches a logged-on channel with no text in flight to data elements, for
// good: 1, else 0.
int channel_set_data_element_mode(channel* ch, data_element_pool* pool);

// Logged on: callback(argument) whenever the channel is readable.
void channel_enable_incoming(channel* ch, channel_callback_fn callback, void* argument);
void channel_disable_incoming(channel* ch, const char* reason);
// Another incoming callback when bytes wait.
void channel_feign_incoming(channel* ch);

// Bytes per second for data elements (0 or less: unlimited); starts the
// bandwidth thread on first use. 1, or 0 unless logged on in data element mode.
int channel_set_bandwidth(channel* ch, int bytes_per_second);
