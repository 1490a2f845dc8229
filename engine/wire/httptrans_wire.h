#pragma once
// HTTP tunnel wire format: tunnel segments and the response header. Both the
// tunnel (httptrans_response.cpp) and its fuzz target read responses through these
// parsers; every length they return has been checked against what arrived.
//
// Tunnel segment (request and response content), big-endian:
// clang-format off
//   offset  size    field
//   0       1       type (HTTPTRANS_SEG_*)
//   1       4       sequence number (client: +1 for every segment it appends)
//   5       3       payload length
//   8       length  payload
//
//   type  name     payload
//   1     open     session identifier (client: the one it holds; server: new, <= 64 bytes)
//   2     data     <= 32000 bytes of stream data
//   3     close    server: traced only; client: the tunnel ends (the last
//                  segment of its last request, after its last data)
//   4     burst    16-bit count; client sends "included" then "capacity"
//   5     request  1 byte, the protocol value 2 (client's connect request)
//   6     stats    (server) 32-bit value, traced only
// clang-format on
//
// Response header: lines end with "\n" or "\r\n"; the first must be
// "HTTP/1.1 200 OK" or "HTTP/1.0 200 OK" (case ignored); of the rest only
// "Content-length:" (case ignored) is read: blanks, then a decimal number of at
// most HTTPTRANS_MAX_CONTENT, and "Connection:" and "Proxy-Connection:", whose
// "keep-alive" alone says the connection takes another request (a proxy that
// strips it and says nothing may end the connection after this answer). An
// empty line ends the header.

#include <stddef.h>
#include <stdint.h>

enum {
  HTTPTRANS_SEG_OPEN = 1,
  HTTPTRANS_SEG_DATA = 2,
  HTTPTRANS_SEG_CLOSE = 3,
  HTTPTRANS_SEG_BURST = 4,
  HTTPTRANS_SEG_REQUEST = 5,
  HTTPTRANS_SEG_STATS = 6,
};

enum {
  HTTPTRANS_SEGMENT_HEADER = 8,
  HTTPTRANS_MAX_PAYLOAD = 32000,
  HTTPTRANS_MAX_SESSION_ID = 64,
  HTTPTRANS_MAX_CONTENT = 8388608,
  HTTPTRANS_MAX_SEGMENT_LENGTH = 0xFFFFFF,
  HTTPTRANS_RESPONSE_HEADER_SIZE = 8192,
  HTTPTRANS_PROTOCOL_VALUE = 2,
};

typedef struct httptrans_segment {
  int type;
  uint32_t seq;
  uint32_t length;
  const unsigned char* payload;
} httptrans_segment;

// Writes a segment header at out (8 bytes).
void httptrans_segment_header(unsigned char* out, int type, uint32_t seq, uint32_t length);

// The segment at data: its total size (8 + length) when all of it lies within
// the n bytes, 0 when more bytes are needed.
size_t httptrans_segment_next(const unsigned char* data, size_t n, httptrans_segment* out);

// Checks a segment from the server: 0, or the errno value that ends the
// tunnel (EMSGSIZE for an oversized identifier or data payload).
int httptrans_segment_check(const httptrans_segment* segment);

// Header states.
enum {
  HTTPTRANS_HDR_RESULT = 1,          // looking for the request result
  HTTPTRANS_HDR_CONTENT_LENGTH = 2,  // looking for the "Content-length" header
  HTTPTRANS_HDR_END = 3,             // looking for the end of the headers
};

typedef struct httptrans_header_parser {
  int state;
  int status_ok;
  int error;                   // errno value recorded on the way (ECONNREFUSED, EMSGSIZE)
  int64_t content_length;      // 0 until a valid header is seen
  int keep_alive;              // 1 when the answer said keep-alive and never close
  int said_close;
  size_t line_length;          // bytes of the incomplete line kept
  char line[HTTPTRANS_RESPONSE_HEADER_SIZE];
} httptrans_header_parser;

void httptrans_header_reset(httptrans_header_parser* p);

// Feeds received bytes. *used: how many were taken. Returns 1 when the empty
// line ended the header (the rest of data is content), 0 when more is needed,
// -1 when a line does not fit the header buffer (EMSGSIZE).
int httptrans_header_feed(httptrans_header_parser* p, const char* data, size_t n, size_t* used);

// Whether the line (without its line end) is an accepted status line; the
// content length a "Content-length:" line gives (-1 when invalid, -2 when the
// line is another header).
int httptrans_status_line_ok(const char* line, size_t length);
int64_t httptrans_content_length_line(const char* line, size_t length);
// For a "Connection:" or "Proxy-Connection:" line: 1 when its tokens name
// keep-alive, 0 when they name close (close wins), -1 for neither or another line.
int httptrans_connection_line(const char* line, size_t length);
