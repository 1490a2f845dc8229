// The HTTP tunnel's wire: segment headers written and found again, the
// server's segments checked, and response headers read in any pieces.
#include "engine/wire/httptrans_wire.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Checks three parts of the tunnel's wire code without a network. A segment is written into a byte
// array, then parsed back from that array at several lengths. The limit check gets segments built
// directly as structs. The response tests reset a parser, feed it text and then look at its
// fields; the table in kHeaders drives them twice, byte by byte and whole, and a last test
// overfills one line. The parser keeps its state between feeds, so a reset has to come before a
// new response.
TEST(HttptransSegment, HeaderIsTypeSequenceAndA24BitLength) {
  unsigned char bytes[HTTPTRANS_SEGMENT_HEADER + 3];
  httptrans_segment_header(bytes, HTTPTRANS_SEG_DATA, 0x01020304u, 3);
  const std::vector<unsigned char> header(bytes, bytes + HTTPTRANS_SEGMENT_HEADER);
  EXPECT_EQ(header, (std::vector<unsigned char>{2, 1, 2, 3, 4, 0, 0, 3}));
  bytes[8] = 'a', bytes[9] = 'b', bytes[10] = 'c';

  httptrans_segment g;
  // A return of 0 means the segment is not complete yet, and the caller must bring more bytes.
  // With 10 of 11 bytes the header is whole but its length field asks for 3 payload bytes; the
  // complete segment returns 11, header and payload together.
  EXPECT_EQ(httptrans_segment_next(bytes, sizeof bytes - 1, &g), 0u) << "the payload is short";
  EXPECT_EQ(httptrans_segment_next(bytes, 7, &g), 0u) << "the header is short";
  ASSERT_EQ(httptrans_segment_next(bytes, sizeof bytes, &g), sizeof bytes);
  EXPECT_EQ(g.type, HTTPTRANS_SEG_DATA);
  EXPECT_EQ(g.seq, 0x01020304u);
  EXPECT_EQ(g.length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g.payload), 3), "abc");
}

TEST(HttptransSegment, OversizedIdentifiersAndDataEndTheTunnel) {
  struct Case {
    int type;
    uint32_t length;
    int error;
  } cases[] = {
      {HTTPTRANS_SEG_OPEN, HTTPTRANS_MAX_SESSION_ID, 0},
      {HTTPTRANS_SEG_OPEN, HTTPTRANS_MAX_SESSION_ID + 1, EMSGSIZE},
      {HTTPTRANS_SEG_DATA, HTTPTRANS_MAX_PAYLOAD, 0},
      {HTTPTRANS_SEG_DATA, HTTPTRANS_MAX_PAYLOAD + 1, EMSGSIZE},
      {HTTPTRANS_SEG_STATS, HTTPTRANS_MAX_PAYLOAD + 1, 0},  // traced only
  };
  for (const Case& c : cases) {
    // The payload pointer is null even where the length is large, so the check has to decide from
    // type and length alone.
    httptrans_segment g = {c.type, 0, c.length, nullptr};
    EXPECT_EQ(httptrans_segment_check(&g), c.error) << c.type << " " << c.length;
  }
}

struct HeaderCase {
  const char* shows;
  std::string header;
  std::string content;  // what follows the header
  int result;
  int status_ok;
  int64_t content_length;
  int error;
  int keep_alive;  // the connection takes another request
};

