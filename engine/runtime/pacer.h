#pragma once
// Pacing for a bandwidth limit. The limit holds the average rate since it was
// set: bytes are counted from that moment and each count is given the time
// they may go. A change of limit starts a new measure, so what went at the
// old limit is neither owed nor credited at the new one. Times are
// microseconds on time_mono_now_us.

#include <stdint.h>

typedef struct pacer {
  int64_t start_us;  // when the limit was set
  int64_t count;     // bytes counted since
  int64_t limit;     // bytes per second, 0 none
} pacer;

enum {
  // A shorter delay is not waited: the count carries it into the next one.
  PACER_MIN_DELAY_US = 1000,
};

// Sets the limit in bytes per second (0 or less: none) and starts a new measure.
void pacer_set_limit(pacer* p, int64_t bytes_per_second, int64_t now_us);
// Counts `bytes` more and returns the microseconds to wait before they go;
// 0 without a limit.
int64_t pacer_count(pacer* p, int64_t bytes, int64_t now_us);
// Microseconds by which `count` bytes `elapsed_us` after the start run ahead
// of `limit` bytes per second; 0 when they are not a PACER_MIN_DELAY_US ahead.
int64_t pacer_delay_us(int64_t count, int64_t elapsed_us, int64_t limit);
