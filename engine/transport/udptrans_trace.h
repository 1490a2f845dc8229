#pragma once
// Trace ring of a reliable UDP session: every notable step is recorded as a
// fixed-size binary entry (a code and six numbers) and turned into text only
// when the ring is dumped, so recording never formats.
//
// A code is recorded when the session's trace mask shares a bit with the
// code's category word. The ring (500000 entries) exists only when a trace
// function was given, and is allocated at the first entry recorded: a session
// that never traces never pays for it.

#include <stddef.h>
#include <stdint.h>

enum {
  UDPTRANS_TRACE_RING_SIZE = 500000,
  UDPTRANS_TRACE_LINE_SIZE = 512,
};

typedef struct udptrans_trace_entry {
  int64_t time;  // microseconds since the epoch
  uint16_t thread;
  uint8_t code;
  uint8_t dg_type;
  uint16_t lcl_cid;
  uint16_t rmt_cid;
  int64_t p1;
  int32_t p2;
  int32_t p3;
} udptrans_trace_entry;

// printf-like; each entry line is passed as the argument of "%s", the closing
// separator as the format itself.
typedef int (*udptrans_trace_fn)(void* context, const char* format, ...);

typedef struct udptrans_tracer {
  uint32_t mask;  // 0: nothing is recorded
  udptrans_trace_fn fn;
  void* context;
  int lock;  // -1 without a trace function
  udptrans_trace_entry* ring;
  uint32_t next;
  uint64_t count;  // entries since the last dump, keeps growing past the ring size
  int payload;     // the session's payload size, for the rate texts
} udptrans_tracer;

// Without fn the tracer records nothing. 0, or -1 when no lock is free.
int udptrans_tracer_init(udptrans_tracer* tracer, udptrans_trace_fn fn, void* context);
void udptrans_tracer_free(udptrans_tracer* tracer);
// The category word of a code.
uint32_t udptrans_trace_category(int code);
// Records one entry when the code's category matches the mask.
void udptrans_trace(udptrans_tracer* tracer, int code, int lcl_cid, int rmt_cid, int dg_type,
                    int64_t p1, int64_t p2, int64_t p3);
// Emits every entry, oldest first, then the separator line; empties the ring.
void udptrans_trace_dump(udptrans_tracer* tracer);
// One dump line (prefix and text, at most 512 bytes with its NUL); returns its length.
int udptrans_trace_format(const udptrans_trace_entry* entry, int payload, char* out,
                          size_t size);

// Name tables of the texts (out-of-range values give the last text of each table).
const char* udptrans_session_state_name(int state);
const char* udptrans_connection_state_name(int state);
const char* udptrans_api_name(int api);
const char* udptrans_discard_reason_text(int reason);
