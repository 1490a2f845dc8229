/*
 * Reads plain, quoted and bracketed tokens out of a NUL-terminated text, next to a few helpers
 * that lower-case, trim and wipe text. token_scan lets opener_kind judge the first character and
 * hands the text to scan_enclosed or scan_plain; the kind bits that come back tell copy_body what
 * to strip. token_get does scan and copy in one call, while token_copy serves callers that scanned
 * themselves. Between calls the only progress kept is the caller's *position.
 */
#include "engine/runtime/token.h"

#include <ctype.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <array>

static constexpr std::array<unsigned char, 256> lower_table = [] {
  std::array<unsigned char, 256> t{};
  // Only 'A' to 'Z' change, whatever the locale; bytes from 128 up map to themselves. str_to_lower
  // indexes with an unsigned char because a negative char would reach before the table.
  for (int i = 0; i < 256; ++i) t[i] = (unsigned char)(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
  return t;
}();

void str_to_lower(char* buffer, int n) {
  for (int i = 0; i < n; ++i) buffer[i] = (char)lower_table[(unsigned char)buffer[i]];
}

int str_trim(char* text) {
  if (text == NULL) return 0;
  size_t start = 0;
  while (text[start] != '\0' && isspace((unsigned char)text[start])) ++start;
  size_t end = strlen(text + start) + start;
  while (end > start && isspace((unsigned char)text[end - 1])) --end;
  size_t len = end - start;
  // The ranges may overlap, hence memmove. For "  ab " start is 2 and end drops from 5 to 4, so 2
  // characters move to the front; a text of white space only gives length 0.
  memmove(text, text + start, len);
  text[len] = '\0';
  return (int)len;
}

int str_has_line_break(const char* text) { return text != NULL && strpbrk(text, "\r\n") != NULL; }

void str_free_secret(char** text) {
  if (*text == NULL) return;
  // Cleansed through OpenSSL because a plain memset ahead of free may be optimized away.
  OPENSSL_cleanse(*text, strlen(*text));
  free(*text);
  *text = NULL;
}

static bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The quoted or grouped kind that character c opens under flags, or 0.
static int opener_kind(char c, int flags) {
  int kind;
  switch (c) {
    case '"': kind = TOKEN_DQUOTE; break;
    case '\'': kind = TOKEN_SQUOTE; break;
    case '(': kind = TOKEN_PAREN; break;
    case '[': kind = TOKEN_BRACKET; break;
    case '{': kind = TOKEN_BRACE; break;
    case '<': kind = TOKEN_ANGLE; break;
    default: return 0;
  }
  return (flags & kind) ? kind : 0;
}

static char closer_of(char open) {
  switch (open) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    default: return '>';
  }
}

// Scans a quote or group that starts at p; returns the position after it
// (after the closing character when there is one).
static const char* scan_enclosed(const char* p, int kind, int flags, bool* closed) {
  char open = *p;
  const char* q = p + 1;
  *closed = false;
  if (kind == TOKEN_DQUOTE || kind == TOKEN_SQUOTE) {
    for (; *q != '\0'; ++q) {
      if (*q != open) continue;
      if (q[1] == open) {  // doubled quote stands for one
        ++q;
        continue;
      }
      *closed = true;
      return q + 1;
    }
    return q;
  }
  char close = closer_of(open);
  // Quotes inside a group get no special treatment. For "(a(b)c)" the inner pair takes depth to 2
  // and back, giving 7 characters; with TOKEN_NO_NESTING the scan stops after "(a(b)".
  int depth = 1;
  for (; *q != '\0'; ++q) {
    if (*q == close) {
      if (--depth == 0 || (flags & TOKEN_NO_NESTING)) {
        *closed = true;
        return q + 1;
      }
    } else if (*q == open) {
      ++depth;
    }
  }
  return q;
}

// Scans a plain token from p; returns its end, sets its kind bits and how
// many delimiter characters were consumed.
static const char* scan_plain(const char* p, int flags, int* kinds, int* consumed) {
  const char* q = p;
  *consumed = 0;
  for (; *q != '\0'; ++q) {
    char c = *q;
    if ((flags & TOKEN_INNER_QUOTES) && (c == '"' || c == '\'')) {
      // Jumping to the matching quote hides the delimiters in between; without a match the rest of
      // the text joins the token. As this test comes first, such a quote does not end the token
      // through TOKEN_OPENERS_END.
      const char* match = strchr(q + 1, c);
      if (match == NULL) {
        q += strlen(q);
        break;
      }
      q = match;
      continue;
    }
    if ((flags & TOKEN_SKIP_WHITE) && is_white(c)) {
      *kinds = TOKEN_KIND_WHITE;
      *consumed = 1;
      return q;
    }
    if ((flags & TOKEN_COMMA) && c == ',') {
      *kinds = TOKEN_KIND_COMMA;
      *consumed = 1;
      return q;
    }
    // The opener stays unconsumed, so the next scan starts at it. token_scan sends a leading
    // opener to scan_enclosed, so the token here holds at least one character and scanning
    // advances.
    if ((flags & TOKEN_OPENERS_END) && opener_kind(c, flags) != 0) {
      *kinds = TOKEN_KIND_PLAIN | TOKEN_KIND_BAD_END;
      return q;
    }
  }
  *kinds = TOKEN_KIND_PLAIN;
  if (flags != 0 && !(flags & (TOKEN_SKIP_WHITE | TOKEN_COMMA))) *kinds |= TOKEN_KIND_BAD_END;
  return q;
}

