#pragma once
// Strict decimal parsers: digits only (an optional leading "-" for the signed
// ones), no blanks, no "+", range checked on the digit string. Each returns 0
// with the value stored, or -1 with the output untouched. The empty text (and
// "-" alone for the signed ones) reads as 0.

#include <stdint.h>

int parse_int32(const char* text, int32_t* out);
int parse_int64(const char* text, int64_t* out);
int parse_uint32(const char* text, uint32_t* out);
int parse_uint64(const char* text, uint64_t* out);

// Reads text * 10^exponent: text is an optional "-", digits and at most one
// ".", so "12.5" with exponent 3 gives 12500. -1 when the text is not such a
// number, the result is not finite, or text and exponent exceed 255 characters.
int parse_decimal_exp(const char* text, int exponent, double* out);
