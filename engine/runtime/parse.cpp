#include "engine/runtime/parse.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Reads an optional "-" (when allowed) and at most max_digits digits, the
// digit string not above `limit` when it has exactly max_digits digits.
// Stores the magnitude and the sign; -1 for any other text.
static int parse_digits(const char* text, bool allow_sign, size_t max_digits, const char* limit,
                        uint64_t* magnitude, bool* negative) {
  if (text == NULL) return -1;
  const char* p = text;
  *negative = false;
  if (allow_sign && *p == '-') {
    *negative = true;
    ++p;
  }
  size_t digits = strlen(p);
  if (digits > max_digits) return -1;
  for (size_t i = 0; i < digits; ++i)
    if (p[i] < '0' || p[i] > '9') return -1;
  if (digits == max_digits && strcmp(p, limit) > 0) return -1;
  uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) v = v * 10 + (uint64_t)(p[i] - '0');
  *magnitude = v;
  return 0;
}

int parse_int32(const char* text, int32_t* out) {
  uint64_t m;
  bool neg;
  if (parse_digits(text, true, 10, "2147483647", &m, &neg) != 0) return -1;
  *out = neg ? -(int32_t)m : (int32_t)m;
  return 0;
}

int parse_int64(const char* text, int64_t* out) {
  uint64_t m;
  bool neg;
  if (parse_digits(text, true, 19, "9223372036854775807", &m, &neg) != 0) return -1;
  *out = neg ? -(int64_t)m : (int64_t)m;
  return 0;
}

int parse_uint32(const char* text, uint32_t* out) {
  uint64_t m;
  bool neg;
  if (parse_digits(text, false, 10, "4294967295", &m, &neg) != 0) return -1;
  *out = (uint32_t)m;
  return 0;
}

int parse_uint64(const char* text, uint64_t* out) {
  uint64_t m;
  bool neg;
  if (parse_digits(text, false, 20, "18446744073709551615", &m, &neg) != 0) return -1;
  *out = m;
  return 0;
}

// Optional "-", then digits with at most one "."; "" and "-" pass here and
// fail when read.
static bool decimal_shape(const char* text) {
  const char* p = text;
  if (*p == '-') ++p;
  bool seen_point = false;
  for (; *p != '\0'; ++p) {
    if (*p == '.') {
      if (seen_point) return false;
      seen_point = true;
    } else if (*p < '0' || *p > '9') {
      return false;
    }
  }
  return true;
}

int parse_decimal_exp(const char* text, int exponent, double* out) {
  if (text == NULL || !decimal_shape(text)) return -1;
  char scaled[256];
  int n = snprintf(scaled, sizeof scaled, "%se%d", text, exponent);
  if (n < 0 || (size_t)n >= sizeof scaled) return -1;
  char* end = NULL;
  double v = strtod(scaled, &end);
  if (end == scaled || *end != '\0' || !isfinite(v)) return -1;
  *out = v;
  return 0;
}
