#pragma once
// Path helpers of the engine: normalisation, the absolute test and wildcard
// matching of file names.

enum {
  // Size of the normaliser's working buffer; out must hold this many bytes.
  PATH_NORMALIZE_MAX = 1024,
};

// Collapses every run of separators ("/" and "\") into one "/" and returns the
// number of path components (a leading separator does not count; "" and "/"
// give 1). Input beyond 1023 characters is dropped. With strip_trailing a final
// "/" is removed unless the result is the root alone. out (PATH_NORMALIZE_MAX
// bytes) may be NULL when only the count is wanted.
int path_normalize(const char* path, char* out, int strip_trailing);

// The same, where "\" is a separator only when backslash_is_separator is non-zero.
int path_normalize_ex(const char* path, char* out, int strip_trailing, int backslash_is_separator);

// 1 when the path begins with "/", else 0 (also for NULL).
int path_is_absolute(const char* path);

// 1 when text matches the pattern, else 0. Case-sensitive:
// clang-format off
//   "*"       any run of characters; inside the pattern the rest must match
//             with at least one text character still unread,
//   "?" x k   any 0 to k characters,
//   "[set]"   one character of the set ("[!set]" / "[^set]" one outside it;
//             no ranges; an unclosed set never matches),
//   "\c"      c literally (a lone "\" at the end never matches).
// clang-format on
// Work is bounded by (pattern length + 1) x (text length + 1) steps, so no
// pattern can make it run away.
int path_wildcard_match(const char* pattern, const char* text);
