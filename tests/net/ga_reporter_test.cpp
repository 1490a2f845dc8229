/*
 * Checks what GAReporterImpl sends, by which route, and when it stops, by letting it post to a
 * local HTTPS server and reading what arrives. The fixture registers a proxy service in the
 * process-wide container, where the reporter's hits need it. Hits are sent in the background, so a
 * test first waits on the server, the log or waitUntilSent() and judges afterwards. The container
 * outlives a single test, so the fixture empties it, but only once the reporter is gone.
 */
#include "net/analytics/ga_reporter_impl.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "foundation/module/ioc_container.h"
#include "net/proxy/proxy_service.h"
#include "platform/linux_config_checker.h"
#include "tests/net/proxy_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tinyproxy.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::answering;
using brevanto::test::http_response;
using brevanto::test::HttpScript;
using brevanto::test::kWaitBound;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::TempHome;
using brevanto::test::TestCredential;
using brevanto::test::TinyProxy;
using brevanto::test::wait_until;
using brevanto::test::trusted_ca;

// Text that is no JSON fails the test with the parser's errors, but does not stop it: the caller
// goes on with whatever value was filled in.
Json::Value parsed(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// The reporter posts to the tests' HTTPS server, through the proxy the
// process's proxy service finds in the settings the test sets.
class GAReporterTest : public ::testing::Test {
 protected:
  // The reporter is already built when this body runs, before any proxy service is registered.
  // That works because the service is needed only when a hit is sent.
  GAReporterTest() {
    proxies_ = net_test::register_proxy_service(home_);
    server_.set_default(answering(1, http_response(200, "")));
  }
  ~GAReporterTest() override {
    // The reporter goes first, so that no hit is still using the container while it is emptied.
    reporter_.reset();
    ioc::Container::clear();
  }

  brevanto::test::CapturedRequest nextHit() {
    // Waits for the total number of requests, then returns the newest: after two hits it waits for
    // three and returns index 2. The count is right only if every earlier hit was also taken
    // through here. If the hit never comes, at() throws and ends the test.
    EXPECT_TRUE(server_.wait_for_requests(++hits_));
    return server_.requests().at(hits_ - 1);
  }

  // The server is given this credential's address, so it must be declared before the server and
  // outlive it. Its name, localhost, is the host the reporter's address uses.
  TestCredential credential_ = trusted_ca().leaf("portal", {"localhost"});
  ScriptedHttpServer server_{&credential_};
  TempHome home_;
  net_test::ProxySettings settings_;
  LogCapture capture_;
  ScopedLoggerLevel level_{"GAReporterImpl", logger::TRACE};
  std::shared_ptr<ProxyService> proxies_;
  // Needs the server's port, so it must stay declared after `server_`.
  std::unique_ptr<GAReporterImpl> reporter_ =
      std::make_unique<GAReporterImpl>(server_.url("/REST/v4.0/analytics", "localhost"));
  std::size_t hits_ = 0;
};

TEST_F(GAReporterTest, EachReportIsPostedAsOneHitFieldByField) {
  struct Case {
    const char* what;
    std::function<void(GAReporterImpl&)> report;
    const char* ec;
    const char* ea;
    const char* el;
    // Says whether "ev" must be in the hit at all; `value` is looked at only when this is true.
    bool hasValue;
    unsigned value;
  };
  const Case cases[] = {
      {"an event without label or value",
       [](GAReporterImpl& r) { r.sendEvent("Brevanto App", "send-manifest-success", ""); }, "Brevanto App",
       "send-manifest-success", "none", false, 0},
      {"an event with a value",
       [](GAReporterImpl& r) { r.sendEvent("Brevanto App", "send-manifest-success", "", 5); }, "Brevanto App",
       "send-manifest-success", "none", true, 5},
      {"an update event by its code", [](GAReporterImpl& r) { r.sendUpdateEvent(9, "x"); }, "BrevantoAppInstall",
       "update-downloaded-automatic", "x", false, 0},
      {"the last known code", [](GAReporterImpl& r) { r.sendUpdateEvent(11, "y"); }, "BrevantoAppInstall",
       "download-update-external-trigger", "y", false, 0},
      {"an unknown code; the empty label stays empty", [](GAReporterImpl& r) { r.sendUpdateEvent(12, ""); },
       "BrevantoAppInstall", "Unknown", "", false, 0},
      {"a negative code", [](GAReporterImpl& r) { r.sendUpdateEvent(-1, "z"); }, "BrevantoAppInstall", "Unknown",
       "z", false, 0},
  };
  const auto os = LinuxConfigChecker::create();
  for (const Case& c : cases) {
    c.report(*reporter_);
    // Each hit is collected before the next report is made. Otherwise hits sent side by side could
    // arrive in another order than the cases.
    auto hit = nextHit();
    EXPECT_EQ(hit.request_line, "POST /REST/v4.0/analytics HTTP/1.1") << c.what;
    EXPECT_EQ(hit.headers["content-type"], "application/json") << c.what;
    EXPECT_EQ(hit.headers["content-length"], std::to_string(hit.body.size())) << c.what;
    EXPECT_EQ(hit.headers["user-agent"],
              "Brevanto Desktop App/ (" + os->getOsVersion() + " / " + os->getArchitecture() + ")")
        << c.what;
    // rfind with position 0 can match only at the start, so a result of 0 means that the body
    // begins with this text.
    EXPECT_EQ(hit.body.rfind("{\n   \"cdMap\" : {\n      \"cd1\" : \"BrevantoApp\",\n", 0), 0u)
        << "styled, members in order:\n" << hit.body;
    EXPECT_EQ(hit.body.back(), '\n') << c.what;

    const Json::Value body = parsed(hit.body);
    std::set<std::string> members;
    for (const auto& name : body.getMemberNames()) members.insert(name);
    std::set<std::string> expected = {"cdMap", "ea", "ec", "el"};
    // A report without a value must leave the member out, not send it as 0, so the set of names is
    // compared exactly.
    if (c.hasValue) expected.insert("ev");
    EXPECT_EQ(members, expected) << c.what;
    EXPECT_EQ(body["ec"].asString(), c.ec) << c.what;
    EXPECT_EQ(body["ea"].asString(), c.ea) << c.what;
    EXPECT_EQ(body["el"].asString(), c.el) << c.what;
    if (c.hasValue) {
      // Makes sure that the value is a JSON number and not the text "5".
      EXPECT_TRUE(body["ev"].isUInt()) << c.what;
      EXPECT_EQ(body["ev"].asUInt(), c.value) << c.what;
    }
    const Json::Value& dimensions = body["cdMap"];
    // The exact size catches a sixth dimension, which the checks by name below would miss.
    EXPECT_EQ(dimensions.size(), 5u) << c.what;
    for (const char* name : {"cd1", "cd2", "cd3", "cd4"}) EXPECT_EQ(dimensions[name].asString(), "BrevantoApp");
    EXPECT_EQ(dimensions["cd5"].asString(), BREVANTO_VERSION) << c.what;
  }

  Json::Value own;
  own["ec"] = "AppDetection";
  own["ea"] = "proceeding";
  // The caller's hit has no "cdMap"; the reporter has to add it.
  reporter_->sendHit(own);
  const Json::Value body = parsed(nextHit().body);
  EXPECT_EQ(body["ec"].asString(), "AppDetection");
  EXPECT_EQ(body["cdMap"]["cd4"].asString(), "BrevantoApp") << "a caller's hit gets the dimensions too";
}

TEST_F(GAReporterTest, EachHitGoesThroughTheProxyOfTheMoment) {
  TinyProxy proxy({.connect_ports = {server_.port()}, .basic_auth = {}});
  settings_.set("https_proxy", proxy.url());
  proxies_->initialize();
  reporter_->sendEvent("Brevanto App", "update-check-menu-click", "");
  // The hit must have arrived before the proxy's log is read, or the CONNECT line might not be
  // there yet.
  nextHit();
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
  EXPECT_TRUE(capture_.contains("setting the proxy to the httpClient to " + proxy.url()));

  // Marks where the second hit's part of the log would begin. The first CONNECT stays in the log,
  // so the last check searches only from this length on.
  const std::string before = proxy.log();
  settings_.unset("https_proxy");
  proxies_->detectProxy();
  reporter_->sendEvent("Brevanto App", "install-update-now-click", "");
  EXPECT_EQ(parsed(nextHit().body)["ea"].asString(), "install-update-now-click");
  EXPECT_EQ(proxy.log().find("CONNECT", before.size()), std::string::npos) << "the second hit went direct";
}

TEST_F(GAReporterTest, CancellingEndsTheHitsUnderWayAndAllLaterReports) {
  server_.set_default(HttpScript().read_request().stall());
  reporter_->sendEvent("Brevanto App", "update-learn-more-click", "");
  // Makes sure the request is under way and unanswered, so that the cancel has something to end.
  ASSERT_TRUE(server_.wait_for_requests(1));
  const auto started = std::chrono::steady_clock::now();
  reporter_->cancelAllRequests();
  // The server never answers, so a cancel that waited for the answer would exceed the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWaitBound);
  EXPECT_TRUE(capture_.contains("cancelling all Google Analytics requests is finished with status: 1"));

  reporter_->sendEvent("Brevanto App", "send-manifest-failed", "");
  reporter_->sendUpdateEvent(0, "");
  // Destroying the reporter first means that no late hit can still connect after the count is
  // read.
  reporter_.reset();
  EXPECT_EQ(server_.connections(), 1) << "nothing after the cancel";
}

TEST_F(GAReporterTest, WaitingUntilSentEndsOnceEveryHitIsAnsweredOrFailedAndNotBefore) {
  // Answered, refused by the server, or failing before it is sent: each ends.
  server_.set_default(answering(1, http_response(500, "")));
  for (int i = 0; i < 6; ++i) reporter_->sendEvent("Brevanto App", "hit-" + std::to_string(i), "");
  EXPECT_TRUE(reporter_->waitUntilSent(kWaitBound));
  // Read without waiting again: if the wait had ended early, fewer than six requests would be
  // here.
  EXPECT_EQ(server_.requests().size(), 6u) << "every hit was answered before the wait ended";
  ioc::Container::clear();  // no proxy service: the hit fails before it is sent
  reporter_->sendUpdateEvent(4, "9.0.0");
  EXPECT_TRUE(reporter_->waitUntilSent(kWaitBound));

  // A hit the server does not answer keeps the wait to its bound.
  proxies_ = net_test::register_proxy_service(home_);
  server_.set_default(HttpScript().read_request().stall());
  reporter_->sendEvent("Brevanto App", "unanswered", "");
  // Six answered hits and the stalled one make seven. The hit that failed without a proxy service
  // never reached the server.
  ASSERT_TRUE(server_.wait_for_requests(7));
  EXPECT_FALSE(reporter_->waitUntilSent(std::chrono::milliseconds(200)));
}

TEST_F(GAReporterTest, HitsStillQueuedWhenCancelledAreDroppedNotSent) {
  server_.set_default(HttpScript().read_request().stall());
  // Far more hits than can be under way at once, so most of them are still queued when the cancel
  // comes.
  for (int i = 0; i < 40; ++i) reporter_->sendEvent("Brevanto App", "hit-" + std::to_string(i), "");
  // As many hits as the client has requests are under way; the rest wait.
  ASSERT_TRUE(server_.wait_for_requests(4));
  // Taken while the first requests are stalled, so any connection beyond this number must come
  // from a queued hit.
  const int before = server_.connections();
  const auto started = std::chrono::steady_clock::now();
  reporter_->cancelAllRequests();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWaitBound);
  EXPECT_TRUE(
      capture_.contains("cancelling all Google Analytics requests is finished with status: 1"));
  reporter_.reset();
  EXPECT_EQ(server_.connections(), before) << "queued hits were sent after the cancel";
}

