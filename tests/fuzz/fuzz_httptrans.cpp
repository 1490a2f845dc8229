// libFuzzer target for the HTTP tunnel's response parsers: the bytes are fed
// to the header parser in pieces whose sizes the first byte chooses, then the
// content it announces is walked segment by segment with the checks the
// tunnel applies. Every length returned must lie within what was given.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/wire/httptrans_wire.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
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
