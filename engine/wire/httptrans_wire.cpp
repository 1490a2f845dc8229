/*
 * Packs and unpacks binary segments, and parses the header of an HTTP response that arrives in
 * pieces. httptrans_header_feed gathers bytes into lines and passes each to header_line, which
 * records status, content length and connection wishes in the parser. The parser must be reset
 * before each response, since an error stays set until then.
 */
#include "engine/wire/httptrans_wire.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include "engine/runtime/byte_order.h"

// One byte of type, four of sequence number and three of length, so the length must fit in 24
// bits.
void httptrans_segment_header(unsigned char* out, int type, uint32_t seq, uint32_t length) {
  out[0] = (unsigned char)type;
  be32_write(out + 1, seq);
  be24_write(out + 5, length);
}

// Returns 0 while the segment is incomplete, otherwise the bytes to advance by. The payload points
// into data and lives only as long as that does.
size_t httptrans_segment_next(const unsigned char* data, size_t n, httptrans_segment* out) {
  if (n < HTTPTRANS_SEGMENT_HEADER) return 0;
  uint32_t length = be24_read(data + 5);
  // Subtracting from n cannot wrap after the test above, and avoids a sum that could.
  if (n - HTTPTRANS_SEGMENT_HEADER < length) return 0;
  out->type = data[0];
  out->seq = be32_read(data + 1);
  out->length = length;
  out->payload = data + HTTPTRANS_SEGMENT_HEADER;
  return HTTPTRANS_SEGMENT_HEADER + (size_t)length;
}

// Only open and data segments have a limit here; other types pass with whatever length they carry.
int httptrans_segment_check(const httptrans_segment* segment) {
  if (segment->type == HTTPTRANS_SEG_OPEN && segment->length > HTTPTRANS_MAX_SESSION_ID)
    return EMSGSIZE;
  if (segment->type == HTTPTRANS_SEG_DATA && segment->length > HTTPTRANS_MAX_PAYLOAD)
    return EMSGSIZE;
  return 0;
}

void httptrans_header_reset(httptrans_header_parser* p) {
  p->state = HTTPTRANS_HDR_RESULT;
  p->status_ok = 0;
  p->error = 0;
  p->content_length = 0;
  p->keep_alive = 0;
  p->said_close = 0;
  p->line_length = 0;
}

static int prefix_is(const char* line, size_t length, const char* prefix) {
  size_t n = strlen(prefix);
  // The length test comes first because the line has no terminating NUL and older bytes may follow
  // it.
  return length >= n && strncasecmp(line, prefix, n) == 0;
}

int httptrans_status_line_ok(const char* line, size_t length) {
  static const size_t kLength = sizeof "HTTP/1.1 200 OK" - 1;
  if (length != kLength) return 0;
  return strncasecmp(line, "HTTP/1.1 200 OK", kLength) == 0 ||
         strncasecmp(line, "HTTP/1.0 200 OK", kLength) == 0;
}

// Returns -2 for another header and -1 for a bad value: "Content-length: 42" gives 42,
// "Content-length: 4 2" gives -1.
int64_t httptrans_content_length_line(const char* line, size_t length) {
  static const char kName[] = "Content-length:";
  if (!prefix_is(line, length, kName)) return -2;
  size_t i = sizeof kName - 1;
  while (i < length && (line[i] == ' ' || line[i] == '\t')) i++;
  size_t digits = 0;
  int64_t value = 0;
  // At most ten digits: anything longer is above the limit anyway.
  for (; i < length && line[i] >= '0' && line[i] <= '9'; i++) {
    if (++digits > 10) return -1;
    value = value * 10 + (line[i] - '0');
  }
  while (i < length && (line[i] == ' ' || line[i] == '\t')) i++;
  if (digits == 0 || i != length || value > HTTPTRANS_MAX_CONTENT) return -1;
  return value;
}

int httptrans_connection_line(const char* line, size_t length) {
  size_t i;
  if (prefix_is(line, length, "Connection:"))
    i = sizeof "Connection:" - 1;
  else if (prefix_is(line, length, "Proxy-Connection:"))
    i = sizeof "Proxy-Connection:" - 1;
  else
    return -1;
  int found = -1;
  while (i < length) {
    while (i < length && (line[i] == ' ' || line[i] == '\t' || line[i] == ',')) i++;
    size_t start = i;
    while (i < length && line[i] != ' ' && line[i] != '\t' && line[i] != ',') i++;
    size_t n = i - start;
    // Close wins over any keep-alive in the same line, so "keep-alive, close" returns 0.
    if (n == 5 && strncasecmp(line + start, "close", 5) == 0) return 0;
    if (n == 10 && strncasecmp(line + start, "keep-alive", 10) == 0) found = 1;
  }
  return found;
}

// One complete header line (line end removed): 1 when it was the empty line.
static int header_line(httptrans_header_parser* p, const char* line, size_t length) {
  if (length > 0 && line[length - 1] == '\r') length--;
  if (p->state == HTTPTRANS_HDR_RESULT) {
    p->content_length = 0;
    p->status_ok = httptrans_status_line_ok(line, length);
    if (p->status_ok) {
      p->state = HTTPTRANS_HDR_CONTENT_LENGTH;
    } else {
      // The remaining lines are still consumed up to the empty one, so the end of the header is
      // found even after a refusal.
      p->error = ECONNREFUSED;
      p->state = HTTPTRANS_HDR_END;
    }
    return 0;
  }
  if (length == 0) {
    // Settled only at the end, so a close counts whichever order the lines came in.
    p->keep_alive = p->keep_alive && !p->said_close;
    return 1;
  }
  int connection = httptrans_connection_line(line, length);
  if (connection == 0) p->said_close = 1;
  if (connection == 1) p->keep_alive = 1;
  if (p->state == HTTPTRANS_HDR_CONTENT_LENGTH) {
    int64_t value = httptrans_content_length_line(line, length);
    if (value == -1) {
      p->error = EMSGSIZE;
      p->content_length = 0;
    } else if (value >= 0) {
      p->content_length = value;
      // The first valid length is kept; later ones are no longer looked at.
      p->state = HTTPTRANS_HDR_END;
    }
  }
  return 0;
}

// Returns 1 at the end of the header, with used at the first byte after it, 0 when more input is
// needed, and -1 when a line is too long. A result of 1 can still come with p->error set.
int httptrans_header_feed(httptrans_header_parser* p, const char* data, size_t n, size_t* used) {
  size_t i = 0;
  while (i < n) {
    const char* end = (const char*)memchr(data + i, '\n', n - i);
    size_t piece = end != NULL ? (size_t)(end - (data + i)) : n - i;
    // Checked before copying; the limit applies to one line, including what earlier calls left in
    // the buffer.
    if (p->line_length + piece >= sizeof p->line) {
      *used = i;
      p->error = EMSGSIZE;
      return -1;
    }
    memcpy(p->line + p->line_length, data + i, piece);
    p->line_length += piece;
    i += piece;
    if (end == NULL) break;
    i++;  // the line feed
    size_t length = p->line_length;
    // Reset before the line is handled, so the next piece starts a new line whatever header_line
    // returns.
    p->line_length = 0;
    if (header_line(p, p->line, length)) {
      *used = i;
      return 1;
    }
  }
  *used = i;
  return 0;
}
