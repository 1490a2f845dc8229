/*
 * Tests rest::http_headers, the block of name and value pairs at the start of an HTTP message, in
 * both directions. set() guards what may go in and write() puts out a finished block, while read()
 * is lenient about how peers format theirs but strict about its size. Names are stored in lower
 * case, so lookups ignore case and the output order is fixed.
 */
#include "net/rest/http_headers.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "net/rest/net/network_error.h"
#include "net/rest/net/tcp_iostream.h"

namespace {

TEST(HttpHeaders, NamesAreCaseInsensitiveWithOneValueEach) {
  rest::http_headers headers;
  headers.set("Content-Type", "text/plain");
  EXPECT_EQ(headers.get("content-type"), "text/plain");
  headers.set("CONTENT-TYPE", "application/json");
  EXPECT_EQ(headers.get("Content-Type"), "application/json");
  EXPECT_EQ(headers.get("absent"), "");
}

TEST(HttpHeaders, WritesLowerCaseNamesInByteOrderThenTheEmptyLine) {
  rest::http_headers headers;
  headers.set("Host", "h");
  headers.set("Content-Type", "t");
  headers.set("Connection", "Close");
  headers.set("Content-Length", "10");
  std::ostringstream out;
  headers.write(out);
  // Order goes by bytes, not by insertion: "connection" precedes "content-length" because n sorts
  // before t. Values keep their case, and the final empty line ends the block.
  EXPECT_EQ(out.str(),
            "connection: Close\r\ncontent-length: 10\r\ncontent-type: t\r\nhost: h\r\n\r\n");
}

TEST(HttpHeaders, RefusesNamesAndValuesThatWouldChangeTheBlock) {
  // A line break in a name or value would start a header line of its own. The last row gives its
  // length as 3, because the string would otherwise end at the zero byte and be the valid value
  // "v".
  const std::pair<const char*, std::string> refused[] = {
      {"x-a\r\nx-b", "v"},
      {"x a", "v"},
      {"x:a", "v"},
      {"", "v"},  // would write a line starting with ":"
      {"x-a", "v\r\nx-injected: 1"},
      {"x-a", "v\nx"},
      {"x-a", std::string("v\0x", 3)},
  };
  for (const auto& [name, value] : refused) {
    rest::http_headers headers;
    EXPECT_THROW(headers.set(name, value), std::invalid_argument) << name;
  }
  rest::http_headers headers;
  EXPECT_NO_THROW(headers.set("x-tab", "a\tb"));
}

struct ReadCase {
  const char* what;
  const char* block;
  const char* name;
  const char* value;
  // The expected result of read(): true when the empty line was reached, false when the stream
  // ended before it.
  bool ended;
};

TEST(HttpHeaders, ReadsBlocksLikePeersWriteThem) {
  // clang-format off
  const ReadCase cases[] = {
    {"blanks around colon and value", "  Content-Type \t:  text/plain  \r\n\r\n", "content-type", "text/plain", true},
    {"line without colon skipped", "garbage\r\nA: 1\r\n\r\n", "a", "1", true},
    {"later value wins", "A: 1\r\nA: 2\r\n\r\n", "a", "2", true},
    {"bare carriage returns", "A: 1\rB: 2\r\r", "b", "2", true},
    {"bare line feeds", "A: 1\nB: 2\n\n", "b", "2", true},
    {"empty value", "A:\r\n\r\n", "a", "", true},
    {"stream ends inside the block", "A: 1\r\n", "a", "1", false},
    {"last line without terminator", "A: 1", "a", "1", false},
  };
  // clang-format on
  for (const ReadCase& c : cases) {
    // A lone carriage return or line feed ends a line just as the pair does, so "\r\r" closes the
    // block. When the stream ends early, the headers read so far are kept, even from an
    // unterminated last line.
    std::istringstream in(c.block);
    rest::http_headers headers;
    EXPECT_EQ(headers.read(in), c.ended) << c.what;
    EXPECT_EQ(headers.get(c.name), c.value) << c.what;
  }
}

TEST(HttpHeaders, ReadStopsAtTheEmptyLineAndLeavesTheRest) {
  std::istringstream in("A: 1\r\n\r\nbody");
  rest::http_headers headers;
  ASSERT_TRUE(headers.read(in));
  // The body follows on the same stream, so read() must not take a byte beyond the empty line.
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "body");
}

TEST(HttpHeaders, ReadRefusesOversizedBlocks) {
  // The value alone has the maximum length, so "A: " puts the line three characters over it.
  std::string long_line = "A: " + std::string(rest::net::max_line_length, 'x') + "\r\n\r\n";
  std::istringstream long_in(long_line);
  rest::http_headers headers;
  EXPECT_THROW(headers.read(long_in), rest::net::network_error);

  std::string many;
  // The <= makes one header more than allowed, and the numbering keeps the names distinct, since
  // equal names would replace each other. Exactly max_count is accepted below.
  for (std::size_t i = 0; i <= rest::http_headers::max_count; ++i) many += "h" + std::to_string(i) + ": v\r\n";
  std::istringstream many_in(many + "\r\n");
  EXPECT_THROW(rest::http_headers().read(many_in), rest::net::network_error);

  std::string just_enough;
  for (std::size_t i = 0; i < rest::http_headers::max_count; ++i) just_enough += "h" + std::to_string(i) + ": v\r\n";
  std::istringstream enough_in(just_enough + "\r\n");
  EXPECT_TRUE(rest::http_headers().read(enough_in));
}

TEST(HttpHeaders, ForEachVisitsInOrderAndNeedsAFunctionOnlyForEntries) {
  rest::http_headers headers;
  // An empty std::function throws when it is called, and without entries it is not called.
  EXPECT_NO_THROW(headers.for_each({}));
  headers.set("b", "2");
  headers.set("a", "1");
  std::string seen;
  headers.for_each([&](const std::string& name, const std::string& value) { seen += name + "=" + value + ";"; });
  EXPECT_EQ(seen, "a=1;b=2;");
  EXPECT_THROW(headers.for_each({}), std::bad_function_call);
}

TEST(HttpHeaders, TrimRemovesEveryBlankAtBothEnds) {
  // Mirrored blanks of six kinds surround the text; the space between a and b must stay.
  std::string text = " \t\r\n\v\fa b\f\v\n\r\t ";
  EXPECT_EQ(rest::trim(text), "a b");
  std::string blank = " \t ";
  EXPECT_EQ(rest::trim(blank), "");
}

}  // namespace
