#pragma once
// Data elements: the only framing on an active data channel, and the
// per-session pool of fixed-size buffers that holds them.
//
// Element on the wire (big-endian):
//
// clang-format off
//   offset  width  field    meaning
//   0       1      type     element type 1..34 (data_element_type_name)
//   1       1      stream   stream id 0 or 1
//   2       2      length   payload length 0..65532
//   4       length payload  type-dependent
// clang-format on
//
// A buffer is one allocation of 64072 bytes: the bookkeeping fields below,
// then the element (4-byte header and 64004 payload bytes). Buffers move
// between free lists, queues and owners and go back to their pool; only
// forced extra buffers are ever freed before the pool itself.

#include <stdint.h>

#include "engine/runtime/byte_order.h"
#include "engine/runtime/session_sinks.h"

enum {
  DATA_ELEMENT_HEADER_SIZE = 4,
  DATA_ELEMENT_PAYLOAD_MAX = 64004,
  DATA_ELEMENT_BUFFER_SIZE = 64072,
};

// Buffer kinds.
enum {
  DATA_ELEMENT_INPUT = 0,
  DATA_ELEMENT_OUTPUT = 1,
};

// Flag bit: the header of an element being received is complete.
enum { DATA_ELEMENT_HEADER_COMPLETE = 1 };

typedef struct data_element {
  struct data_element* next;       // queue link: free list, outgoing or received queue
  struct data_element* pool_next;  // every buffer of the pool
  int kind;                        // DATA_ELEMENT_INPUT / OUTPUT
  int number;                      // 1-based within its kind, for traces
  int payload_length;
  int remaining;          // bytes still to read or write
  unsigned char* cursor;  // next byte to read or write
  int64_t send_time;      // earliest write time (µs, monotonic); 0 unscheduled
  int sequence;           // trace number
  int flags;
  int events[2];  // events of streams 0 and 1, -1 none
  unsigned char bytes[DATA_ELEMENT_HEADER_SIZE + DATA_ELEMENT_PAYLOAD_MAX];
} data_element;

typedef struct data_element_pool {
  int lock;
  int input_max;
  int input_allocated;
  int input_beyond;  // allocations made beyond the maximum
  int output_max;
  int output_allocated;
  int output_beyond;
  const session_sinks* sinks;  // trace output
  data_element* all;
  data_element* free_input;
  data_element* free_output;
} data_element_pool;

// New empty pool, or NULL when memory or a lock is short.
data_element_pool* data_element_pool_create(int input_max, int output_max,
                                            const session_sinks* sinks);
// A buffer of that kind from its free list or newly allocated (beyond the
// maximum only with force); NULL when none can be had.
data_element* data_element_get(data_element_pool* pool, int kind, int force);
// Back to the pool: a forced extra buffer is freed, any other goes on its free
// list (an output buffer sets its stream events first).
void data_element_release(data_element_pool* pool, data_element* element);
// Frees every buffer ever allocated (also those still queued elsewhere), then the pool.
void data_element_pool_free(data_element_pool* pool);

// Name of an element type; "unknowm" for codes outside the table.
const char* data_element_type_name(int type);

// Element types.
enum {
  ELEMENT_ACTIVATE_MANIFEST = 1,
  ELEMENT_DATA = 2,
  ELEMENT_DATA_TERMINATOR = 3,
  ELEMENT_ABORT = 4,
  ELEMENT_PURGE = 5,
  ELEMENT_SET_LOCATION = 6,
  ELEMENT_ACTIVATE_STREAM = 15,
  ELEMENT_FILE_COMPLETE = 16,
  ELEMENT_FILE_DONE = 17,
  ELEMENT_FILE_SKIP = 19,
  ELEMENT_FILE_SKIP_ERROR = 20,
  ELEMENT_ABORT_ACK = 25,
  ELEMENT_KEEP_ALIVE = 31,
  ELEMENT_MANIFEST_INFORMATION = 32,
  ELEMENT_MANIFEST_RESPONSE = 33,
  ELEMENT_MANIFEST_TERMINATOR = 34,
};

// Modes of data_element_trace.
enum {
  DATA_ELEMENT_TRACE_RECEIVED = 0,
  DATA_ELEMENT_TRACE_ENQUEUING = 1,
  DATA_ELEMENT_TRACE_DETAIL = 2,  // the detail line only
};

// The element's summary line ("Enqueuing a" / "Received a complete") and, for
// the types with a text payload, its detail line.
void data_element_trace(const session_sinks* sinks, data_element* element, int mode);

// Sets the header fields and readies an output element for the channel:
// cursor at the header, remaining = payload length + 4.
void data_element_finish(data_element* element, int type, int stream, int sequence);

// ---- Reassembly of received elements ----

// Results of data_element_received.
enum {
  DATA_ELEMENT_PARTIAL = 0,     // more bytes are missing
  DATA_ELEMENT_COMPLETE = 1,    // header and payload are in
  DATA_ELEMENT_BAD_LENGTH = -1  // the length field does not fit a buffer's payload area
};

// Readies an input buffer for a new element: cursor at the header, 4 bytes missing.
void data_element_start_receive(data_element* element, int sequence);
// Accounts for count bytes just read at the cursor (at most remaining): moves
// on from header to payload once the header is complete, refusing a length the
// payload area cannot hold, and traces partial reads.
int data_element_received(data_element* element, int count, const session_sinks* sinks);

// The length field of a header at header (4 bytes, perhaps not yet in a buffer).
static inline int data_element_header_length(const unsigned char* header) {
  return be16_read(header + 2);
}
// Header fields of an element.
static inline int data_element_type(const data_element* element) { return element->bytes[0]; }
static inline int data_element_stream(const data_element* element) { return element->bytes[1]; }
static inline int data_element_length_field(const data_element* element) {
  return data_element_header_length(element->bytes);
}
