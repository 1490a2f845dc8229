#pragma once
// Trace log writer: a trace_object turns one printf-style call into one
// complete line (time-stamp or channel prefix, message, line feed) and hands it
// to the sink's line callback or, without one, to an open file descriptor, under
// the object's own lock, so lines of different threads never interleave. The
// object also keeps the most recent lines in a ring until its output is set.
//
// Trace files are opened by their owner; they are created with mode 0600.

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Line flags of trace_print.
enum {
  TRACE_STAMP = 0x01,            // time-stamp prefix even on the thread with sequence number 0
  TRACE_ALWAYS = 0x02,           // write even when the enabled switch is 0
  TRACE_DATA_CHANNEL = 0x20,     // prefix "DATA_CHANNEL: " instead of the time-stamp
  TRACE_CONTROL_CHANNEL = 0x40,  // prefix "CONTROL_CHANNEL: " (TRACE_DATA_CHANNEL wins)
};

enum {
  TRACE_RING_SIZE = 64000,    // bytes of recent lines kept
  TRACE_MESSAGE_SIZE = 4096,  // room for one formatted message (4095 characters)
  TRACE_LINE_MAX = 4096,      // longer lines are cut when stored or delivered
};

struct trace_sink;
// Receives each complete, NUL-terminated line (line feed included);
// channel_line is 1 for data- and control-channel lines. Runs with the trace
// object's lock held.
typedef void (*trace_line_fn)(const struct trace_sink* sink, int channel_line, const char* line);

// Owned by the creator of a trace object; the engine only reads it.
typedef struct trace_sink {
  trace_line_fn line;  // NULL: lines go to the file descriptor
  void* context;       // the creator's own
} trace_sink;

// Created by trace_create. The creator sets `sink` before use; every other
// field belongs to the trace functions.
typedef struct trace_object {
  const trace_sink* sink;  // without a sink nothing is written at all
  int fd;                  // -1 when none
  int enabled;             // 0: only TRACE_ALWAYS lines are written
  int ring_on;
  int lock;                // lock handle (thread.h)
  size_t ring_write;       // where the next line goes
  size_t ring_used;        // bytes held; the oldest line starts ring_used before ring_write
  char ring[TRACE_RING_SIZE];  // NUL-terminated lines back to back, wrapping
  char line[64 + TRACE_MESSAGE_SIZE + 32];  // prefix, message, line feed, cut-off mark
} trace_object;

// New object: no file descriptor, enabled, ring on and empty, no sink.
// NULL when memory or a lock is short.
trace_object* trace_create(void);
// Sets the file descriptor and the enabled switch. keep_ring non-zero with fd
// not -1 writes the kept lines to fd, oldest first, in one write, and keeps the
// ring on; keep_ring 0 empties the ring and switches it off.
void trace_set_output(trace_object* trace, int fd, int enabled, int keep_ring);
// Writes one line when trace has a sink, the line is TRACE_ALWAYS or the object
// is enabled, and there is somewhere to write (ring, file descriptor or callback).
void trace_print(trace_object* trace, int flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void trace_vprint(trace_object* trace, int flags, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// The session trace outputs (context: a trace_object): flags 0, control channel
// and data channel, never TRACE_ALWAYS. Return 0.
int trace_printf_general(void* trace, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int trace_printf_control(void* trace, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int trace_printf_data(void* trace, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Closes the file descriptor when close_fd is non-zero, destroys the lock and frees.
void trace_free(trace_object* trace, int close_fd);

// Source of the time-stamps (microseconds since the epoch, UTC); NULL restores
// the wall clock (time_now_us). Lets tests pin the time-stamp.
typedef int (*trace_clock_fn)(int64_t* out_us);
void trace_set_clock(trace_clock_fn clock);

// Format into buffer with the system formatter, always NUL-terminated.
// Returns the length stored: the formatted length, size - 1 when cut, 0 when
// the formatter failed (buffer empty) or without writing when buffer, size or
// format is missing.
int bounded_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int bounded_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
