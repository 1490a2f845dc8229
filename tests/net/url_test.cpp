/*
 * Checks how rest::url splits a text into its parts, encodes them for a request, writes them back
 * and refuses what it cannot connect to. Most of it is a table: each row becomes one test that
 * compares all the accessors of a single parsed object. The remaining tests cover the default URL,
 * added queries, the exception type for each kind of bad input, and the percent-encoding with its
 * sets of kept characters.
 */
#include "net/rest/url.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// The rows fill this struct by position, so a field moved or inserted here has to be moved in each
// row too.
struct ParseCase {
  const char* what;
  const char* text;
  const char* protocol;
  const char* host;
  // Without a port in the text it is 443 for "https" and 80 otherwise, even for "HTTPS", because
  // the scheme is compared with its case.
  int port;
  bool secure;
  const char* location;
  const char* path;
  const char* query;
  // Each part is encoded and always gets an equals sign: "x=a b&y" becomes "x=a%20b&y=". An empty
  // part in the middle becomes "=", a trailing ampersand adds nothing.
  const char* encoded_query;
  // The encoded path, then a question mark and the encoded query; without a query the question
  // mark is left out.
  const char* resource;
  const char* text_form;
};

// clang-format off
const ParseCase kParseCases[] = {
  {"https with path and query", "https://host/api/items?x=a b&y", "https", "host", 443, true,
   "host/api/items", "/api/items", "x=a b&y", "x=a%20b&y=", "/api/items?x=a%20b&y=",
   "https://host:443/api/items?x=a b&y"},
  {"explicit port", "http://host:8080/p", "http", "host", 8080, false,
   "host:8080/p", "/p", "", "", "/p", "http://host:8080/p"},
  {"bare host gets a slash", "http://host", "http", "host", 80, false,
   "host/", "/", "", "", "/", "http://host:80/"},
  {"upper-case scheme is not secure", "HTTPS://host/", "HTTPS", "host", 80, false,
   "host/", "/", "", "", "/", "HTTPS://host:80/"},
  {"path bytes are encoded, slashes kept", "http://h/a b/\xC3\xBC", "http", "h", 80, false,
   "h/a b/\xC3\xBC", "/a b/\xC3\xBC", "", "", "/a%20b/%C3%BC", "http://h:80/a b/\xC3\xBC"},
  {"slash inside a query value is encoded", "http://h/p?k=a/b", "http", "h", 80, false,
   "h/p", "/p", "k=a/b", "k=a%2Fb", "/p?k=a%2Fb", "http://h:80/p?k=a/b"},
  {"repeated keys keep their order", "http://h/?a=1&a=2", "http", "h", 80, false,
   "h/", "/", "a=1&a=2", "a=1&a=2", "/?a=1&a=2", "http://h:80/?a=1&a=2"},
  {"key without value", "http://h/?flag", "http", "h", 80, false,
   "h/", "/", "flag", "flag=", "/?flag=", "http://h:80/?flag"},
  {"empty part between ampersands", "http://h/?a=1&&b=2", "http", "h", 80, false,
   "h/", "/", "a=1&&b=2", "a=1&=&b=2", "/?a=1&=&b=2", "http://h:80/?a=1&&b=2"},
  {"trailing ampersand adds no part", "http://h/?a=1&", "http", "h", 80, false,
   "h/", "/", "a=1&", "a=1", "/?a=1", "http://h:80/?a=1&"},
  {"escapes are encoded again", "http://h/?v=%20", "http", "h", 80, false,
   "h/", "/", "v=%20", "v=%2520", "/?v=%2520", "http://h:80/?v=%20"},
  {"fragment stays in the path", "http://h/p#frag", "http", "h", 80, false,
   "h/p#frag", "/p#frag", "", "", "/p%23frag", "http://h:80/p#frag"},
  {"port without path keeps its query", "https://h:8443?x=1", "https", "h", 8443, true,
   "h:8443", "/", "x=1", "x=1", "/?x=1", "https://h:8443/?x=1"},
  {"port with leading blank and sign", "http://h: +81/", "http", "h", 81, false,
   "h: +81/", "/", "", "", "/", "http://h:81/"},
  {"IPv6 address with port", "http://[::1]:3128/p", "http", "::1", 3128, false,
   "[::1]:3128/p", "/p", "", "", "/p", "http://[::1]:3128/p"},
  {"IPv6 address alone gets a slash", "https://[2001:db8::a:5]", "https", "2001:db8::a:5", 443, true,
   "[2001:db8::a:5]/", "/", "", "", "/", "https://[2001:db8::a:5]:443/"},
  {"IPv6 address with embedded IPv4 and a query", "http://[::ffff:10.0.0.1]:81?x=1", "http",
   "::ffff:10.0.0.1", 81, false, "[::ffff:10.0.0.1]:81", "/", "x=1", "x=1", "/?x=1",
   "http://[::ffff:10.0.0.1]:81/?x=1"},
};
// clang-format on

