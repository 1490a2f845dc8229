/*
 * Turns printf-style calls into whole log lines, keeps recent ones in a ring and passes each on to
 * a callback or a descriptor. The print functions all go through trace_vprint: trace_gate decides
 * without the lock, then under it the line is built in t->line, stored by ring_store and sent by
 * trace_deliver. trace_set_output can replay the ring, so lines printed before a descriptor was
 * known still reach it.
 */
#include "engine/runtime/trace.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "engine/runtime/clock.h"
#include "engine/runtime/thread.h"

static const char sink_cut_mark[] = "... (truncated)\n";
static const char ring_cut_mark[] = "...\n";
enum {
  // With its 16-character mark a cut sink line has 4092 characters; a cut ring line with its
  // 4-character mark has exactly TRACE_LINE_MAX.
  SINK_CUT_AT = 4076,  // characters kept before the mark for a sink
  RING_CUT_AT = 4092,  // characters kept before the mark in the ring
};

static std::atomic<trace_clock_fn> trace_clock{time_now_us};

void trace_set_clock(trace_clock_fn clock) { trace_clock.store(clock != NULL ? clock : time_now_us); }

// The switches are read before the lock so a disabled object costs nothing.
static int load(const int* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }
// trace_gate reads these fields without the lock, so even writes made under it must be atomic.
static void store(int* field, int value) { __atomic_store_n(field, value, __ATOMIC_RELAXED); }

int bounded_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  if (buffer == NULL || size == 0 || format == NULL) return 0;
  int n = vsnprintf(buffer, size, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // vsnprintf reports the length it wanted, so 100 characters for a size of 64 become 63.
  // trace_vprint uses the result as an offset into its buffer and relies on this.
  if ((size_t)n >= size) return (int)(size - 1);
  return n;
}

int bounded_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = bounded_vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

trace_object* trace_create(void) {
  trace_object* t = (trace_object*)calloc(1, sizeof(trace_object));
  if (t == NULL) return NULL;
  t->lock = lock_create(1);
  if (t->lock < 0) {
    free(t);
    return NULL;
  }
  lock_release(t->lock);
  // Zeroed memory will not do here, since 0 is a valid descriptor.
  t->fd = -1;
  t->enabled = 1;
  t->ring_on = 1;
  t->sink = NULL;
  return t;
}

// Writes all of data, going on after short writes and interruptions.
static void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= (size_t)w;
  }
}

static size_t ring_oldest(const trace_object* t) {
  // Adding the size first keeps the unsigned subtraction from wrapping: ring_write 100 with
  // ring_used 300 gives 63800.
  return (t->ring_write + TRACE_RING_SIZE - t->ring_used) % TRACE_RING_SIZE;
}

// Forgets the oldest line.
static void ring_drop_oldest(trace_object* t) {
  size_t at = ring_oldest(t);
  while (t->ring_used > 0) {
    char c = t->ring[at];
    at = (at + 1) % TRACE_RING_SIZE;
    --t->ring_used;
    if (c == '\0') break;
  }
}

static void ring_copy(trace_object* t, const char* data, size_t n) {
  while (n > 0) {
    // A copy that meets the end of the array goes on at its start: 20 bytes at 63990 are split 10
    // and 10. The caller must have made room, since nothing here checks it.
    size_t chunk = TRACE_RING_SIZE - t->ring_write;
    if (chunk > n) chunk = n;
    memcpy(t->ring + t->ring_write, data, chunk);
    t->ring_write = (t->ring_write + chunk) % TRACE_RING_SIZE;
    t->ring_used += chunk;
    data += chunk;
    n -= chunk;
  }
}

// Stores a line with its NUL, dropping the oldest lines to make room.
static void ring_store(trace_object* t, const char* line, size_t len) {
  const char* mark = "";
  size_t mark_len = 0;
  if (len > TRACE_LINE_MAX) {
    len = RING_CUT_AT;
    mark = ring_cut_mark;
    mark_len = sizeof ring_cut_mark - 1;
  }
  // At most 4097 bytes with the NUL, far below the ring size, so dropping old lines is bound to
  // free enough.
  size_t need = len + mark_len + 1;
  while (TRACE_RING_SIZE - t->ring_used < need) ring_drop_oldest(t);
  ring_copy(t, line, len);
  ring_copy(t, mark, mark_len);
  ring_copy(t, "", 1);
}

// Writes the kept lines to fd, oldest first, without their terminators.
static void ring_dump(const trace_object* t, int fd) {
  // ring_used stays within the ring size, so this buffer suffices. When it cannot be had, the
  // lines are not written but stay in the ring.
  char* out = (char*)malloc(TRACE_RING_SIZE);
  if (out == NULL) return;
  size_t n = 0;
  size_t at = ring_oldest(t);
  for (size_t i = 0; i < t->ring_used; ++i) {
    char c = t->ring[at];
    at = (at + 1) % TRACE_RING_SIZE;
    if (c != '\0') out[n++] = c;
  }
  write_all(fd, out, n);
  free(out);
}

