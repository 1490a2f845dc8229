/*
 * Writes bytes as Base64 or lowercase hex text with a terminating NUL and returns the text's
 * length without it. Both Base64 variants share one routine, differ only in their alphabet and are
 * padded with '='. Sizes are checked before the first write, so a result of -1 leaves the output
 * untouched.
 */
#include "engine/runtime/encode.h"

#include <limits.h>

static const char base64_standard[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char base64_url[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static int base64_with(const char* alphabet, const void* data, size_t n, char* out,
                       size_t out_size) {
  if (out == NULL || (data == NULL && n > 0)) return -1;
  // Keeps every size below in range and the length an int.
  if (n > (size_t)INT_MAX / 4 * 3 - 3) return -1;
  size_t text_len = (n + 2) / 3 * 4;
  // A second lower limit on the buffer, which can exceed the text and its NUL: 3 bytes give 4
  // characters, but room is 5, so out_size must be at least 6.
  size_t room = 4 * n / 3 + n % 3 + 1;
  if (out_size <= room || out_size < text_len + 1) return -1;

  const unsigned char* in = (const unsigned char*)data;
  char* o = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8 | in[i + 2];
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  // One byte left over gives two characters and two pads: 'A' (0x41) becomes "QQ==".
  if (n - i == 1) {
    unsigned v = (unsigned)in[i] << 16;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  *o = '\0';
  return (int)text_len;
}

int base64_encode(const void* data, size_t n, char* out, size_t out_size) {
  return base64_with(base64_standard, data, n, out, out_size);
}

int base64_encode_url(const void* data, size_t n, char* out, size_t out_size) {
  return base64_with(base64_url, data, n, out, out_size);
}

int hex_encode(const void* data, size_t n, char* out, size_t out_size) {
  static const char digits[] = "0123456789abcdef";
  if (out == NULL || (data == NULL && n > 0)) return -1;
  // The first test keeps 2 * n from wrapping and the result within an int; the second reserves the
  // NUL, so 2 bytes need an out_size of 5.
  if (n > (size_t)INT_MAX / 2 || 2 * n >= out_size) return -1;
  const unsigned char* in = (const unsigned char*)data;
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 15];
  }
  out[2 * n] = '\0';
  return (int)(2 * n);
}
