#pragma once
// Base64 (standard and URL-safe alphabets) and lower-case hexadecimal text.
// Each writes a NUL-terminated text and returns its length, or -1 with the
// output untouched when the buffer is too small.

#include <stddef.h>

// Standard base64 with "=" padding, no line breaks. The buffer must hold more
// than 4n/3 + n%3 + 1 bytes and at least the text and its NUL.
int base64_encode(const void* data, size_t n, char* out, size_t out_size);
// The same with the URL-safe alphabet ("-" and "_"), still "=" padded.
int base64_encode_url(const void* data, size_t n, char* out, size_t out_size);
// Two characters per byte, high nibble first: 2n, or -1 when 2n >= out_size.
int hex_encode(const void* data, size_t n, char* out, size_t out_size);
