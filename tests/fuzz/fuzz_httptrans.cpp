// libFuzzer target for the HTTP tunnel's response parsers: the bytes are fed
// to the header parser in pieces whose sizes the first byte chooses, then the
// content it announces is walked segment by segment with the checks the
// tunnel applies. Every length returned must lie within what was given, and
// a header says keep-alive only when a "Connection:" or "Proxy-Connection:"
// line names it and none names close: a connection used again after a
// proxy's close loses the next request.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/wire/httptrans_wire.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

bool same_ignoring_case(const uint8_t* text, size_t length, const char* word) {
  size_t n = strlen(word);
  if (length != n) return false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = text[i];
    if (c >= 'A' && c <= 'Z') c = (uint8_t)(c - 'A' + 'a');
    if (c != (uint8_t)word[i]) return false;
  }
  return true;
}

bool starts_ignoring_case(const uint8_t* text, size_t length, const char* word) {
  size_t n = strlen(word);
  return length >= n && same_ignoring_case(text, n, word);
}

// What the connection lines of a whole header (the status line first, the
// empty line last) say, read here on their own: 1 keep-alive, 0 not.
int keeps_alive(const uint8_t* header, size_t size) {
  bool keep = false, close = false, status = true;
  for (size_t at = 0; at < size;) {
    const uint8_t* end = (const uint8_t*)memchr(header + at, '\n', size - at);
    size_t length = (end != NULL ? (size_t)(end - header) : size) - at;
    const uint8_t* line = header + at;
    at += length + 1;
    if (length > 0 && line[length - 1] == '\r') length--;
    if (status) {
      status = false;
      continue;
    }
    size_t i;
    if (starts_ignoring_case(line, length, "connection:"))
      i = strlen("connection:");
    else if (starts_ignoring_case(line, length, "proxy-connection:"))
      i = strlen("proxy-connection:");
    else
      continue;
    while (i < length) {
      size_t start = i;
      while (i < length && line[i] != ' ' && line[i] != '\t' && line[i] != ',') i++;
      if (same_ignoring_case(line + start, i - start, "close")) close = true;
      if (same_ignoring_case(line + start, i - start, "keep-alive")) keep = true;
      if (i < length) i++;
    }
  }
  return keep && !close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = (size_t)(data[0] % 64) + 1;
  data++;
  size--;
  static httptrans_header_parser parser;
  httptrans_header_reset(&parser);
  size_t at = 0;
  int result = 0;
  while (at < size && result == 0) {
    size_t n = size - at < piece ? size - at : piece;
    size_t used = 0;
    result = httptrans_header_feed(&parser, (const char*)data + at, n, &used);
    check(used <= n);
    check(parser.line_length < sizeof parser.line);
    at += used;
    if (result == 0) check(used == n);
  }
  if (result != 1) return 0;
  check(parser.keep_alive == keeps_alive(data, at));
  check(parser.content_length >= 0 && parser.content_length <= HTTPTRANS_MAX_CONTENT);
  size_t content = size - at < (size_t)parser.content_length ? size - at : (size_t)parser.content_length;
  const unsigned char* p = data + at;
  size_t pos = 0;
  for (;;) {
    httptrans_segment g;
    size_t used = httptrans_segment_next(p + pos, content - pos, &g);
    if (used == 0) break;
    check(used == HTTPTRANS_SEGMENT_HEADER + g.length && used <= content - pos);
    check(g.payload == p + pos + HTTPTRANS_SEGMENT_HEADER);
    if (httptrans_segment_check(&g) == 0) {
      if (g.type == HTTPTRANS_SEG_OPEN) check(g.length <= HTTPTRANS_MAX_SESSION_ID);
      if (g.type == HTTPTRANS_SEG_DATA) check(g.length <= HTTPTRANS_MAX_PAYLOAD);
    }
    pos += used;
  }
  return 0;
}
