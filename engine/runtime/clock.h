#pragma once
// Clocks. time_now_us is wall-clock time, for time stamps that are shown or
// stored. Every deadline, interval, timer and rate uses time_mono_now_us
// instead, which never jumps when the system time is set.

#include <stdint.h>

// Microseconds since 1970-01-01 UTC (seconds * 1000000 + microseconds); returns 0.
int time_now_us(int64_t* out);
// Microseconds on the monotonic clock (arbitrary origin).
int64_t time_mono_now_us(void);
