// The load-balancer probe against real transfer servers standing for one
// group: each answers the server command exchange with the host name its
// settings give, with or without TLS, directly or through the connect line of
// a relayed address; silent and junk-answering peers end their exchange.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>

#include "engine/runtime/prop_table.h"
#include "engine/session/server_command.h"
#include "engine/session/session_control.h"
#include "engine/session/session_create.h"
#include "engine/session/session_record.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/listeners.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/sinks_recorder.h"

namespace brevanto::test {
namespace {

// Runs LBProbe directly on sessions made for it, with no transfer started, and judges it by its
// return value and by the addresses it leaves in the session's URL list. A test starts its servers
// or scripted peers first, since their ports go into the list, then calls make_session and then
// LBProbe. Where a peer stays silent, the probe runs on its own thread so that the test can cancel
// it. Sessions and property tables belong to the fixture, and session_ and address() refer to the
// session made last.
class LbProbe : public ::testing::Test {
 protected:
  LbProbe() { EngineRun init(EngineJob{}); }  // the engine's process set-up
  ~LbProbe() override {
    // Sessions end before the tables they were created from are freed, and both before the
    // recorder and trace members they were given go away.
    for (session* s : sessions_) session_terminate(s);
    for (prop_table* p : tables_) prop_table_free(p);
  }

  // The host name is only what the server answers with, so giving two servers different names
  // shows which of them the probe heard.
  static std::unique_ptr<TransferServerFixture> server(const std::string& host_name, bool tls) {
    TransferServerOptions options;
    options.extra_arguments = {"--probe-host-name", host_name};
    if (tls) options.extra_arguments.push_back("--probe-tls");
    return std::make_unique<TransferServerFixture>(options);
  }

  // A session whose only URL-list entry holds `urls` ("|"-separated); the
  // last one made is session_.
  session* make_session(const std::string& urls, const std::filesystem::path& ca_file = {}) {
    prop_table* properties = prop_table_create();
    // Recorded before the session is created, so the table is freed even when session_create
    // returns null.
    tables_.push_back(properties);
    auto set = [&](const char* name, const std::string& value) {
      prop_set(properties, (std::string(PROP_ENGINE_PREFIX) + name).c_str(), value.c_str());
    };
    set("user", "alice");
    set("password", "alice-password");
    set("mode", "send");
    set("destination_dir", "/");
    set("files", "/tmp");
    set("url_list", urls);
    session_ = session_create(properties, "probe", &traces_, recorder_.sinks(), nullptr);
    if (session_ != nullptr) sessions_.push_back(session_);
    // Has to happen before LBProbe, whose TLS exchange checks the server's certificate against
    // this context.
    if (session_ != nullptr && !ca_file.empty())
      SSL_CTX_load_verify_locations(session_get_ssl_context(session_), ca_file.c_str(), nullptr);
    return session_;
  }

  // Gives "server@relay" for address i of the list's single entry. The index is not checked, so it
  // must be below the number of URLs passed to make_session.
  std::string address(int i) const {
    const connect_address& a = session_->urls.entries[0].addresses[i];
    return std::string(a.server) + "@" + a.relay;
  }

