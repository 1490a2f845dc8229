/*
 * Turns a running byte count into a wait: pacer_count adds to the total, and pacer_delay_us
 * compares it with what the limit allows so far.
 */
#include "engine/runtime/pacer.h"

void pacer_set_limit(pacer* p, int64_t bytes_per_second, int64_t now_us) {
  p->start_us = now_us;
  p->count = 0;
  p->limit = bytes_per_second > 0 ? bytes_per_second : 0;
}

int64_t pacer_count(pacer* p, int64_t bytes, int64_t now_us) {
  if (p->limit < 1) return 0;
  p->count += bytes;
  return pacer_delay_us(p->count, now_us - p->start_us, p->limit);
}

int64_t pacer_delay_us(int64_t count, int64_t elapsed_us, int64_t limit) {
  if (limit < 1) return 0;
  // 128-bit products: hours at a high limit overflow 64 bits.
  __int128 allowed = (__int128)elapsed_us * limit / 1000000;
  // At 1000000 bytes per second, 3000 bytes after 1000 us are 2000 ahead, giving 2000 us.
  __int128 delay = ((__int128)count - allowed) * 1000000 / limit;
  if (delay < PACER_MIN_DELAY_US) return 0;
  return delay > INT64_MAX ? INT64_MAX : (int64_t)delay;
}