class UrlParse : public testing::TestWithParam<ParseCase> {};

// EXPECT throughout, so a bad row shows all the parts that differ in one run.
TEST_P(UrlParse, SplitsEncodesAndWritesBack) {
  const ParseCase& c = GetParam();
  rest::url u(c.text);
  EXPECT_EQ(u.protocol(), c.protocol);
  EXPECT_EQ(u.host(), c.host);
  EXPECT_EQ(u.port(), c.port);
  EXPECT_EQ(u.is_secure(), c.secure);
  EXPECT_EQ(u.location(), c.location);
  EXPECT_EQ(u.path(), c.path);
  EXPECT_EQ(u.query(), c.query);
  EXPECT_EQ(u.encoded_query(), c.encoded_query);
  EXPECT_EQ(u.resource(), c.resource);
  EXPECT_EQ(u.to_string(), c.text_form);
}

// A new row in the table becomes a test of its own without further code.
INSTANTIATE_TEST_SUITE_P(Rows, UrlParse, testing::ValuesIn(kParseCases));

TEST(Url, EncodedTextFormEncodesPathAndQuery) {
  rest::url u("https://host/a b?x=a b&y");
  // The same layout as to_string(), port included, but with "a b" as "a%20b" in both path and
  // query.
  EXPECT_EQ(u.to_encoded_string(), "https://host:443/a%20b?x=a%20b&y=");
}

TEST(Url, DefaultIsPlainHttpOnPort80) {
  rest::url u;
  EXPECT_EQ(u.protocol(), "http");
  EXPECT_EQ(u.port(), 80);
  EXPECT_EQ(u.path(), "/");
  EXPECT_FALSE(u.is_secure());
  EXPECT_EQ(u.resource(), "/");
}

TEST(Url, AddedQueriesAreJoined) {
  rest::url u("http://h/p?a=1");
  // Takes the text unencoded and supplies the ampersand itself; encoding happens only when
  // encoded_query() is asked.
  u.add_query("b=x y");
  EXPECT_EQ(u.query(), "a=1&b=x y");
  EXPECT_EQ(u.encoded_query(), "a=1&b=x%20y");
}

TEST(Url, RefusesWhatCannotBeConnectedTo) {
  // Written out rather than with EXPECT_THROW because the message is compared as well.
  try {
    rest::url u("host/path");
    FAIL() << "parsed without a protocol";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no protocol specified");
  }
  EXPECT_THROW(rest::url("http://host:abc/"), std::invalid_argument);
  // Too large for an int, so out of range rather than malformed like "abc". The next port does fit
  // an int: 65616 is 65536 + 80 and would wrap round to 80.
  EXPECT_THROW(rest::url("http://host:99999999999/"), std::out_of_range);
  // A port that would wrap round in 16 bits must not silently reach another port.
  EXPECT_THROW(rest::url("http://host:65616/"), std::out_of_range);
  // The sign is parsed, as in the "+81" row, so this is a number outside the range and not a
  // malformed one.
  EXPECT_THROW(rest::url("http://host:-1/"), std::out_of_range);
  // A host that would end the "host" header line early.
  EXPECT_THROW(rest::url("http://evil\r\nx-injected: 1/"), std::invalid_argument);
  // A blank is refused in the host, while the port part accepts a leading one.
  EXPECT_THROW(rest::url("http://a b/"), std::invalid_argument);
  // Brackets hold an IPv6 address and nothing else, and close before the port.
  for (const char* text : {"http://[::1/", "http://[]:80/", "http://[host.test]:80/",
                           "http://[::1]x:80/", "http://[::1]]:80/", "http://[::1%0d%0a]:80/"})
    EXPECT_THROW(rest::url{text}, std::invalid_argument) << text;
}

// input is a C string, so a NUL byte cannot be tested through this table; it has its own check
// below.
struct EncodeCase {
  const char* input;
  const char* output;
};

TEST(Url, PercentEncodingKeepsOnlyLettersDigitsAndTheKeepSet) {
  const EncodeCase cases[] = {
      {"a-b.c~d_e f", "a-b.c~d_e%20f"},
      {"50%", "50%25"},
      {"", ""},
      {"a/b", "a%2Fb"},
      {"\x7f\x80\xff", "%7F%80%FF"},
  };
  // encode() is called on an object, but the expected results depend on the argument alone, so a
  // default URL will do.
  rest::url any;
  for (const EncodeCase& c : cases) EXPECT_EQ(any.encode(c.input), c.output) << c.input;
  // The explicit length keeps the NUL byte in the string; built from the literal alone it would
  // end after "a".
  EXPECT_EQ(rest::url::percent_encode(std::string("a\0b", 3), rest::url::unreserved), "a%00b");
  // The path set also keeps the slash, which the table above expects as %2F.
  EXPECT_EQ(rest::url::percent_encode("/a b/", rest::url::path_unreserved), "/a%20b/");
}

}  // namespace