  SinksRecorder recorder_{SinksRecorder::kMessageSystem};
  channel_trace_sinks traces_{};
  std::vector<prop_table*> tables_;
  std::vector<session*> sessions_;
  session* session_ = nullptr;
};

struct ProbeCase {
  const char* shows;
  bool tls;
  bool relayed;  // "localhost@127.0.0.1": the connect line instead of "serverconnect"
};

class LbProbeModes : public LbProbe, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(LbProbeModes, FirstAnsweringServerNamesEveryAddress) {
  auto first = server("127.0.0.1", GetParam().tls);
  auto second = server("localhost", GetParam().tls);
  // The certificates name "localhost", which the TLS exchange checks.
  auto url = [&](uint16_t port) {
    return std::string("yzqtcp://") +
           (GetParam().relayed ? "localhost@127.0.0.1:" : GetParam().tls ? "localhost:" : "127.0.0.1:") +
           std::to_string(port);
  };
  // The CA file of the first server is enough, because that server is the one expected to answer.
  ASSERT_NE(make_session(url(first->port()) + "|" + url(second->port()), first->ca_file()), nullptr);
  EXPECT_EQ(LBProbe(session_), 0);
  // An answer from the second server would have made these "localhost@localhost". The second
  // address changes too, though its own server was not the one heard.
  EXPECT_EQ(address(0), "127.0.0.1@127.0.0.1");
  EXPECT_EQ(address(1), "127.0.0.1@127.0.0.1");
  EXPECT_STREQ(session_->urls.entries[0].name, "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(Exchanges, LbProbeModes,
                         ::testing::Values(ProbeCase{"plain", false, false},
                                           ProbeCase{"tls", true, false},
                                           ProbeCase{"relayed", false, true}),
                         [](const auto& info) { return std::string(info.param.shows); });

// The junk is well-formed JSON without the expected member, and it costs only that address: the
// probe still returns 0, and the junk peer's own entry takes the second server's name.
TEST_F(LbProbe, JunkAnswerEndsThatExchangeAndTheNextAddressAnswers) {
  ScriptedPeer junk;
  junk.start([](PeerConnection& c) {
    c.read_line();
    c.send("{\"nothing\": 1}\n");
  });
  auto second = server("localhost", false);
  ASSERT_NE(make_session("yzqtcp://127.0.0.1:" + std::to_string(junk.port()) + "|yzqtcp://127.0.0.1:" +
                         std::to_string(second->port())),
            nullptr);
  EXPECT_EQ(LBProbe(session_), 0);
  EXPECT_EQ(address(0), "localhost@localhost");
  ASSERT_TRUE(junk.finish());
}

// The result and the rewriting are separate expectations, because a reply can end the probe with 0
// and still leave the list as it was.
struct NameCase {
  const char* shows;
  std::string reply;
  int result;
  bool rewritten;
};

class LbProbeNames : public LbProbe, public ::testing::WithParamInterface<NameCase> {};

TEST_P(LbProbeNames, OnlyAUsableHostNameRewritesTheList) {
  ScriptedPeer peer;
  std::string first_line;
  peer.start([&](PeerConnection& c) {
    first_line = c.read_line().value_or("");
    c.send(GetParam().reply);
  });
  ASSERT_NE(make_session("yzqtcp://127.0.0.1:" + std::to_string(peer.port())), nullptr);
  EXPECT_EQ(LBProbe(session_), GetParam().result);
  // first_line is filled in by the peer while the probe runs, so it is read only after the peer
  // has finished.
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(first_line, "serverconnect");
  EXPECT_EQ(address(0), GetParam().rewritten ? "good.example@good.example" : "127.0.0.1@127.0.0.1");
}

// A host name behind another member gives 63, even though the name itself is good. The bad name
// and the one of 128 characters give 0 without a rewrite. The "\\n" in the bad name reaches the
// peer as a JSON escape, so that reply is still a single line.
INSTANTIATE_TEST_SUITE_P(
    Replies, LbProbeNames,
    ::testing::Values(
        NameCase{"name", "{\"hostinfo\":{\"hostname\":\"good.example\"}}\n", 0, true},
        NameCase{"other_first_member", "{\"hostinfo\":{\"port\":1,\"hostname\":\"good.example\"}}\n", 63,
                 false},
        NameCase{"not_a_name", "{\"hostinfo\":{\"hostname\":\"bad name'\\n\"}}\n", 0, false},
        NameCase{"too_long", "{\"hostinfo\":{\"hostname\":\"" + std::string(128, 'a') + "\"}}\n", 0, false},
        NameCase{"full_buffer_without_line_feed", std::string(1100, ' '), 63, false}),
    [](const auto& info) { return std::string(info.param.shows); });

TEST_F(LbProbe, SilentServerWaitIsCancellable) {
  ScriptedPeer silent;
  Latch asked;
  silent.start([&](PeerConnection& c) {
    // Opens only once the request has arrived, so the cancel meets a probe already waiting for its
    // answer.
    if (c.read_line()) asked.open();
    c.read_line();  // says nothing until the probe lets go
  });
  ASSERT_NE(make_session("yzqtcp://127.0.0.1:" + std::to_string(silent.port())), nullptr);
  // -2 marks a probe that has not returned yet; the results expected here are 0 and 63.
  std::atomic<int> result{-2};
  std::thread probe([&] { result = LBProbe(session_); });
  ASSERT_TRUE(asked.wait());
  LBProbe_cancel(session_);
  EXPECT_TRUE(wait_until([&] { return result != -2; }));
  probe.join();
  EXPECT_EQ(result, 63);
  ASSERT_TRUE(silent.finish());
}

TEST_F(LbProbe, CancelEndsAStalledHandshakeAtOnceWhileOtherProbesGoOn) {
  // Asks for TLS, then says nothing while the probe's handshake waits for it.
  ScriptedPeer stalled;
  Latch handshaking;
  Latch released;
  stalled.start([&](PeerConnection& c) {
    if (!c.read_line() || !c.send("initiateSSLhandshake\n")) return;
    if (c.plain_read(5).empty()) return;  // the head of the TLS hello
    handshaking.open();
    // Keeps the connection open until the time has been taken, so that the peer's leaving cannot
    // be what ends the handshake.
    released.wait();
  });
  auto healthy = server("localhost", false);
  session* stuck = make_session("yzqtcp://127.0.0.1:" + std::to_string(stalled.port()));
  ASSERT_NE(stuck, nullptr);
  // Made after the stuck session, so address() below reads this one's list.
  session* other = make_session("yzqtcp://127.0.0.1:" + std::to_string(healthy->port()));
  ASSERT_NE(other, nullptr);
  std::atomic<int> result{-2};
  std::thread probe([&] { result = LBProbe(stuck); });
  ASSERT_TRUE(handshaking.wait());

  const auto asked = std::chrono::steady_clock::now();
  std::atomic<bool> cancelled{false};
  // On a thread of its own, so the cancel overlaps the other probe, and a cancel that blocks shows
  // up as a failed wait below.
  std::thread cancel([&] {
    LBProbe_cancel(stuck);
    cancelled = true;
  });
  // A probe of another session meanwhile shares nothing with the stalled one.
  EXPECT_EQ(LBProbe(other), 0);
  EXPECT_TRUE(wait_until([&] { return cancelled.load() && result != -2; }));
  // Well inside the 30 s the handshake may take.
  const auto took = std::chrono::steady_clock::now() - asked;
  released.open();
  cancel.join();
  probe.join();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(result, 63);
  EXPECT_EQ(address(0), "localhost@localhost") << "the other session's list";
  ASSERT_TRUE(stalled.finish());
}

// The cancel comes before there is a probe to stop, so LBProbe has to learn of it from the session
// itself and not wait for the pending connect.
TEST_F(LbProbe, SessionCancelledBeforeTheProbeStartsEndsItWithoutWaiting) {
  SilentListener silent;  // a connect to it stays in progress
  ASSERT_NE(make_session("yzqtcp://127.0.0.1:" + std::to_string(silent.port())), nullptr);
  session_cancel(session_);
  LBProbe_cancel(session_);  // finds no probe yet
  std::atomic<int> result{-2};
  std::thread probe([&] { result = LBProbe(session_); });
  EXPECT_TRUE(wait_until([&] { return result != -2; }));
  probe.join();
  EXPECT_EQ(result, 63);
}

}  // namespace
}  // namespace brevanto::test
