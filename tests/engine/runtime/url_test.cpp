/*
 * Checks url_parse with a table of whole URLs, then with null output pointers, then with parts at
 * their length limits. Each table row runs through one loop that compares the result code and, on
 * success, the four outputs. Outputs are filled with markers before each call, so a failing call
 * that wrote to the name or port would show. The expected codes are 0 for success, -2 when the
 * scheme is not accepted and -1 for other bad URLs.
 */
#include "engine/runtime/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A row with a nonzero result leaves the three strings null; the loop moves on before it would
// compare them.
struct UrlCase {
  const char* what;
  const char* url;
  int result;
  const char* scheme;
  const char* name;
  const char* address;
  int port;
};

// Text between the scheme's colon and the double slash is ignored but counts toward a limit:
// "yzqtcp:abcdefgh" is 6 + 1 + 8 = 15 characters and passes, one more gives -2.
const UrlCase kUrlCases[] = {
    {"capital scheme, name, address and port", "YZQTCP://Relay.Example@GW.Example.COM:1234", 0, "yzqtcp",
     "relay.example", "gw.example.com", 1234},
    {"http without port takes 80", "http://host", 0, "http", "host", "", 80},
    {"yzqwan default port", "yzqwan://srv", 0, "yzqwan", "srv", "", 49221},
    {"empty name before @", "yzqtcp://@addr:7", 0, "yzqtcp", "", "addr", 7},
    {"empty server part", "http://", 0, "http", "", "", 80},
    {"highest port", "http://h:65535", 0, "http", "h", "", 65535},
    {"scheme not in the table", "ftp://host", -2, nullptr, nullptr, nullptr, 0},
    {"scheme must be the whole table name", "httpx://host", -2, nullptr, nullptr, nullptr, 0},
    {"no double slash", "http:host", -2, nullptr, nullptr, nullptr, 0},
    {"text before // of 15 characters", "yzqtcp:abcdefgh//h", 0, "yzqtcp", "h", "", 49221},
    {"text before // of 16 characters", "yzqtcp:abcdefghi//h", -2, nullptr, nullptr, nullptr, 0},
    {"no colon before //", "yzqtcp//h", -2, nullptr, nullptr, nullptr, 0},
    {"port 0", "http://host:0", -1, nullptr, nullptr, nullptr, 0},
    {"port above 65535", "http://host:65536", -1, nullptr, nullptr, nullptr, 0},
    {"port not a number", "http://host:80x", -1, nullptr, nullptr, nullptr, 0},
    {"empty port", "http://host:", -1, nullptr, nullptr, nullptr, 0},
    {"signed port", "http://host:+80", -1, nullptr, nullptr, nullptr, 0},
    {"empty address after @", "http://name@:80", -1, nullptr, nullptr, nullptr, 0},
    {"line feed", "http://host\n", -1, nullptr, nullptr, nullptr, 0},
    {"carriage return", "http://ho\rst", -1, nullptr, nullptr, nullptr, 0},
};

TEST(UrlParse, SplitsServerUrls) {
  for (const auto& c : kUrlCases) {
    char scheme[URL_SCHEME_SIZE] = "untouched";
    char name[URL_NAME_SIZE] = "untouched";
    char address[URL_NAME_SIZE] = "untouched";
    int port = -7;
    ASSERT_EQ(url_parse(c.url, scheme, name, address, &port), c.result) << c.what;
    if (c.result != 0) {
      EXPECT_STREQ(name, "untouched") << c.what << ": no output on failure";
      EXPECT_EQ(port, -7) << c.what;
      continue;
    }
    EXPECT_STREQ(scheme, c.scheme) << c.what;
    EXPECT_STREQ(name, c.name) << c.what;
    EXPECT_STREQ(address, c.address) << c.what;
    EXPECT_EQ(port, c.port) << c.what;
  }
}

TEST(UrlParse, OutputsMayBeOmitted) {
  int port = 0;
  EXPECT_EQ(url_parse("yzqwan://a@b:99", nullptr, nullptr, nullptr, &port), 0);
  EXPECT_EQ(port, 99);
  EXPECT_EQ(url_parse("yzqwan://a@b:99", nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(UrlParse, RefusesOverlongUrlsAndParts) {
  std::string at_limit = "http://" + std::string(URL_MAX_LENGTH - 7, 'h');
  std::string over = at_limit + "h";
  // 383 characters is the longest URL, but its name part is then too long.
  EXPECT_EQ(url_parse(at_limit.c_str(), nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(url_parse(over.c_str(), nullptr, nullptr, nullptr, nullptr), -1);

  std::string name127 = "http://" + std::string(127, 'n');
  std::string name128 = name127 + "n";
  // The buffer must hold 127 characters and the terminating null.
  char name[URL_NAME_SIZE];
  EXPECT_EQ(url_parse(name127.c_str(), nullptr, name, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(name), std::string(127, 'n'));
  EXPECT_EQ(url_parse(name128.c_str(), nullptr, nullptr, nullptr, nullptr), -1);

  // The one-letter name keeps the name within its limit, so the address length alone decides
  // between the two results.
  std::string address127 = "http://n@" + std::string(127, 'a') + ":1";
  std::string address128 = "http://n@" + std::string(128, 'a') + ":1";
  EXPECT_EQ(url_parse(address127.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(url_parse(address128.c_str(), nullptr, nullptr, nullptr, nullptr), -1);
}

}  // namespace