// In these rows result 1 means the blank line was reached and 0 that more bytes are needed. The
// limit row is 8 * 1024 * 1024 + 1, one byte past 8 MiB. A refused length or status still gives
// result 1, with the reason in error and content_length left at 0.
const HeaderCase kHeaders[] = {
    // What a proxy that strips the server's keep-alive answers: the
    // connection may end after it.
    {"a plain response", "HTTP/1.1 200 OK\r\nContent-length: 12\r\n\r\n", "body", 1, 1, 12, 0, 0},
    {"bare line feeds and any case", "http/1.0 200 ok\nCONTENT-LENGTH:\t7 \n\n", "", 1, 1, 7, 0, 0},
    {"other headers are skipped", "HTTP/1.1 200 OK\nServer: x\nContent-length: 3\nX: 1\n\n", "abc",
     1, 1, 3, 0, 0},
    {"a refused request", "HTTP/1.1 403 Forbidden\nContent-length: 3\n\n", "", 1, 0, 0,
     ECONNREFUSED, 0},
    {"a length beyond the limit", "HTTP/1.1 200 OK\nContent-length: 8388609\n\n", "", 1, 1, 0,
     EMSGSIZE, 0},
    {"a length that is no number", "HTTP/1.1 200 OK\nContent-length: 1x\n\n", "", 1, 1, 0,
     EMSGSIZE, 0},
    {"the header goes on", "HTTP/1.1 200 OK\nContent-length: 3\n", "", 0, 1, 3, 0, 0},
    {"keep-alive after the length",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nVia: 1.1 p\r\nConnection: keep-alive\r\n\r\n", "ok",
     1, 1, 2, 0, 1},
    {"a proxy's keep-alive in any case",
     "HTTP/1.0 200 OK\nPROXY-CONNECTION:  Keep-Alive\nContent-length: 2\n\n", "", 1, 1, 2, 0, 1},
    {"keep-alive among other tokens",
     "HTTP/1.1 200 OK\nConnection: Upgrade,keep-alive\nContent-length: 2\n\n", "", 1, 1, 2, 0, 1},
    {"close wins over keep-alive",
     "HTTP/1.1 200 OK\nConnection: keep-alive\nContent-length: 2\nProxy-Connection: close\n\n", "",
     1, 1, 2, 0, 0},
    {"only whole tokens of those two headers",
     "HTTP/1.1 200 OK\nX-Connection: keep-alive\nConnection: keep-alives\nContent-length: 2\n\n",
     "", 1, 1, 2, 0, 0},
};

class HttptransHeader : public testing::TestWithParam<HeaderCase> {};

// Fed a byte at a time and whole, the header reads the same and the content
// after it is left untaken.
TEST_P(HttptransHeader, ReadsTheStatusAndTheContentLengthInAnyPieces) {
  const HeaderCase& c = GetParam();
  const std::string text = c.header + c.content;
  for (size_t piece : {size_t{1}, text.size()}) {
    httptrans_header_parser parser;
    httptrans_header_reset(&parser);
    int result = 0;
    size_t at = 0;
    // The position moves by what the parser took, not by what was offered. For the first row fed
    // whole, the four bytes of "body" are offered too but must stay untaken, so that the caller
    // can read them as content.
    while (at < text.size() && result == 0) {
      size_t n = std::min(piece, text.size() - at);
      size_t used = 0;
      result = httptrans_header_feed(&parser, text.data() + at, n, &used);
      at += used;
    }
    EXPECT_EQ(result, c.result) << c.shows;
    EXPECT_EQ(parser.status_ok, c.status_ok) << c.shows;
    EXPECT_EQ(parser.content_length, c.content_length) << c.shows;
    EXPECT_EQ(parser.error, c.error) << c.shows;
    // A header that is still going on has no settled answer here, since a later line may say close
    // and override an earlier keep-alive.
    if (result == 1) EXPECT_EQ(parser.keep_alive, c.keep_alive) << c.shows;
    EXPECT_EQ(text.substr(at), c.content) << c.shows;
  }
}

INSTANTIATE_TEST_SUITE_P(Responses, HttptransHeader, testing::ValuesIn(kHeaders));

TEST(HttptransHeader, ALineLongerThanTheBufferIsRefused) {
  httptrans_header_parser parser;
  httptrans_header_reset(&parser);
  // The status line is 16 bytes with its line feed. The x's then fill the buffer size exactly with
  // no line feed, so the second line can never be completed in it.
  std::string line = "HTTP/1.1 200 OK\n" + std::string(HTTPTRANS_RESPONSE_HEADER_SIZE, 'x');
  size_t used = 0;
  EXPECT_EQ(httptrans_header_feed(&parser, line.data(), line.size(), &used), -1);
  EXPECT_EQ(parser.error, EMSGSIZE);
  EXPECT_EQ(used, 16u) << "the status line was taken";
}

}  // namespace
