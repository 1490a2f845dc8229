#pragma once
// Clocks, 64-bit byte order and the platform question.
//
// time_now_us is wall-clock time, for time stamps that are shown or stored.
// Every deadline, interval, timer and rate uses time_mono_now_us instead,
// which never jumps when the system time is set.

#include <stdint.h>

// Microseconds since 1970-01-01 UTC (seconds * 1000000 + microseconds); returns 0.
int time_now_us(int64_t* out);
// The same clock, under the name the UDP transport uses.
int clock_now_us(int64_t* out);
// Microseconds on the monotonic clock (arbitrary origin).
int64_t time_mono_now_us(void);

// Host order <-> network (big-endian) order of a 64-bit value.
uint64_t hton64(uint64_t v);
uint64_t ntoh64(uint64_t v);

// 0 here; the engine asks it where its Windows and Unix behaviour differ.
int platform_is_windows(void);