const char* token_scan(const char* text, int* position, int flags, int* length_out,
                       int* kinds_out) {
  int length = 0, kinds = 0;
  const char* token = NULL;
  if (text != NULL && position != NULL) {
    const char* p = text + *position;
    if (flags & TOKEN_SKIP_WHITE)
      while (is_white(*p)) ++p;
    const char* end = p;
    if (*p != '\0') {
      int kind = opener_kind(*p, flags);
      int consumed = 0;
      if (kind != 0) {
        bool closed;
        end = scan_enclosed(p, kind, flags, &closed);
        kinds = kind | (closed ? 0 : TOKEN_KIND_UNCLOSED);
      } else {
        end = scan_plain(p, flags, &kinds, &consumed);
      }
      token = p;
      // The length leaves out the consumed delimiter: with TOKEN_COMMA, "a,b" gives length 1 and
      // position 2. In "a,,b" the second token is empty but not NULL, which sets it apart from the
      // end of the text.
      length = (int)(end - p);
      end += consumed;
    }
    *position = (int)(end - text);
  }
  if (length_out != NULL) *length_out = length;
  if (kinds_out != NULL) *kinds_out = kinds;
  return token;
}

// Copies the body of a token (without quotes or brackets, doubled quotes
// undone) into at most cap characters of dst; dst may be the token itself.
// Returns whether all of it fitted; *stored is the number written.
static bool copy_body(const char* token, int n, int kinds, char* dst, int cap, int* stored) {
  const char* s = token;
  const char* e = token + n;
  bool quoted = (kinds & (TOKEN_DQUOTE | TOKEN_SQUOTE)) != 0;
  bool enclosed = (kinds & (TOKEN_DQUOTE | TOKEN_SQUOTE | TOKEN_PAREN | TOKEN_BRACKET |
                            TOKEN_BRACE | TOKEN_ANGLE)) != 0;
  char quote = quoted && n > 0 ? token[0] : '\0';
  if (enclosed && n > 0) {
    ++s;
    if (!(kinds & TOKEN_KIND_UNCLOSED) && e > s) --e;
  }
  int k = 0;
  while (s < e) {
    if (k == cap) {
      *stored = k;
      return false;
    }
    char c = *s++;
    // The 6 characters "a""b" are stored as the 3 characters a"b. Reading moves at least as fast
    // as writing, which is what lets dst be the token itself.
    if (quoted && c == quote && s < e && *s == quote) ++s;
    dst[k++] = c;
  }
  *stored = k;
  return true;
}

int token_copy(char* token, int n, int kinds, char* out, int* capacity) {
  if (n < 0 || (token == NULL && (n > 0 || out == NULL))) return -1;
  if (capacity != NULL && *capacity <= 0) return -1;
  if (out != NULL && capacity == NULL) return -1;
  int cap = out != NULL ? *capacity : n;
  char* dst = out != NULL ? out : token;
  int stored = 0;
  bool whole = copy_body(token, n, kinds, dst, cap, &stored);
  // A plain token fills all n characters, so the NUL lands on token[n]; that byte must be
  // writable, and a delimiter there is overwritten.
  if (out == NULL && capacity == NULL) dst[stored] = '\0';
  if (capacity != NULL) *capacity = stored;
  return whole ? 1 : 0;
}

int token_get(const char* text, int* position, int flags, char* out, int* capacity) {
  if (out == NULL || capacity == NULL || *capacity < 1 || position == NULL) return -1;
  out[0] = '\0';
  int start = *position;
  int length, kinds;
  const char* token = token_scan(text, position, flags, &length, &kinds);
  if (token == NULL) {
    *capacity = 0;
    return TOKEN_NONE;
  }
  if (*capacity <= 1) {
    *position = start;
    return -1;
  }
  int stored = 0;
  bool whole = copy_body(token, length, kinds, out, *capacity - 1, &stored);
  out[stored] = '\0';
  *capacity = stored;
  // Refusals come after the copy: out and *capacity hold the token and *position is past it,
  // unlike the small-capacity case above, which restores *position.
  if ((flags & TOKEN_REFUSE_BAD_END) && (kinds & TOKEN_KIND_BAD_END)) return -1;
  if ((flags & TOKEN_REFUSE_UNCLOSED) && (kinds & TOKEN_KIND_UNCLOSED)) return -1;
  if ((flags & TOKEN_REFUSE_CUT) && !whole) return -1;
  if (kinds & (TOKEN_PAREN | TOKEN_BRACKET | TOKEN_BRACE | TOKEN_ANGLE)) return TOKEN_GOT_GROUP;
  if (kinds & TOKEN_SQUOTE) return TOKEN_GOT_SQUOTED;
  if (kinds & TOKEN_DQUOTE) return TOKEN_GOT_DQUOTED;
  return TOKEN_GOT_PLAIN;
}
