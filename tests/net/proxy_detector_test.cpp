#include "net/proxy/linux_proxy_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/net/proxy_settings.h"
#include "tests/support/command_line_answers.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::answering;
using brevanto::test::http_response;
using brevanto::test::HttpScript;
using brevanto::test::kWaitBound;
using brevanto::test::LogCapture;
using brevanto::test::ScopedEnv;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::ScriptedHttpServer;

class ProxyDetection : public ::testing::Test {
 protected:
  std::shared_ptr<Proxy::Proxy> detect(const std::string& target,
                                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    LinuxProxyDetector detector(BREVANTO_PROXY_QUERY_PROGRAM, bound);
    return detector.getProxy(target);
  }

  net_test::ProxySettings env_;
  LogCapture capture_;
  ScopedLoggerLevel detector_level_{"ProxyDetectorItf", logger::TRACE};
};

struct Expected {
  std::int32_t type;
  const char* host;
  std::int32_t port;
  const char* url;
};

void expect_proxy(const std::shared_ptr<Proxy::Proxy>& proxy, const Expected& expected, const std::string& what) {
  ASSERT_TRUE(proxy) << what;
  EXPECT_EQ(proxy->getType(), expected.type) << what;
  EXPECT_EQ(proxy->getHost(), expected.host) << what;
  EXPECT_EQ(proxy->getPort(), expected.port) << what;
  EXPECT_EQ(proxy->getUrl(), expected.url) << what;
  EXPECT_EQ(proxy->getProtocol(), "http") << what;
}

TEST(ProxyValue, NamesItsKindAndPutsTheProtocolBeforeTheUrlOnce) {
  Proxy::Proxy fresh;
  EXPECT_EQ(fresh.getType(), 0);
  EXPECT_EQ(fresh.getTypeName(), "unknown");
  EXPECT_EQ(fresh.getPort(), 0);
  fresh.normalizeUrl();
  EXPECT_EQ(fresh.getUrl(), "") << "an empty URL stays empty";

  const std::pair<std::int32_t, const char*> names[] = {
      {1, "auto-detect"}, {2, "auto-config"}, {3, "manual"}, {4, "no proxy"}, {9, "unknown"}};
  for (const auto& [type, name] : names) {
    fresh.setType(type);
    EXPECT_EQ(fresh.getTypeName(), name);
  }

  struct Case {
    const wchar_t* url;
    const char* normalized;
  };
  const Case cases[] = {
      {L"proxy.test:3128", "http://proxy.test:3128"},
      {L"http://proxy.test:3128", "http://proxy.test:3128"},
      {L"https://proxy.test", "http://https://proxy.test"},
      {L"HTTP://proxy.test", "http://HTTP://proxy.test"},
  };
  for (const Case& c : cases) {
    Proxy::Proxy proxy;
    proxy.setUrl(c.url);
    proxy.normalizeUrl();
    EXPECT_EQ(proxy.getUrl(), c.normalized);
  }

  Proxy::Proxy wide;
  wide.setHost(Proxy::Proxy::fromUtf8("pr\xc3\xb6xy"));
  EXPECT_EQ(wide.getHostW(), L"pr\u00f6xy");
  EXPECT_EQ(wide.getHost(), "pr\xf6xy") << "the narrow copy keeps the low 8 bits";
}

TEST_F(ProxyDetection, FromEnvironmentVariables) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> settings;
    const char* target;
    bool found;
    Expected expected;
  };
  const Case cases[] = {
      {"nothing set: no proxy", {}, "https://api.portal.test/", false, {}},
      {"http_proxy serves an http target",
       {{"http_proxy", "http://proxy.test:3128"}},
       "http://api.portal.test/",
       true,
       {3, "proxy.test", 3128, "http://proxy.test:3128"}},
      {"https_proxy serves an https target rather than http_proxy",
       {{"http_proxy", "http://plain.test:1"}, {"https_proxy", "http://secure.test:8080"}},
       "https://api.portal.test/",
       true,
       {3, "secure.test", 8080, "http://secure.test:8080"}},
      {"a proxy without a port",
       {{"http_proxy", "http://proxy.test"}},
       "http://api.portal.test/",
       true,
       {3, "proxy.test", 0, "http://proxy.test"}},
      {"upper-case names count too",
       {{"HTTPS_PROXY", "http://upper.test:81"}},
       "https://api.portal.test/",
       true,
       {3, "upper.test", 81, "http://upper.test:81"}},
      {"a target on no_proxy goes direct",
       {{"https_proxy", "http://proxy.test:3128"}, {"no_proxy", "localhost,.portal.test"}},
       "https://api.portal.test/",
       false,
       {}},
      {"an https proxy wants TLS on the way to it, which this client does not speak: unknown, no URL",
       {{"https_proxy", "https://proxy.test:8443"}},
       "https://api.portal.test/",
       true,
       {0, "", 0, ""}},
      {"an IPv6 proxy: the host is the address, the URL brackets it",
       {{"https_proxy", "http://[::1]:3128"}},
       "https://api.portal.test/",
       true,
       {3, "::1", 3128, "http://[::1]:3128"}},
      {"an IPv6 proxy without a port",
       {{"http_proxy", "http://[2001:db8::5]/"}},
       "http://api.portal.test/",
       true,
       {3, "2001:db8::5", 0, "http://[2001:db8::5]"}},
      {"a SOCKS proxy is of a kind this client cannot use: unknown, no URL",
       {{"https_proxy", "socks5://socks.test:1080"}},
       "https://api.portal.test/",
       true,
       {0, "", 0, ""}},
  };
  for (const Case& c : cases) {
    ScopedEnv settings;  // the case's own, put back after it
    for (const auto& [name, value] : c.settings) settings.set(name, value);
    auto proxy = detect(c.target);
    if (c.found) {
      expect_proxy(proxy, c.expected, c.what);
    } else {
      EXPECT_FALSE(proxy) << c.what;
      EXPECT_TRUE(capture_.contains("No proxy detected")) << c.what;
    }
    capture_.clear();
  }
}

