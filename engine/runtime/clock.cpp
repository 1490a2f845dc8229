/*
 * Reads a POSIX clock as whole microseconds, dropping what is left below one: 1999 ns count as 1.
 */
#include "engine/runtime/clock.h"

#include <time.h>

static int64_t clock_read_us(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int time_now_us(int64_t* out) {
  *out = clock_read_us(CLOCK_REALTIME);
  return 0;
}

int64_t time_mono_now_us(void) { return clock_read_us(CLOCK_MONOTONIC); }
