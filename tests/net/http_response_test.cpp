#include "net/rest/http_response.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "net/rest/net/network_error.h"
#include "net/rest/net/tcp_iostream.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::HttpScript;
using brevanto::test::ScriptedHttpServer;

std::shared_ptr<std::istream> wire(const std::string& text) { return std::make_shared<std::istringstream>(text); }

std::string rest_of(std::istream& in) {
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ParseCase {
  const char* what;
  const char* text;
  int status;
  const char* reason;
  const char* body;
  const char* left;  // what stays on the connection after the body
};

// clang-format off
const ParseCase kParseCases[] = {
  {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", 200, "OK", "hello", "NEXT"},
  {"reason with blanks", "HTTP/1.1 404 Not  Found \r\nContent-Length: 0\r\n\r\n", 404, "Not  Found", "", ""},
  {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nNEXT", 200, "OK", "hello", "NEXT"},
  {"chunk extensions", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=v\r\nhello\r\n6 ; x\r\n world\r\n0;end\r\n\r\nNEXT", 200, "OK", "hello world", "NEXT"},
  {"trailers leave with the body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\nNEXT", 200, "OK", "hello", "NEXT"},
  {"upper-case hex size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", 200, "OK", "0123456789", ""},
  {"chunked in any case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nNEXT", 200, "OK", "hello", "NEXT"},
  {"chunked as last coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "OK", "abc", ""},
  {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nNEXT", 200, "OK", "abc", "NEXT"},
  {"body until the close", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nall of it\r\nto the end", 200, "OK", "all of it\r\nto the end", ""},
  {"204 reads no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n0123456789", 204, "No Content", "", "0123456789"},
  {"304 reads no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\nNEXT", 304, "Not Modified", "", "NEXT"},
  {"100 continue is skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nokNEXT", 201, "Created", "ok", "NEXT"},
  {"interim answers with headers", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "OK", "", ""},
  {"blank lines before the status line", "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "OK", "x", ""},
  {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 200, "OK", "hi", ""},
  {"code with letters after its digits", "HTTP/1.1 200abc OK\r\nContent-Length: 0\r\n\r\n", 200, "OK", "", ""},
  {"code that is no number", "HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nhi", 503, "stoi", "hi", ""},
  {"zero-length body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nNEXT", 200, "OK", "", "NEXT"},
  {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhiNEXT", 200, "OK", "hi", "NEXT"},
  {"codings on two lines are one list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\nNEXT", 200, "OK", "hi", "NEXT"},
  {"chunked then another coding: until the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n2\r\nhi", 200, "OK", "2\r\nhi", ""},
  {"a negative code is no cancel", "HTTP/1.1 -1 Request Cancelled\r\nContent-Length: 0\r\n\r\n", 503, "invalid status code", "", ""},
  {"a signed code", "HTTP/1.1 +200 OK\r\nContent-Length: 0\r\n\r\n", 503, "invalid status code", "", ""},
  {"a code of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", 503, "invalid status code", "", ""},
  {"a code of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", 503, "invalid status code", "", ""},
  {"a code below 100", "HTTP/1.1 099 OK\r\nContent-Length: 0\r\n\r\n", 503, "invalid status code", "", ""},
};
// clang-format on

class ResponseParse : public testing::TestWithParam<ParseCase> {};

TEST_P(ResponseParse, ReadsStatusHeadersAndExactlyTheBody) {
  const ParseCase& c = GetParam();
  auto in = wire(c.text);
  rest::http_response response(in);
  EXPECT_EQ(response.status_code(), static_cast<std::uint32_t>(c.status));
  EXPECT_EQ(response.reason(), c.reason);
  EXPECT_EQ(response.body(), c.body);
  EXPECT_TRUE(response.body_complete());
  EXPECT_EQ(rest_of(*in), c.left);
}

INSTANTIATE_TEST_SUITE_P(Rows, ResponseParse, testing::ValuesIn(kParseCases));

struct ErrorCase {
  const char* what;
  std::string text;
  const char* message;
  bool on_body;  // the failure shows when the body is read
};

TEST(ResponseParse, MalformedOrTruncatedAnswersAreClearErrors) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  std::string many_headers = ok;
  for (std::size_t i = 0; i <= rest::http_headers::max_count; ++i) many_headers += "h" + std::to_string(i) + ": v\r\n";
  // clang-format off
  const ErrorCase cases[] = {
    {"nothing at all", "", "Network error: Unexpected end of file while reading response", false},
    {"only blank lines", "\r\n\r\n", "Network error: Unexpected end of file while reading response", false},
    {"version without code", "HTTP/1.1\r\n\r\n", "unexpected response from server", false},
    {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "unexpected response from server", false},
    {"header block cut off", ok + "Content-Length: 5\r\n", "Network error: Unexpected end of file while reading response", false},
    {"interim answer and then nothing", "HTTP/1.1 100 Continue\r\n\r\n", "Network error: Unexpected end of file while reading response", false},
    {"endless status line", "HTTP/1.1 200 " + std::string(rest::net::max_line_length, 'x') + "\r\n\r\n", "Network error: line longer than 16384 bytes", false},
    {"too many headers", many_headers + "\r\n", "Network error: too many header lines", false},
    {"length with letters", ok + "Content-Length: 5x\r\n\r\nhello", "Network error: invalid content-length", false},
    {"negative length", ok + "Content-Length: -1\r\n\r\n", "Network error: invalid content-length", false},
    {"length list", ok + "Content-Length: 5, 5\r\n\r\nhello", "Network error: invalid content-length", false},
    {"length beyond 63 bits", ok + "Content-Length: 99999999999999999999\r\n\r\n", "Network error: invalid content-length", false},
    {"two lengths that differ", ok + "Content-Length: 5\r\nContent-Length: 50\r\n\r\nhello", "Network error: conflicting content-length", false},
    {"two lengths, the second blank", ok + "Content-Length: 5\r\nContent-Length:\r\n\r\nhello", "Network error: conflicting content-length", false},
    {"body shorter than its length", ok + "Content-Length: 10\r\n\r\nhello", "Network error: Unexpected end of file while reading body", true},
    {"chunk size not hexadecimal", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "Network error: invalid chunk size line", true},
    {"negative chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", "Network error: invalid chunk size line", true},
    {"chunk size that overflows", ok + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n0\r\n\r\n", "Network error: invalid chunk size line", true},
    {"chunk size line missing", ok + "Transfer-Encoding: chunked\r\n\r\n", "Network error: Unexpected end of file while reading body", true},
    {"last chunk missing", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "Network error: Unexpected end of file while reading body", true},
    {"chunk shorter than its size", ok + "Transfer-Encoding: chunked\r\n\r\n9\r\nhello", "Network error: Unexpected end of file while reading body", true},
    {"chunk longer than its size", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", "Network error: chunk data longer than its size", true},
  };
  // clang-format on
  for (const ErrorCase& c : cases) {
    try {
      rest::http_response response(wire(c.text));
      EXPECT_TRUE(c.on_body) << c.what << ": the header part was accepted";
      response.body();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

TEST(ResponseParse, NetworkErrorsNameThemselves) {
  try {
    rest::http_response response(wire(""));
  } catch (const rest::net::network_error& e) {
    EXPECT_STREQ(e.what(), "Network error: Unexpected end of file while reading response");
  }
}

TEST(ResponseBody, ReadInPiecesKeepsItsPlaceAndStopsAtTheBodysEnd) {
  auto fixed = wire("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789NEXT");
  rest::http_response response(fixed);
  std::string body;
  char buffer[4];
  while (std::size_t n = response.read(buffer, sizeof buffer)) body.append(buffer, n);
  EXPECT_EQ(body, "0123456789");
  EXPECT_EQ(rest_of(*fixed), "NEXT") << "reading in pieces went past the body";

  auto chunked = wire("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\nNEXT");
  rest::http_response pieces(chunked);
  body.clear();
  char three[3];
  while (std::size_t n = pieces.read(three, sizeof three)) body.append(three, n);
  EXPECT_EQ(body, "helloworld");
  EXPECT_TRUE(pieces.body_complete());
  EXPECT_EQ(rest_of(*chunked), "NEXT");
}

TEST(ResponseBody, HeadAnswersReadNoBody) {
  auto in = wire("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nNEXT");
  rest::http_head_response response(in);
  EXPECT_EQ(response.content_length(), 1000u);
  EXPECT_EQ(response.body(), "");
  EXPECT_TRUE(response.body_complete());
  EXPECT_EQ(rest_of(*in), "NEXT");
}

TEST(ResponseBody, RetainedCopyHoldsTheBodyAndTheSourceIsConsumed) {
  auto in = wire("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\nRetry-After: 1\r\n\r\nbusy");
  rest::http_response source(in);
  auto copy = rest::http_response::clone(source);
  EXPECT_EQ(copy->status_code(), 503u);
  EXPECT_EQ(copy->reason(), "Busy");
  EXPECT_EQ(copy->headers(), source.headers()) << "the copy shares the header collection";
  EXPECT_EQ(copy->body(), "busy");
  EXPECT_EQ(copy->body(), "busy");
  EXPECT_EQ(source.body(), "");
  char buffer[3];
  std::string first;
  while (std::size_t n = copy->read(buffer, sizeof buffer)) first.append(buffer, n);
  EXPECT_EQ(first, "busy");
  EXPECT_EQ(copy->read(buffer, sizeof buffer), 3u) << "reading starts over after the end";
}

TEST(ResponseBody, ErrorAndCancellationResponsesCarryTheirReason) {
  rest::http_response error(wire("unused"), "Network error: Connection reset by peer (104)");
  EXPECT_EQ(error.status_code(), 4294967295u);
  EXPECT_EQ(error.reason(), "Network error: Connection reset by peer (104)");
  EXPECT_EQ(error.headers(), nullptr);
  EXPECT_EQ(error.body(), "");
  rest::http_response cancelled;
  EXPECT_EQ(cancelled.status_code(), 4294967295u);
  EXPECT_EQ(cancelled.reason(), "Request Cancelled");
  EXPECT_EQ(cancelled.content_length(), 0u);
  EXPECT_FALSE(cancelled.keeps_connection());
}

TEST(ResponseBody, ContentLengthAccessorIsLenient) {
  struct Case {
    const char* header;
    std::uint64_t value;
  };
  const Case cases[] = {{"", 0}, {"Content-Length: 12\r\n", 12}, {"Content-Length: 007\r\n", 7}};
  for (const Case& c : cases) {
    rest::http_head_response response(wire(std::string("HTTP/1.1 200 OK\r\n") + c.header + "\r\n"));
    EXPECT_EQ(response.content_length(), c.value) << c.header;
  }
}

TEST(ResponseBody, OnlyAFullyReadFramedBodyKeepsTheConnection) {
  struct Case {
    const char* text;
    bool read_body;
    bool keeps;
  };
  // clang-format off
  const Case cases[] = {
    {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true, true},
    {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, false},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true, true},
    {"HTTP/1.1 200 OK\r\n\r\nuntil close", true, false},
    {"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", true, false},
    {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true, false},
    {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", true, true},
    {"HTTP/1.1 204 No Content\r\n\r\n", false, true},
    {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    rest::http_response response(wire(c.text));
    if (c.read_body) response.body();
    EXPECT_EQ(response.keeps_connection(), c.keeps) << c.text;
  }
}

TEST(ResponseBody, ABodyThatCannotBeStoredIsAnError) {
  brevanto::test::TempDir dir;
  std::string body(64 * 1024, 'x');
  rest::http_response response(
      wire("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  brevanto::test::ScopedFileSizeLimit limit(1024);
  std::ofstream file(dir / "body");
  EXPECT_THROW(response.extract(file), std::runtime_error);
}

// Lowers the limit of bodies held in memory for one test.
class ScopedRetainedLimit {
 public:
  explicit ScopedRetainedLimit(std::size_t bytes)
      : previous_(rest::http_response::retained_body_limit()) {
    rest::http_response::set_retained_body_limit(bytes);
  }
  ~ScopedRetainedLimit() { rest::http_response::set_retained_body_limit(previous_); }

 private:
  std::size_t previous_;
};

TEST(ResponseBody, ABodyHeldInMemoryStopsAtTheLimit) {
  ScopedRetainedLimit limit(10000);
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* what;
    std::string text;
    std::size_t most_read;  // of the body's bytes, before the refusal
  };
  const std::string big(30000, 'x');
  const Case cases[] = {
      {"a length beyond it, refused before reading", ok + "Content-Length: 30000\r\n\r\n" + big, 0},
      {"a chunk size of 2^60 - 1",
       ok + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFF\r\n" + big, 0},
      {"chunks that add up beyond it",
       ok + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'x') + "\r\n1000\r\n" +
           std::string(4096, 'x') + "\r\n1000\r\n" + std::string(4096, 'x') + "\r\n0\r\n\r\n",
       2 * 4096},
      {"a body until the close", ok + "\r\n" + big, 10000 + 1},
  };
  for (const Case& c : cases) {
    auto in = wire(c.text);
    rest::http_response response(in);
    EXPECT_THROW(response.body(), rest::body_too_large) << c.what;
    // What was not read stays on the connection (chunk lines aside).
    const std::size_t after_head = c.text.size() - (c.text.find("\r\n\r\n") + 4);
    EXPECT_GE(rest_of(*in).size() + c.most_read + 32, after_head) << c.what;
    auto again = wire(c.text);
    rest::http_response source(again);
    EXPECT_THROW(rest::http_response::clone(source), rest::body_too_large) << c.what;
  }
  rest::http_response fits(wire(ok + "Content-Length: 10000\r\n\r\n" + std::string(10000, 'y')));
  EXPECT_EQ(rest::http_response::clone(fits)->body().size(), 10000u);
}

TEST(ResponseBody, BodyUntilCloseEndsOnlyAtTheServersClose) {
  ScriptedHttpServer closing;
  closing.add(HttpScript().read_request().send("HTTP/1.1 200 OK\r\n\r\nwhole body").close());
  auto stream = std::make_shared<rest::net::tcp_iostream>();
  stream->connect(rest::url(closing.url()));
  *stream << "GET / HTTP/1.1\r\n\r\n" << std::flush;
  rest::http_response whole(stream);
  EXPECT_EQ(whole.body(), "whole body");

  ScriptedHttpServer stalling;
  stalling.add(HttpScript().read_request().send("HTTP/1.1 200 OK\r\n\r\npart of").hold());
  auto slow = std::make_shared<rest::net::tcp_iostream>();
  slow->set_timeout(1);
  slow->connect(rest::url(stalling.url()));
  *slow << "GET / HTTP/1.1\r\n\r\n" << std::flush;
  rest::http_response cut(slow);
  try {
    cut.body();
    FAIL() << "a time-out passed for the end of the body";
  } catch (const rest::net::network_error& e) {
    EXPECT_STREQ(e.what(), "Network error: timed out while reading body");
  }
}

}  // namespace