TEST_F(ProxyDetection, ProxyCredentialsNeverReachTheResultOrTheLog) {
  env_.set("https_proxy", "http://alice:s3cr3tpw@proxy.test:3128");
  auto proxy = detect("https://api.portal.test/");
  expect_proxy(proxy, {3, "proxy.test", 3128, "http://proxy.test:3128"}, "credentials dropped");
  EXPECT_TRUE(capture_.contains("Detected proxy setting: manual with url: http://proxy.test:3128"));

  capture_.clear();
  env_.set("https_proxy", "socks5://alice:s3cr3tpw@socks.test:1080");
  detect("https://api.portal.test/");
  EXPECT_EQ(capture_.count(logger::WARN, "socks.test:1080"), 1u) << "the unusable proxy is reported once";

  env_.set("https_proxy", "https://alice:s3cr3tpw@tls-proxy.test:8443");
  detect("https://api.portal.test/");
  EXPECT_EQ(capture_.count(logger::WARN,
                           "Unsupported proxy: https://tls-proxy.test:8443 (a connection to this "
                           "proxy needs TLS, which this client does not speak to a proxy)"),
            1u)
      << "an https proxy is refused, saying why, never spoken to in the clear";
  for (const auto& line : capture_.lines()) EXPECT_EQ(line.find("s3cr3tpw"), std::string::npos) << line;
}

// A proxy auto-configuration file served by the tests' HTTP server.
TEST_F(ProxyDetection, FromAProxyAutoConfigurationFile) {
  ScriptedHttpServer server;
  const std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"direct.portal.test\") return \"DIRECT\";\n"
      "  if (host == \"socks.portal.test\") return \"SOCKS socks.test:1080\";\n"
      "  return \"PROXY pac-proxy.test:3128; DIRECT\";\n"
      "}\n";
  server.set_default(
      answering(1, http_response(200, script, {"Content-Type: application/x-ns-proxy-autoconfig"})));
  env_.set("http_proxy", "pac+" + server.url("/proxy.pac"));
  env_.set("https_proxy", "pac+" + server.url("/proxy.pac"));

  expect_proxy(detect("https://api.portal.test/"), {2, "pac-proxy.test", 3128, "http://pac-proxy.test:3128"},
               "the script names a proxy");
  EXPECT_TRUE(capture_.contains("Detected proxy setting: auto-config with url: http://pac-proxy.test:3128"));
  EXPECT_FALSE(detect("https://direct.portal.test/")) << "the script answers DIRECT";
  EXPECT_FALSE(detect("https://socks.portal.test/")) << "a SOCKS answer from a script goes direct";
  ASSERT_GE(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].request_line, "GET /proxy.pac HTTP/1.1");
}

TEST_F(ProxyDetection, AFailedLookUpIsNoProxy) {
  ScriptedHttpServer missing;
  missing.set_default(answering(1, http_response(404, "no such file")));
  ScriptedHttpServer silent;
  silent.set_default(HttpScript().read_request().stall());

  struct Case {
    const char* what;
    std::string setting;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"the PAC file is missing", "pac+" + missing.url("/proxy.pac"), std::chrono::seconds(10)},
      {"the PAC file never comes", "pac+" + silent.url("/proxy.pac"), std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    env_.set("https_proxy", c.setting);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(detect("https://api.portal.test/", c.bound)) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.bound + kWaitBound / 4) << c.what;
    EXPECT_TRUE(capture_.contains("No proxy detected")) << c.what;
    EXPECT_EQ(capture_.count(logger::ERROR), 0u) << c.what;
  }
}

TEST_F(ProxyDetection, ATargetThatIsNoUrlOrAMissingHelperGiveNoProxy) {
  env_.set("https_proxy", "http://proxy.test:3128");
  EXPECT_FALSE(detect("api.portal.test"));
  EXPECT_EQ(capture_.count(logger::ERROR, "Error detecting proxy using api.portal.test, Unknown core foundation error"),
            1u);

  LinuxProxyDetector without_helper("/nonexistent/brevanto-proxy-query", std::chrono::seconds(10));
  EXPECT_FALSE(without_helper.getProxy("https://api.portal.test/"));
  EXPECT_EQ(capture_.count(logger::WARN, "/nonexistent/brevanto-proxy-query"), 1u);
}

}  // namespace

TEST(ProxyQueryProgram, AnswersHelpAndVersionAndRefusesWhatItCannotUse) {
  brevanto::test::expect_command_line_answers(
      BREVANTO_PROXY_QUERY_PROGRAM,
      {
          {{"--help"}, 0, "^Usage: brevanto-proxy-query <url>\n"},
          {{"--version"}, 0, "^brevanto-proxy-query [0-9]+(\\.[0-9]+)*\n$"},
          {{"--colour"},
           2,
           "^brevanto-proxy-query: unknown argument '--colour' \\(see --help\\)\n$"},
          {{}, 2, "^Usage: brevanto-proxy-query <url>\n"},
          {{"https://a.example/", "https://b.example/"}, 2, "^Usage: brevanto-proxy-query"},
      });
}