TEST_F(GAReporterTest, AHitThatCannotBeSentIsLoggedAndLost) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* reason;
  };
  const Case cases[] = {
      {"no proxy service in the process", [] { ioc::Container::clear(); }, "map::at:  key not found"},
      {"a proxy of a kind the client cannot speak",
       [this] {
         settings_.set("https_proxy", "socks5://socks.test:1080");
         proxies_->initialize();
       },
       "cannot use"},
  };
  for (const Case& c : cases) {
    c.arrange();
    // Cleared after the case is arranged, so that the count of exactly one covers this report
    // alone, without lines from the case before.
    capture_.clear();
    reporter_->sendEvent("Brevanto App", "none", "");
    EXPECT_TRUE(wait_until([&] {
      return capture_.count(logger::TRACE, std::string("Google Analytics message failed to send: ")) == 1;
    })) << c.what;
    EXPECT_TRUE(capture_.contains(c.reason)) << c.what;
    // Undoes the first case, which emptied the container; the second needs the service back to
    // reach its own failure. `proxies_` kept the service alive meanwhile.
    net_test::register_portal_config(home_);
    ioc::Container::add<ProxyService>(proxies_);
  }
  reporter_.reset();
  // Both failures came before any connection was made.
  EXPECT_EQ(server_.connections(), 0);

  // An empty address makes the reporter fall back to its built-in one.
  EXPECT_EQ(GAReporterImpl("").getUrl(), "https://api.dovrane.example/REST/v3.0/analytics");
}

}  // namespace