void trace_set_output(trace_object* t, int fd, int enabled, int keep_ring) {
  if (t == NULL || lock_acquire(t->lock, -1) != THREAD_WAIT_DONE) return;
  store(&t->fd, fd);
  store(&t->enabled, enabled);
  if (keep_ring) {
    // Dumping does not empty the ring, so a second call writes the kept lines again. The
    // descriptor that was set before is not closed.
    if (fd != -1) ring_dump(t, fd);
  } else {
    t->ring_used = 0;
    t->ring_write = 0;
    store(&t->ring_on, 0);
  }
  lock_release(t->lock);
}

static bool trace_gate(const trace_object* t, int flags) {
  if (t == NULL || t->sink == NULL) return false;
  if (!(flags & TRACE_ALWAYS) && load(&t->enabled) == 0) return false;
  return load(&t->ring_on) || load(&t->fd) != -1 || t->sink->line != NULL;
}

static size_t trace_prefix(char* out, size_t size, int flags) {
  if (flags & TRACE_DATA_CHANNEL) return (size_t)bounded_snprintf(out, size, "DATA_CHANNEL: ");
  if (flags & TRACE_CONTROL_CHANNEL) return (size_t)bounded_snprintf(out, size, "CONTROL_CHANNEL: ");
  int seq = thread_self_seq();
  if (seq == 0 && !(flags & TRACE_STAMP)) return (size_t)bounded_snprintf(out, size, "  ");
  int64_t us = 0;
  trace_clock.load()(&us);
  int64_t secs = us / 1000000;
  int64_t rest = us % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond becomes
  // second -1 with rest 999999, shown as 23:59:59.999.
  if (rest < 0) {
    rest += 1000000;
    --secs;
  }
  time_t when = (time_t)secs;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  gmtime_r(&when, &tm);
  return (size_t)bounded_snprintf(out, size, "%d-%02d-%02d %02d:%02d:%02d.%03d (%d) ",
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec, (int)(rest / 1000), seq);
}

static void trace_deliver(trace_object* t, int flags, char* line, size_t len) {
  if (t->sink->line != NULL) {
    // The callback gets no length, so the mark is copied with its NUL and ends the string there.
    if (len > TRACE_LINE_MAX) memcpy(line + SINK_CUT_AT, sink_cut_mark, sizeof sink_cut_mark);
    int channel_line = (flags & (TRACE_DATA_CHANNEL | TRACE_CONTROL_CHANNEL)) ? 1 : 0;
    t->sink->line(t->sink, channel_line, line);
    return;
  }
  int fd = load(&t->fd);
  if (fd == -1) return;
  if (len > TRACE_LINE_MAX) {
    // Here the length is passed instead: the mark follows 4096 characters, 4112 bytes in all, and
    // needs no NUL.
    memcpy(line + TRACE_LINE_MAX, sink_cut_mark, sizeof sink_cut_mark - 1);
    len = TRACE_LINE_MAX + sizeof sink_cut_mark - 1;
  }
  write_all(fd, line, len);
}

void trace_vprint(trace_object* t, int flags, const char* format, va_list args) {
  if (!trace_gate(t, flags)) return;
  if (lock_acquire(t->lock, -1) != THREAD_WAIT_DONE) return;
  static_assert(sizeof t->line >= 64 + TRACE_MESSAGE_SIZE + 2, "room for prefix, message, line feed");
  static_assert(sizeof t->line > TRACE_LINE_MAX + sizeof sink_cut_mark, "room for the cut-off mark");
  char* line = t->line;
  size_t len = trace_prefix(line, 64, flags);
  len += (size_t)bounded_vsnprintf(line + len, TRACE_MESSAGE_SIZE, format, args);
  // Also restores the line feed of a message that was cut. At most 63 + 4095 + 1 = 4159 characters
  // stand before the NUL.
  if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
  line[len] = '\0';
  // The ring must take its copy first, because trace_deliver writes its mark into the same buffer.
  if (load(&t->ring_on)) ring_store(t, line, len);
  trace_deliver(t, flags, line, len);
  lock_release(t->lock);
}

void trace_print(trace_object* t, int flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  trace_vprint(t, flags, format, args);
  va_end(args);
}

int trace_printf_general(void* trace, const char* format, ...) {
  va_list args;
  va_start(args, format);
  trace_vprint((trace_object*)trace, 0, format, args);
  va_end(args);
  return 0;
}

int trace_printf_control(void* trace, const char* format, ...) {
  va_list args;
  va_start(args, format);
  trace_vprint((trace_object*)trace, TRACE_CONTROL_CHANNEL, format, args);
  va_end(args);
  return 0;
}

int trace_printf_data(void* trace, const char* format, ...) {
  va_list args;
  va_start(args, format);
  trace_vprint((trace_object*)trace, TRACE_DATA_CHANNEL, format, args);
  va_end(args);
  return 0;
}

void trace_free(trace_object* t, int close_fd) {
  if (t == NULL) return;
  // Waits for a line in progress. No thread may start another, since the lock and the memory go
  // next; the sink stays with its creator.
  lock_acquire(t->lock, -1);
  if (close_fd && t->fd != -1) close(t->fd);
  lock_destroy(t->lock);
  free(t);
}
