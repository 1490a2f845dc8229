/*
 * Checks the path from URL text to the bytes of an HTTP request. A table drives the parsing of
 * good URLs, and a second one matches the exact error text for bad ones. Later tests build an
 * HttpRequest from a URL and compare the complete string from httpRequestText, so header order,
 * spelling and line endings all matter. The last test covers the base class's request overloads,
 * which answer with an empty response.
 */
#include "transferlib/http_helper.h"

#include <gtest/gtest.h>

namespace Brevanto::Dvt {
namespace {

struct UrlCase {
  const char* text;
  const char* scheme;
  const char* host;
  int32_t port;
  const char* path;
};

// A missing port becomes 443 or 80 by scheme, whatever the scheme's case, and 0 for ftp. A colon
// with nothing after it also gives 0, not the default. A colon inside the path is left alone.
const UrlCase kUrls[] = {
    {"https://host/", "https", "host", 443, "/"},
    {"https://host", "https", "host", 443, "/"},
    {"http://host:8080/a?b=c", "http", "host", 8080, "/a?b=c"},
    {"HTTPS://Host/x", "HTTPS", "Host", 443, "/x"},
    {"http://host/", "http", "host", 80, "/"},
    {"ftp://host/f", "ftp", "host", 0, "/f"},
    {"https://host:/", "https", "host", 0, "/"},
    {"https://host:65535", "https", "host", 65535, "/"},
    {"https://proxy:3128/a/b:c", "https", "proxy", 3128, "/a/b:c"},
};

class UrlParse : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, SplitsSchemeHostPortAndPath) {
  const UrlCase& c = GetParam();
  Url url(c.text);
  EXPECT_EQ(url.text, c.text);
  EXPECT_EQ(url.scheme, c.scheme);
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.port, c.port);
  EXPECT_EQ(url.path, c.path);
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlParse, testing::ValuesIn(kUrls));

TEST(Url, RefusesMissingSchemesAndBadPorts) {
  // A missing scheme quotes the entire input, a bad port only the port text. Signs are refused
  // even where the number would fit, and the last case is too large for 64 bits.
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"host:443/x", "'://' not found in input: host:443/x"},
      {"https://host:44x/", "invalid port number: 44x"},
      {"https://host:-1/", "invalid port number: -1"},
      {"https://host:+443/", "invalid port number: +443"},
      {"https://host:65536/", "invalid port number: 65536"},
      {"https://host:99999999999999999999/", "invalid port number: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    try {
      Url url(c.text);
      ADD_FAILURE() << c.text;
    } catch (const MalformedUrlException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Host leaves out port 8443. The lowercase "accept" does not suppress the default Accept line, so
// both appear.
TEST(HttpRequestText, PostListsHeadersInNameOrderThenAcceptLengthAndClose) {
  HttpRequest request("https://stats.example:8443/v1/publish?x=1");
  request.headers = {{"content-type", "application/json"}, {"accept", "text/plain"}};
  request.body = "{}";
  EXPECT_EQ(httpRequestText(request, "POST"),
            "POST /v1/publish?x=1 HTTP/1.1\r\n"
            "Host: stats.example\r\n"
            "accept: text/plain\r\n"
            "content-type: application/json\r\n"
            "Accept: */*\r\n"
            "Content-Length: 2\r\n"
            "Connection: close\r\n\r\n"
            "{}");
}

TEST(HttpRequestText, AGetWithItsOwnAcceptHasNoDefaultAcceptAndNoLength) {
  HttpRequest request("HTTPS://host");
  request.headers = {{"Accept", "application/json"}};
  EXPECT_EQ(
      httpRequestText(request, "GET"),
      "GET / HTTP/1.1\r\nHost: host\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
}

TEST(HttpRequestText, RefusesPlainHttpAndLineBreaksFromOutside) {
  try {
    httpRequestText(HttpRequest("http://host/"), "GET");
    ADD_FAILURE() << "plain http accepted";
  } catch (const HttpException& e) {
    EXPECT_STREQ(e.what(), "Unsupported protocol: http");
  }
  // Written out unchanged, this value would end its line and start a second header, X-Admin. A
  // lone line feed in a name and a break in the path must be refused as well.
  HttpRequest injectedValue("https://host/");
  injectedValue.headers = {{"X-Id", "1\r\nX-Admin: yes"}};
  EXPECT_THROW(httpRequestText(injectedValue, "GET"), HttpException);
  HttpRequest injectedName("https://host/");
  injectedName.headers = {{"X\nY", "1"}};
  EXPECT_THROW(httpRequestText(injectedName, "GET"), HttpException);
  EXPECT_THROW(httpRequestText(HttpRequest("https://host/a\r\nX: y"), "GET"), HttpException);
}

TEST(HttpHelper, BaseRequestFormsGiveAnEmptyResponse) {
  // Overriding one get hides the base class's other overloads, so the using declaration is needed
  // for helper.get(request) to reach the base version.
  struct OnlyGet : HttpHelper {
    HttpResponse get(const std::string&) override { return HttpResponse(); }
    using HttpHelper::get;
  } helper;
  HttpRequest request("https://host/");
  EXPECT_EQ(helper.get(request).status, 0);
  EXPECT_EQ(helper.post(request).status, 0);
  EXPECT_TRUE(helper.post(request).headers.empty());
}

}  // namespace
}  // namespace Brevanto::Dvt
