// The channel's record, its exchange with the process controller (connect
// line, TLS in the three encryption modes, logon with the PQZ parameter block
// and the encrypted password), TLS renegotiation and close, against a
// scripted process controller on 127.0.0.1.

#include "engine/session/channel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/session.h"
#include "engine/transport/channel_ssl.h"
#include "tests/engine/session/channel_fixture.h"
#include "tests/support/listeners.h"
#include "tests/support/session_setup.h"

namespace channel_test {
namespace {

using ChannelTest = ChannelFixture;

// Indexed by the CHANNEL_ENCRYPT_ value. The word is both the name of the test instance and the
// last word expected on the connect line, so a wrong order would fail the exchange test below.
const char* const kEncryptionWords[] = {"high", "none", "off"};

// ---- Creation ----

TEST_F(ChannelTest, CreateRefusesBadModesWithATraceAndNoMessage) {
  struct Case {
    const char* what;
    int authentication;
    int encryption;
    bool with_context;
    const char* trace;
  } cases[] = {
      {"encryption mode 3", 1, 3, true,
       "Invalid encryption mode 3 specified for control channel create"},
      {"negative encryption mode", 1, -1, true,
       "Invalid encryption mode -1 specified for control channel create"},
      {"authentication 1 without a TLS context", 1, 0, false,
       "Invalid authentication mode 1 specified for control channel create"},
      {"authentication mode 4", 4, 0, true,
       "Invalid authentication mode 4 specified for control channel create"},
  };
  // A refused create returns null and explains itself in the trace. The check after the loop
  // covers the four cases together: none of them may raise a message, which the recorder keeps
  // apart from the trace.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    channel* ch = channel_create("control", "localhost", c.authentication, c.encryption,
                                 c.with_context ? client_context_ : nullptr, nullptr, nullptr,
                                 sinks_.sinks());
    EXPECT_EQ(ch, nullptr);
    EXPECT_TRUE(sinks_.traced(c.trace)) << sinks_.all();
  }
  EXPECT_TRUE(sinks_.messages().empty());
  // Authentication mode 0 needs no context.
  channel* ch =
      channel_create("control", "localhost", 0, 0, nullptr, nullptr, nullptr, sinks_.sinks());
  ASSERT_NE(ch, nullptr);
  channel_close(ch);
}

// ---- The exchange in each encryption mode ----

class LogonInEachMode : public ChannelFixture, public ::testing::WithParamInterface<int> {};

// Drives one channel from idle to logged on against a scripted peer and then sends a line each
// way, so that the transport left in place after logon is tested too. The peer runs beside the
// test: it fills record and ping, and the test reads them once peer.finish() has returned. The
// three modes share the body and differ in the word on the connect line, in whether TLS stays in
// use and in whether it encrypts.
TEST_P(LogonInEachMode, EveryStepOfTheExchangeReachesLoggedOn) {
  const int mode = GetParam();
  channel* ch = make(mode);
  ASSERT_NE(ch, nullptr);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  // The doubled backslash puts a backslash and an n on the wire. That pair of characters ends an
  // entry, while the real line break that ends the whole reply is no part of this text.
  script.mode = mode;
  script.after_userdata = {
      "pqz_param " CONNECTION_PROPERTY("session_id") "=42\\nbrevanto.custom=on\\n", "userdata-ok"};
  LogonRecord record;
  Latch pinged;
  std::string ping;
  peer.start([&](PeerConnection& connection) {
    if (!serve_connect(connection, script, record)) return;
    if (!serve_logon(connection, script, record)) return;
    // The data path after logon, in the mode's transport.
    ping = connection.read_line().value_or("");
    pinged.open();
    connection.send("pong\n");
    connection.read_line();  // until the channel closes
  });

  // The peer version passes through three values: -1 before the connect, 0 once connected, and 7
  // after the logon, when the server's "version=7" reply has been read.
  EXPECT_EQ(channel_get_peer_version(ch), -1);
  ASSERT_EQ(connect(ch, peer.port()), 1) << sinks_.all();
  EXPECT_EQ(state_of(ch), CH_CONNECTED);
  EXPECT_EQ(channel_get_peer_version(ch), 0);
  EXPECT_FALSE(channel_ssl_handshake_failed(ch));

  ASSERT_EQ(channel_logon(ch, "alice", "secret", kBoundMs), 1) << sinks_.all();
  EXPECT_EQ(state_of(ch), CH_LOGGED_ON);
  EXPECT_EQ(channel_get_peer_version(ch), 7);
  // In the unsigned mode TLS serves for the handshake and is then dropped, so the ping and pong
  // below travel as plain text. In the "none" mode TLS stays in use, though without encryption.
  EXPECT_EQ(ch->ssl.in_use, mode == CHANNEL_ENCRYPT_UNSIGNED ? 0 : 1);
  // Reply pairs are stored in the parameter table.
  EXPECT_STREQ(prop_get(properties_, CONNECTION_PROPERTY("session_id")), "42");
  EXPECT_STREQ(prop_get(properties_, "brevanto.custom"), "on");

  ASSERT_EQ(channel_enqueue_message(ch, "ping\n"), 1);
  ASSERT_TRUE(pinged.wait());
  Latch got_line;
  std::string pong;
  // The callback is a plain function with one pointer argument, so what it needs is gathered here.
  // It points to locals of the test, which is why incoming callbacks are disabled before they go
  // out of scope.
  struct Reader {
    channel* ch;
    std::string* line;
    Latch* done;
  } reader{ch, &pong, &got_line};
  channel_enable_incoming(
      ch,
      [](void* argument) {
        auto* r = static_cast<Reader*>(argument);
        char buffer[64];
        uint32_t error = 0;
        // Zero or more means that a whole line is in the buffer, its line break removed. Negative
        // results cover the other outcomes, and the latch must stay shut on those, or the test
        // would compare an unfinished text.
        if (channel_readline(r->ch, buffer, sizeof buffer, &error) >= 0) {
          *r->line = buffer;
          r->done->open();
        }
      },
      &reader);
  ASSERT_TRUE(got_line.wait());
  channel_disable_incoming(ch, "test done");
  EXPECT_EQ(pong, "pong");

  close(ch);
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(record.connect_line, std::string("connect localhost pqz ") + kEncryptionWords[mode]);
  EXPECT_EQ(record.user_line, "user \"alice\" version=24");
  EXPECT_EQ(record.password, "secret");
  // Three modes, two answers: "none" still runs TLS but with a suite that doesn't encrypt, so it
  // counts as false here just like "off".
  EXPECT_EQ(record.tls_encrypts, mode == CHANNEL_ENCRYPT_STRONG);
  EXPECT_EQ(ping, "ping");
  // The block carries the parameter table and the connection information,
  // never the password.
  for (const auto& [name, value] : host_.connection_properties(peer.port(), "localhost"))
    EXPECT_NE(record.pqz.find(name + "=" + value + "\\n"), std::string::npos) << name;
  EXPECT_NE(record.pqz.find(ENGINE_PROPERTY("user") "=alice\\n"), std::string::npos);
  // Looks for the property's name as well as its value, so an entry with a masked or empty
  // password would fail too.
  EXPECT_EQ(record.pqz.find("password"), std::string::npos);
  EXPECT_EQ(record.pqz.find("secret"), std::string::npos);
  EXPECT_FALSE(sinks_.raised(CHANNEL_MSG_UNEXPECTED_LINE));
}

INSTANTIATE_TEST_SUITE_P(Modes, LogonInEachMode,
                         ::testing::Values(CHANNEL_ENCRYPT_STRONG, CHANNEL_ENCRYPT_NONE,
                                           CHANNEL_ENCRYPT_UNSIGNED),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kEncryptionWords[info.param]);
                         });

// The same replies in the server's other notation must give the same results: version 7 and
// session id 42, as with plain lines.
TEST_F(ChannelTest, ServerLinesInDisplayFormAreUnderstood) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  script.display_form = true;
  LogonRecord record;
  EXPECT_TRUE(log_on(peer, ch, script, record)) << sinks_.all();
  EXPECT_EQ(channel_get_peer_version(ch), 7);
  EXPECT_STREQ(prop_get(properties_, CONNECTION_PROPERTY("session_id")), "42");
  close(ch);
  EXPECT_TRUE(peer.finish());
}

// ---- Logon failures ----

struct LogonFailure {
  const char* what;
  // What the peer answers to the user line, then what it answers to the encrypted password. With
  // an empty second list the logon has to fail on the first answers alone.
  std::vector<std::string> after_user;
  std::vector<std::string> after_userdata;
  std::vector<unsigned> ids;  // in this order, among what is raised
  int state;                  // where the channel stays
};

class LogonFailures : public ChannelFixture, public ::testing::WithParamInterface<LogonFailure> {};

// Plays one refusal and checks three things: the logon returns false, the channel keeps the state
// it had reached, and the expected messages come in their order. The state tells how far the
// exchange got. It is authenticating when the three answers user, version and domain had arrived,
// and logging on when something else came in their place.
TEST_P(LogonFailures, LogonReturnsFalseAndReportsTheServersAnswer) {
  const LogonFailure& c = GetParam();
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  script.after_user = c.after_user;
  script.after_userdata = c.after_userdata;
  LogonRecord record;
  EXPECT_FALSE(log_on(peer, ch, script, record));
  EXPECT_EQ(state_of(ch), c.state);
  std::vector<unsigned> ids = sinks_.ids();
  size_t at = 0;
  for (unsigned id : c.ids) {
    // The search starts just behind the previous hit, so other messages may lie between the
    // expected ones but the order is binding. With ids raised as A, X, B and A, B expected, A is
    // found at 0, the next search starts at 1 and finds B at 2; B, A expected would fail.
    auto found = std::find(ids.begin() + static_cast<long>(at), ids.end(), id);
    ASSERT_NE(found, ids.end()) << "message " << id << " missing or out of order";
    at = static_cast<size_t>(found - ids.begin()) + 1;
  }
  close(ch);
  EXPECT_TRUE(peer.finish());
}

// An error record of name=value fields, separated by the byte 0xfe. The number in _mid is the one
// the test expects as the raised message id, so the two have to change together. The underscore
// after a separator isn't a hex digit, which keeps it out of the escape.
const char kRecord9166[] =
    "xvq_pc: _ms=pc\xfe_si=controller\xfe_mid=9166\xfe_sev=0\xfe_dt=2024/01/01\xfe_tm=00:00:00\xfe"
    "_pkg=\xfe";

INSTANTIATE_TEST_SUITE_P(
    Answers, LogonFailures,
    ::testing::Values(
        LogonFailure{"wrong password",
                     {"user=alice", "version=7", "domain=lab"},
                     {"error: login rejected for alice"},
                     {CHANNEL_MSG_LOGIN_REJECTED, CHANNEL_MSG_UNEXPECTED_LINE},
                     CH_AUTHENTICATING},
        LogonFailure{"fault",
                     {"user=alice", "version=7", "domain=lab"},
                     {"pqz_param FAULT unknown parameter"},
                     {CHANNEL_MSG_UNEXPECTED_LINE, CHANNEL_MSG_LOGIN_REJECTED},
                     CH_AUTHENTICATING},
        LogonFailure{"error line while logging on",
                     {"user=alice", "xvq_pc: no such user"},
                     {},
                     {CHANNEL_MSG_AGENT_ERROR},
                     CH_LOGGING_ON},
        LogonFailure{"error record while authenticating",
                     {"user=alice", "version=7", "domain=lab"},
                     {kRecord9166},
                     {9166, CHANNEL_MSG_LOGIN_REJECTED},
                     CH_AUTHENTICATING},
        LogonFailure{
            "unexpected line", {"welcome"}, {}, {CHANNEL_MSG_UNEXPECTED_LINE}, CH_LOGGING_ON}),
    [](const ::testing::TestParamInfo<LogonFailure>& info) {
      std::string name;
      // Test names may not contain blanks, so "wrong password" becomes "wrongpassword". The cast
      // is needed because isalnum is undefined for negative char values. Two descriptions that
      // differ in blanks alone would give the same name, which googletest refuses.
      for (const char* p = info.param.what; *p != '\0'; ++p)
        if (isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

TEST_F(ChannelTest, ErrorLineCarriesTheServersTextAndHost) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  script.after_user = {"xvq_pc: account locked"};
  LogonRecord record;
  EXPECT_FALSE(log_on(peer, ch, script, record));
  // The message has to carry both what the server said and which host said it; the prefix of the
  // error line is not looked for.
  std::string text = sinks_.text_of(CHANNEL_MSG_AGENT_ERROR);
  EXPECT_NE(text.find("account locked"), std::string::npos) << text;
  EXPECT_NE(text.find("localhost"), std::string::npos) << text;
  close(ch);
  EXPECT_TRUE(peer.finish());
}

// Whatever goes wrong before TLS starts, connect returns 0 and the channel stays initializing. A
// peer that closes is the harder case, because the event loop notices it at its own time. Those
// traces and messages are waited for, whereas an answered line is judged as soon as connect has
// returned.
TEST_F(ChannelTest, ConnectPhaseFailuresLeaveTheChannelInitializing) {
  struct Case {
    const char* what;
    std::string reply;  // empty: the peer closes
    unsigned id;
  } cases[] = {
      {"error line", "xvq_pc: server busy\n", CHANNEL_MSG_AGENT_ERROR},
      {"data channel word on TCP", "#data_channel_connected\n", CHANNEL_MSG_UNEXPECTED_LINE},
      // The server's end is named as such, not as a failure of the channel.
      {"end of file", "", CHANNEL_SSL_MSG_READ_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share the recorder, and a message left over from the previous case would satisfy
    // the checks of this one.
    sinks_.clear();
    channel* ch = make(CHANNEL_ENCRYPT_STRONG);
    PeerTls tls(*server_);
    ScriptedPeer peer(tls.by_mode());
    Latch replied;
    peer.start([&](PeerConnection& connection) {
      connection.read_line();
      if (c.reply.empty()) {
        connection.close_now();
        return;
      }
      connection.send(c.reply);
      replied.open();
      // Keeps the connection open until the channel closes it. If the peer left at once, the end
      // of file would mix with the answer under test.
      connection.read_line();
    });
    EXPECT_EQ(connect(ch, peer.port()), 0);
    EXPECT_EQ(state_of(ch), CH_INITIALIZING);
    if (c.reply.empty()) {
      EXPECT_TRUE(sinks_.wait_traced("End of file on the control channel"));
      EXPECT_TRUE(wait_until([&] { return sinks_.raised(c.id); }));
      EXPECT_EQ(channel_refusal(ch), CHANNEL_REFUSAL_LOST);
    } else {
      EXPECT_TRUE(sinks_.raised(c.id));
    }
    close(ch);
    if (c.reply.empty()) {
      EXPECT_NE(sinks_.text_of(c.id).find("the server closed the connection"), std::string::npos)
          << sinks_.all();
      // Checked after the close, when nothing more can be raised for this channel. The lost
      // connection must have been reported as what it is, not as an ended event loop or an aborted
      // initialization.
      EXPECT_FALSE(sinks_.raised(CHANNEL_MSG_EVENT_LOOP_ENDED)) << sinks_.all();
      EXPECT_FALSE(sinks_.raised(CHANNEL_MSG_INIT_ABORTED)) << sinks_.all();
    }
    EXPECT_TRUE(peer.finish());
  }
}

TEST_F(ChannelTest, FailureCallbackRunsOnceWhenTheEventLoopEndsUnasked) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  // Atomic, because the callback may run on the channel's thread while the test polls the number.
  std::atomic<int> calls{0};
  channel_set_failure_callback(
      ch, [](void* argument) { static_cast<std::atomic<int>*>(argument)->fetch_add(1); }, &calls);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  peer.start([](PeerConnection& connection) {
    connection.read_line();
    connection.close_now();
  });
  EXPECT_EQ(connect(ch, peer.port()), 0);
  EXPECT_TRUE(wait_until([&] { return calls.load() == 1; }));
  close(ch);
  EXPECT_TRUE(peer.finish());
  // Counts again after the close, since ending the loop on request must not run the callback a
  // second time.
  EXPECT_EQ(calls.load(), 1);
}

// ---- Lines that do not arrive whole ----

TEST_F(ChannelTest, LineSplitAcrossReadsIsInterpretedOnceWhenItsEndArrives) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  // The first part goes out alone, and the rest follows once the channel has traced those 11
  // bytes. Without that wait both parts could arrive in one read and the test would prove nothing.
  Latch first_part_seen;
  peer.start([&](PeerConnection& connection) {
    connection.read_line();
    connection.send("initiateSSL");
    if (!first_part_seen.wait()) return;
    connection.send("handshake\n");
    if (connection.accept_tls(CHANNEL_ENCRYPT_STRONG)) connection.read_line();
  });
  // connect blocks the test's own thread, so a second one has to watch the trace. It opens the
  // latch even if the trace doesn't come in time, which lets the peer go on and the test end with
  // a failed check.
  std::thread waiter([&] {
    sinks_.wait_traced(
        "Received 11 more bytes of control a channel initialization message: initiateSSL");
    first_part_seen.open();
  });
  EXPECT_EQ(connect(ch, peer.port()), 1) << sinks_.all();
  waiter.join();
  // Exactly one: the line must be interpreted neither at its first half nor twice.
  EXPECT_EQ(sinks_.count("Received a control channel initialization message: initiateSSLhandshake"),
            1);
  close(ch);
  EXPECT_TRUE(peer.finish());
}

TEST_F(ChannelTest, OverlongLineIsTracedAsTruncatedAndItsRestDiscarded) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  peer.start([&](PeerConnection& connection) {
    connection.read_line();
    // The 3000 characters don't fit the channel's line buffer. The start is traced as truncated
    // and the remainder as discarded, once each, and reading has to resume right behind the line
    // break: the handshake line that follows in the same send must still be understood, or connect
    // would fail.
    connection.send(std::string(3000, 'x') + "\ninitiateSSLhandshake\n");
    if (connection.accept_tls(CHANNEL_ENCRYPT_STRONG)) connection.read_line();
  });
  EXPECT_EQ(connect(ch, peer.port()), 1) << sinks_.all();
  EXPECT_EQ(sinks_.count("Received a truncated control channel initialization message: xxxx"), 1);
  EXPECT_EQ(sinks_.count("Discarded a control channel truncated initialization message: xxxx"), 1);
  EXPECT_FALSE(sinks_.raised(CHANNEL_MSG_UNEXPECTED_LINE));
  close(ch);
  EXPECT_TRUE(peer.finish());
}

// ---- The PQZ parameter block ----

TEST_F(ChannelTest, ParameterBlockTravelsInChunksOfAtMost1988Bytes) {
  // The number of lines is the length divided by 1988, rounded up. The pairs sit on both sides of
  // the limit: 1988 fills one line and 1989 needs a second, 3976 is twice 1988 and fills two, 3977
  // needs a third.
  struct Case {
    int block_length;
    size_t lines;
  } cases[] = {{1988, 1}, {1989, 2}, {3976, 2}, {3977, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_length);
    prop_table* table = prop_table_create();
    prop_set(table, ENGINE_PROPERTY("password"), "secret");  // never part of the block
    PeerTls tls(*server_);
    // Made before the lengths are added up, because the peer's port is part of the connection
    // entries and its number of digits counts.
    ScriptedPeer peer(tls.by_mode());
    // Every entry is "name=value\n" (a literal backslash-n); the filler makes
    // the block exactly as long as the case asks.
    int fixed = 0;
    for (const auto& [name, value] : host_.connection_properties(peer.port(), "localhost"))
      fixed += static_cast<int>(name.size() + value.size() + 3);
    const std::string filler_name = "brevanto.filler";
    // Solves for the filler's value: the wanted length minus the other entries, the filler's name,
    // and 3 for the equals sign, the backslash and the n. If the other entries took 300
    // characters, a block of 1988 would need 1988 - 300 - 15 - 3 = 1670 f's.
    int value_length = c.block_length - fixed - static_cast<int>(filler_name.size()) - 3;
    ASSERT_GT(value_length, 0);
    std::string filler(static_cast<size_t>(value_length), 'f');
    prop_set(table, filler_name.c_str(), filler.c_str());

    channel* ch = make(CHANNEL_ENCRYPT_STRONG);
    LogonScript script;
    LogonRecord record;
    peer.start([&](PeerConnection& connection) {
      if (serve_connect(connection, script, record)) serve_logon(connection, script, record);
    });
    ASSERT_EQ(channel_connect(ch, "127.0.0.1", peer.port(), TRANSPORT_TCP, kBoundMs, table), 1);
    EXPECT_EQ(channel_logon(ch, "alice", "secret", kBoundMs), 1);
    close(ch);
    ASSERT_TRUE(peer.finish());
    // Joined again, the chunks must have the exact length asked for. A character lost or doubled
    // at a cut would show here, even with the right number of lines.
    EXPECT_EQ(static_cast<int>(record.pqz.size()), c.block_length);
    ASSERT_EQ(record.pqz_chunk_sizes.size(), c.lines);
    for (size_t size : record.pqz_chunk_sizes) EXPECT_LE(size, 1988u);
    EXPECT_NE(record.pqz.find(filler_name + "=" + filler + "\\n"), std::string::npos);
    // Freed after the close, as the channel was given this table at the connect.
    prop_table_free(table);
  }
}

TEST_F(ChannelTest, LineBreaksInsideAPropertyAreEscapedInTheBlock) {
  // Three breaks of two kinds: the carriage return with line feed counts as one break, so the
  // value has three parts and not an empty one between them.
  prop_set(properties_, "brevanto.note", "first\r\nsecond\nthird");
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  LogonRecord record;
  EXPECT_TRUE(log_on(peer, ch, script, record));
  close(ch);
  ASSERT_TRUE(peer.finish());
  // On the wire a break inside the value is two backslashes and an n, while one backslash and an n
  // end the entry. The different lengths are what lets the reader tell them apart.
  EXPECT_NE(record.pqz.find("brevanto.note=first\\\\nsecond\\\\nthird\\n"), std::string::npos)
      << record.pqz;
}

TEST_F(ChannelTest, ReplyPairsAreReadTheWayTheBlockIsWritten) {
  struct Case {
    const char* what;
    std::string pairs;  // the text of one "pqz_param " reply line
    // The pairs expected in the table afterwards. A null value stands for a name that must be
    // absent, which catches a value that was wrongly split.
    std::vector<std::pair<std::string, const char*>> stored;  // nullptr: not stored
  };
  const Case cases[] = {
      {"a value with line breaks, as the block carries one",
       "note=first\\\\nsecond\\\\nthird\\n", {{"note", "first\nsecond\nthird"}}},
      {"line breaks at both ends of a value", "edges=\\\\nx\\\\n\\n", {{"edges", "\nx\n"}}},
      {"the pair after an escaped break is a pair of its own",
       "first=1\\\\n\\nsecond=2\\n", {{"first", "1\n"}, {"second", "2"}}},
      {"a value that only looks like a pair stays one value", "whole=a\\\\nb=c\\n",
       {{"whole", "a\nb=c"}, {"b", nullptr}}},
      {"text after the last pair end is ignored", "kept=3\\nlost=4", {{"kept", "3"}, {"lost", nullptr}}},
  };
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  // Takes out the script's own answers, so that the lines sent are those of the cases and the
  // final "userdata-ok", which ends the logon.
  script.after_userdata.clear();
  // One logon carries the replies of the five cases, a line for each. This works because they use
  // different names; a new case that reused one would overwrite the earlier result before it is
  // checked.
  for (const Case& c : cases) script.after_userdata.push_back("pqz_param " + c.pairs);
  script.after_userdata.push_back("userdata-ok");
  LogonRecord record;
  ASSERT_TRUE(log_on(peer, ch, script, record)) << sinks_.all();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, value] : c.stored) {
      const char* got = prop_get(properties_, name.c_str());
      if (value == nullptr) {
        EXPECT_EQ(got, nullptr) << name;
      } else {
        EXPECT_STREQ(got, value) << name;
      }
    }
  }
  close(ch);
  EXPECT_TRUE(peer.finish());
}

// A server may add pairs to the parameter table but must not replace what the user set, nor set
// options that decide about trust, files or paths. Names that already have a value must keep it,
// and protected names without a value must stay absent; the second half matters because a refusal
// based on "already set" would let those through.
TEST_F(ChannelTest, ServerRepliesCannotChangeCredentialsOrPaths) {
  const std::vector<std::pair<std::string, std::string>> kept = {
      {ENGINE_PROPERTY("password"), "secret"},
      {ENGINE_PROPERTY("user"), "alice"},
      {ENGINE_PROPERTY("destination_dir"), "/data/in"},
  };
  const std::vector<std::string> unset = {
      ENGINE_PROPERTY("certificatevalidate"),
      ENGINE_PROPERTY("encrypt"),
      ENGINE_PROPERTY("ca_certificate"),
      ENGINE_PROPERTY("files"),
      ENGINE_PROPERTY("sandbox"),
      ENGINE_PROPERTY("target_file_name"),
  };
  std::string reply = "pqz_param ";
  for (const auto& [name, value] : kept) reply += name + "=evil\\n";
  for (const std::string& name : unset) reply += name + "=evil\\n";
  // An ordinary pair in the middle of the refused ones. Its arrival shows that the reply was read
  // pair by pair and not dropped as a whole.
  reply += CONNECTION_PROPERTY("session_id") "=77\\n";
  // The same name in capitals. The table tells the two spellings apart, since the lookup below
  // must find nothing while the lower-case one holds "secret", so the refusal has to ignore case
  // by itself.
  reply += ENGINE_PROPERTY("PASSWORD") "=evil\\n";

  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  script.after_userdata = {reply, "userdata-ok"};
  LogonRecord record;
  ASSERT_TRUE(log_on(peer, ch, script, record)) << sinks_.all();
  for (const auto& [name, value] : kept)
    EXPECT_STREQ(prop_get(properties_, name.c_str()), value.c_str());
  for (const std::string& name : unset)
    EXPECT_EQ(prop_get(properties_, name.c_str()), nullptr) << name;
  EXPECT_EQ(prop_get(properties_, ENGINE_PROPERTY("PASSWORD")), nullptr);
  EXPECT_STREQ(prop_get(properties_, CONNECTION_PROPERTY("session_id")), "77");
  close(ch);
  EXPECT_TRUE(peer.finish());
}

TEST_F(ChannelTest, SecretsNeverReachTheTrace) {
  // A masked value long enough to be cut across two chunks.
  std::string secret_value;
  // The value grows past 2500 characters, more than one chunk of 1988 holds, so it is cut wherever
  // it starts. The marker comes back after at most 11 characters, which lets the search below
  // recognise a leaked piece from either side of the cut.
  while (secret_value.size() < 2500)
    secret_value += "S3CR3T-" + std::to_string(secret_value.size());
  prop_set(properties_, ENGINE_PROPERTY("service_data"), secret_value.c_str());
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  // The masking has to work on lines that arrive as well as on those sent, so the server returns a
  // masked property too, followed by a harmless pair that must stay readable.
  script.after_userdata = {"pqz_param " ENGINE_PROPERTY("storage.config") "=T0PS3CRET\\nplain=1\\n",
                           "userdata-ok"};
  LogonRecord record;
  ASSERT_TRUE(log_on(peer, ch, script, record)) << sinks_.all();
  close(ch);
  ASSERT_TRUE(peer.finish());
  // The server got everything; the trace shows none of it.
  EXPECT_NE(record.pqz.find(secret_value), std::string::npos);
  EXPECT_GE(record.pqz_chunk_sizes.size(), 2u);
  // The search below uses the first 24 characters of this text. Were it empty, the search would
  // match at the start of any line and report a leak that isn't there.
  ASSERT_FALSE(record.userdata.empty());
  for (const std::string& line : sinks_.lines()) {
    EXPECT_EQ(line.find("S3CR3T"), std::string::npos) << line;
    EXPECT_EQ(line.find("T0PS3CRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(record.userdata.substr(0, 24)), std::string::npos) << line;
  }
  EXPECT_TRUE(sinks_.traced("Enqueued outgoing control channel message: userdata ******"));
  EXPECT_TRUE(sinks_.traced(ENGINE_PROPERTY("service_data") "=******"));
  // The mask replaces the value up to the end of its entry and leaves the name and the next pair
  // as they are.
  EXPECT_TRUE(sinks_.traced(ENGINE_PROPERTY("storage.config") "=******\\nplain=1\\n"));
}

// Fixes where a masked value begins and ends. The name counts at the start of the text or after a
// blank or an entry end, whatever its case, but not behind an equals sign, where it is part of
// another value. The value runs to the next entry end, so an escaped break inside it is hidden
// along with it, and without an entry end the rest of the text is hidden.
TEST(ChannelMask, ValuesOfMaskedPropertiesAreHiddenWhereverPairsAppear) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"pqz_param " ENGINE_PROPERTY("password") "=hunter2\\nx=1\\n",
       "pqz_param " ENGINE_PROPERTY("password") "=******\\nx=1\\n"},
      {ENGINE_PROPERTY("service_data") "=a\\\\nb\\nnext=2\\n",
       ENGINE_PROPERTY("service_data") "=******\\nnext=2\\n"},
      {"ms=pc si=x mt=pqz_param " ENGINE_PROPERTY("STORAGE.CONFIG") "=k",
       "ms=pc si=x mt=pqz_param " ENGINE_PROPERTY("STORAGE.CONFIG") "=******"},
      {"x=" ENGINE_PROPERTY("password") "=not-a-name-start",
       "x=" ENGINE_PROPERTY("password") "=not-a-name-start"},
      {"connect localhost pqz high\n", "connect localhost pqz high\n"},
  };
  for (const auto& c : cases) {
    char shown[512];
    channel_mask_text(c.text, shown, sizeof shown);
    EXPECT_STREQ(shown, c.shown) << c.text;
  }
}

// The connection itself is sound here. The logon fails on the client's side while it encrypts the
// password, and this is reported with a message of its own and not as a rejected login.
TEST_F(ChannelTest, PasswordThatTheServerKeyCannotCarryFailsTheLogon) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  LogonRecord record;
  peer.start([&](PeerConnection& connection) {
    if (serve_connect(connection, script, record)) serve_logon(connection, script, record);
  });
  ASSERT_EQ(connect(ch, peer.port()), 1);
  // A 2048-bit key carries at most 244 bytes.
  std::string too_long(245, 'p');
  EXPECT_EQ(channel_logon(ch, "alice", too_long.c_str(), kBoundMs), 0);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_PASSWORD_ENCRYPTION));
  EXPECT_TRUE(sinks_.traced("Error encrypting the control channel password"));
  close(ch);
  EXPECT_TRUE(peer.finish());
}

// ---- Values that would break the line protocol ----

TEST_F(ChannelTest, ServerOrUserNameThatWouldBreakItsLineIsRefused) {
  // If it were sent, this name would end the connect line early and put a second one, chosen by
  // the name, behind it. The state stays idle, so the name is checked before the connect starts.
  channel* ch = make(CHANNEL_ENCRYPT_STRONG, "evil\nconnect other pqz off");
  EXPECT_EQ(connect(ch, 1), 0);
  EXPECT_EQ(state_of(ch), CH_IDLE);
  EXPECT_NE(sinks_.text_of(MSG_ID_TEXT)
                .find("The server name for the control channel contains a line break and cannot "
                      "be sent to the server."),
            std::string::npos);

  struct Case {
    const char* user;
    const char* flaw;
  };
  // What these names would do to the line user "NAME" version=24: the first two end it and add a
  // line of their own, and the third gives user "bob" version=99 admin="1" version=24, with fields
  // the client never meant to send. The last shows that a lone quote is enough.
  const Case cases[] = {
      {"bob\r\npqz_param x=y", "a line break"},
      {"bob\nuser \"root\" version=24", "a line break"},
      {"bob\" version=99 admin=\"1", "a double quote"},
      {"\"", "a double quote"},
  };
  channel* good = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  LogonRecord record;
  std::string after_refusals;
  peer.start([&](PeerConnection& connection) {
    if (serve_connect(connection, script, record))
      after_refusals = connection.read_line().value_or("<none>");
  });
  ASSERT_EQ(connect(good, peer.port()), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // Compared after the call to show that a refusal raises one message and no more, which also
    // makes back() the message of this case.
    size_t raised = sinks_.messages().size();
    EXPECT_EQ(channel_logon(good, c.user, "secret", kBoundMs), 0);
    // A refused name costs the channel nothing: it stays connected, which is why one channel can
    // serve for the four names.
    EXPECT_EQ(state_of(good), CH_CONNECTED);
    ASSERT_EQ(sinks_.messages().size(), raised + 1);
    EXPECT_NE(sinks_.messages().back().text.find(
                  std::string("The user name for the control channel contains ") + c.flaw +
                  " and cannot be sent to the server."),
              std::string::npos)
        << sinks_.messages().back().text;
  }
  close(good);
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(after_refusals, "<none>") << "no user line reached the server";
}

// ---- Server identity ----

TEST_F(ChannelTest, ServerIdentityIsCheckedUnlessSwitchedOffExplicitly) {
  // The check goes off for "no" in either case and for nothing else. An absent property and an
  // unknown word such as "maybe" both leave it on, so a typing error can't switch it off.
  struct Case {
    const char* setting;  // nullptr: property absent
    int connected;
  } cases[] = {{nullptr, 0}, {"yes", 0}, {"maybe", 0}, {"no", 1}, {"NO", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "absent");
    prop_set(properties_, ENGINE_PROPERTY("certificatevalidate"), c.setting);
    channel* ch = make(CHANNEL_ENCRYPT_STRONG);
    PeerTls tls(*stranger_);  // a valid certificate for another name
    ScriptedPeer peer(tls.by_mode());
    LogonScript script;
    LogonRecord record;
    peer.start([&](PeerConnection& connection) {
      if (serve_connect(connection, script, record)) connection.read_line();
    });
    EXPECT_EQ(connect(ch, peer.port()), c.connected);
    // This flag tells a failed handshake from other reasons for a failed connect, so it has to be
    // set in exactly the cases where connect returned 0.
    EXPECT_EQ(channel_ssl_handshake_failed(ch), c.connected == 0);
    if (!c.connected) {
      EXPECT_EQ(state_of(ch), CH_SHUTTING_DOWN);
      EXPECT_TRUE(sinks_.raised(41015));
    }
    close(ch);
    peer.finish();
  }
}

// ---- Wrong calls ----

TEST_F(ChannelTest, ConnectAndLogonRefuseTheWrongState) {
  // One channel goes through the wrong calls in turn. The refusals in the idle state must leave it
  // idle, since the same channel then has to connect properly for the second half.
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  EXPECT_EQ(channel_logon(ch, "alice", "secret", 100), 0);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_LOGON_NOT_CONNECTED));
  EXPECT_EQ(channel_connect(ch, "127.0.0.1", 1, 4, 100, properties_), 0);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_BAD_PROTOCOL));
  EXPECT_EQ(state_of(ch), CH_IDLE);

  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  LogonRecord record;
  peer.start([&](PeerConnection& connection) {
    if (serve_connect(connection, script, record)) connection.read_line();
  });
  ASSERT_EQ(connect(ch, peer.port()), 1);
  // A connected channel refuses a second connect, and it refuses to renegotiate as well, because
  // that needs a logon first.
  EXPECT_EQ(connect(ch, peer.port()), 0);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_CONNECT_NOT_IDLE));
  EXPECT_EQ(channel_ssl_renegotiate(ch, 1), 0);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_RENEGOTIATE_REFUSED));
  close(ch);
  EXPECT_TRUE(peer.finish());
}

TEST_F(ChannelTest, ConnectAfterAFailedAttemptIsRefused) {
  int port = brevanto::test::closed_port();
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  // Nothing listens on the port, so this attempt fails for real. The check between the two calls
  // makes sure that the refusal seen later comes from the second call.
  EXPECT_EQ(connect(ch, port, 2000), 0);
  EXPECT_FALSE(sinks_.raised(CHANNEL_MSG_CONNECT_NOT_IDLE));
  // The first transport stays until the channel is closed; a second one is not made.
  EXPECT_EQ(connect(ch, port, 2000), 0);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_CONNECT_NOT_IDLE));
  close(ch);
}

// ---- Waiting connects and logons ----

TEST_F(ChannelTest, ConnectGivesUpAfterItsTimeOut) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  peer.start([](PeerConnection& connection) {
    connection.read_line();
    connection.read_line();  // silent until the channel closes
  });
  // The peer reads the connect line and says nothing, so the 200 ms are the one thing that can end
  // this wait.
  EXPECT_EQ(connect(ch, peer.port(), 200), 0);
  EXPECT_TRUE(sinks_.traced(
      "Channel: disabling control channel incoming callbacks: Initialization timed out"));
  close(ch);
  EXPECT_TRUE(peer.finish());
}

// With a time-out of -1 the connect waits without limit, so a return proves that the close ended
// it.
TEST_F(ChannelTest, ClosingWhileConnectWaitsMakesConnectReturnFalse) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  peer.start([](PeerConnection& connection) {
    connection.read_line();
    connection.read_line();
  });
  // -1 is no result of a connect, so the final check can't pass on the initial value.
  std::atomic<int> result{-1};
  std::thread connecting([&] {
    result = channel_connect(ch, "127.0.0.1", peer.port(), TRANSPORT_TCP, -1, properties_);
  });
  // Closing before the other thread has begun to wait would test a different path, so the trace is
  // awaited first.
  ASSERT_TRUE(sinks_.wait_traced("Waiting for the control channel initialization event"));
  close(ch);
  EXPECT_TRUE(peer.finish());
  connecting.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_INIT_ABORTED));
}

TEST_F(ChannelTest, ClosingWhileLogonAuthenticatesMakesLogonReturnFalse) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  // Without an answer the logon stays in the authenticating state, which is where the close has to
  // reach it.
  script.after_userdata = {};  // never answers the password
  LogonRecord record;
  peer.start([&](PeerConnection& connection) {
    if (serve_connect(connection, script, record) && serve_logon(connection, script, record))
      connection.read_line();
  });
  ASSERT_EQ(connect(ch, peer.port()), 1);
  std::atomic<int> result{-1};
  std::thread logging_on([&] { result = channel_logon(ch, "alice", "secret", -1); });
  ASSERT_TRUE(sinks_.wait_traced("Enqueued outgoing control channel message: userdata"));
  // The trace shows that the password was queued, not that the state has moved on, so the state is
  // waited for separately.
  ASSERT_TRUE(wait_until([&] { return state_of(ch) == CH_AUTHENTICATING; }));
  close(ch);
  EXPECT_TRUE(peer.finish());
  logging_on.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(ChannelTest, AbortInitializationEndsAWaitingConnect) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  peer.start([](PeerConnection& connection) {
    connection.read_line();
    connection.read_line();
  });
  std::atomic<int> result{-1};
  std::thread connecting([&] {
    result = channel_connect(ch, "127.0.0.1", peer.port(), TRANSPORT_TCP, -1, properties_);
  });
  ASSERT_TRUE(sinks_.wait_traced("Waiting for the control channel initialization event"));
  // Unlike a close, this ends the wait and leaves the channel in its state. It still exists
  // afterwards and has to be closed.
  channel_abort_initialization(ch);
  connecting.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(state_of(ch), CH_INITIALIZING);
  EXPECT_TRUE(sinks_.traced(
      "Abort control channel initialization called because: Initialization being aborted"));
  close(ch);
  EXPECT_TRUE(peer.finish());
}

// ---- A TLS handshake that the peer leaves hanging ----

// Far below the peer's own 20-second bound and the 8-second time-out below, far
// above what cutting a wait short takes.
constexpr std::chrono::seconds kCutShort{3};

struct StalledHandshake {
  const char* what;
  // After "initiateSSLhandshake"; holds the connection until `done` opens.
  std::function<void(PeerConnection&, Latch& done)> stall;
};

// The parameter is the time-out given to the connect: unlimited, zero or 8 seconds. An abort or a
// close has to cut the handshake short in the same way for these three.
class HandshakeLeftHanging : public ChannelFixture, public ::testing::WithParamInterface<int> {
 protected:
  static constexpr char kPausing[] = "Pausing the control channel SSL handshake until more data";

  // A connect on its own thread whose handshake the peer leaves hanging.
  std::future<int> start_connect(ScriptedPeer& peer, channel* ch, const StalledHandshake& c,
                                 Latch& done) {
    // Keeps references to the stall and the latch, so both must live until the peer has finished.
    // The caller has to open the latch before it calls finish(), or the peer would still be
    // holding the connection.
    peer.start([&c, &done](PeerConnection& connection) {
      connection.read_line();
      connection.send("initiateSSLhandshake\n");
      c.stall(connection, done);
    });
    prop_set(properties_, ENGINE_PROPERTY("ssltrace"), "on");
    // The recorder keeps the traces of earlier passes, so the wait below looks for one more than
    // there were. After a first pass with 2 such traces, it needs a third.
    int paused = sinks_.count(kPausing);
    std::future<int> connecting = std::async(std::launch::async, [this, ch, port = peer.port()] {
      return channel_connect(ch, "127.0.0.1", port, TRANSPORT_TCP, GetParam(), properties_);
    });
    // Returns once the handshake is really waiting for the peer; an abort that came earlier would
    // miss the state under test.
    EXPECT_TRUE(wait_until([&] { return sinks_.count(kPausing) > paused; }));
    return connecting;
  }
};

// Three points at which a handshake can hang: nothing is read, the hello is read without a reply,
// and a reply breaks off in the middle. In the last the client has received bytes and still cannot
// go on.
const StalledHandshake kStalls[] = {
    {"the client hello is never read", [](PeerConnection&, Latch& done) { done.wait(); }},
    {"the client hello is read and never answered",
     [](PeerConnection& c, Latch& done) {
       char hello[512];
       recv(c.fd(), hello, sizeof hello, 0);
       done.wait();
     }},
    {"the answer stops inside its first record",
     [](PeerConnection& c, Latch& done) {
       char hello[512];
       recv(c.fd(), hello, sizeof hello, 0);
       // The five bytes are the header of a TLS record: type 0x16 for a handshake, version 3.3,
       // and a length of 0x0040, so 64 bytes are announced and none follow. The explicit count is
       // needed because the header contains a zero byte, at which a plain C string would end.
       c.send(std::string("\x16\x03\x03\x00\x40", 5));
       done.wait();
     }},
};

TEST_P(HandshakeLeftHanging, AbortAndCloseFromAnotherThreadEndItWhateverTheTimeOut) {
  for (const StalledHandshake& c : kStalls) {
    SCOPED_TRACE(c.what);
    int aborted = sinks_.count("The control channel SSL handshake is aborted");
    channel* ch = make(CHANNEL_ENCRYPT_STRONG);
    PeerTls tls(*server_);
    ScriptedPeer peer(tls.by_mode());
    Latch peer_done;
    std::future<int> connecting = start_connect(peer, ch, c, peer_done);

    // The abort and the close run on threads of their own, so that one that blocks shows up as a
    // failed wait after three seconds. The peer is still holding the connection during these
    // waits, which rules out that its leaving ended the handshake.
    auto aborting = std::async(std::launch::async, [&] { channel_abort_initialization(ch); });
    EXPECT_EQ(aborting.wait_for(kCutShort), std::future_status::ready);
    EXPECT_EQ(connecting.wait_for(kCutShort), std::future_status::ready);
    auto closing = std::async(std::launch::async, [&] { close(ch); });
    EXPECT_EQ(closing.wait_for(kCutShort), std::future_status::ready);
    EXPECT_EQ(connecting.get(), 0);
    // One trace more than before the pass: the abort ends the handshake, and the close that
    // follows must not abort it again.
    EXPECT_EQ(sinks_.count("The control channel SSL handshake is aborted"), aborted + 1)
        << sinks_.all();
    EXPECT_FALSE(sinks_.raised(41007)) << "an abort is not a failure of the transport wait";
    closing.wait();
    // Opened after the waits above, because from here on the peer may let go of the connection.
    peer_done.open();
    EXPECT_TRUE(peer.finish());
  }
}

// The same hang without an abort first. The close has to end the handshake by itself and wait for
// it, while the thread in connect must still get its 0.
TEST_P(HandshakeLeftHanging, CloseAloneEndsItAndTheWaitingConnect) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  Latch peer_done;
  std::future<int> connecting = start_connect(peer, ch, kStalls[1], peer_done);
  auto closing = std::async(std::launch::async, [&] { close(ch); });
  EXPECT_EQ(closing.wait_for(kCutShort), std::future_status::ready);
  EXPECT_EQ(connecting.wait_for(kCutShort), std::future_status::ready);
  EXPECT_EQ(connecting.get(), 0);
  EXPECT_TRUE(sinks_.traced("The control channel SSL handshake is aborted")) << sinks_.all();
  closing.wait();
  peer_done.open();
  EXPECT_TRUE(peer.finish());
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, HandshakeLeftHanging, ::testing::Values(-1, 0, 8000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // A test name can't hold a minus sign, so the negative value gets a
                           // word; 8000 becomes "8000ms".
                           return info.param < 0    ? std::string("Negative")
                                  : info.param == 0 ? std::string("None")
                                                    : std::to_string(info.param) + "ms";
                         });

// ---- TLS after logon ----

TEST_F(ChannelTest, TlsEndedByThePeerIsRenewedOnTheSameConnection) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  LogonRecord record;
  std::string after_renewal;
  // After the logon the peer ends TLS but keeps the socket, sends the request to renew as plain
  // text and then accepts a new handshake on the same connection. The line it reads next can thus
  // arrive through the new TLS alone.
  ASSERT_TRUE(log_on(peer, ch, script, record, [&](PeerConnection& connection) {
    connection.close_tls();
    connection.send("reinitializeSSL\n");
    if (!connection.accept_tls(CHANNEL_ENCRYPT_STRONG)) return;
    after_renewal = connection.read_line().value_or("");
    connection.send("renewed\n");
    connection.read_line();
  })) << sinks_.all();

  // The session's reader: end of file ends TLS, "reinitializeSSL" renews it.
  struct Reader {
    channel* ch;
    std::vector<std::string> lines;
    // Guards lines and renewed, which the callback writes on the channel's side while the test
    // polls them.
    std::mutex mutex;
    int renewed = -1;
  } reader{ch, {}, {}, -1};
  channel_enable_incoming(
      ch,
      [](void* argument) {
        auto* r = static_cast<Reader*>(argument);
        char buffer[128];
        uint32_t error = 0;
        int n = channel_readline(r->ch, buffer, sizeof buffer, &error);
        std::lock_guard<std::mutex> lock(r->mutex);
        if (n == CHANNEL_READ_EOF) {
          // End of file here means the end of TLS, not of the connection. TLS has to be put aside
          // before the next read, as the request to renew follows in plain text.
          channel_ssl_suspend(r->ch);
          r->lines.push_back("<eof>");
        } else if (n >= 0) {
          r->lines.push_back(buffer);
          if (std::string(buffer) == "reinitializeSSL")
            r->renewed = channel_ssl_renegotiate(r->ch, 10);
        }
      },
      &reader);
  // -1 means that the renegotiation hasn't returned yet. Both 0 and 1 end the wait, so a refusal
  // is reported by the check below and not as a time-out.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(reader.mutex);
    return reader.renewed != -1;
  }));
  EXPECT_EQ(reader.renewed, 1) << sinks_.all();
  EXPECT_EQ(ch->ssl.in_use, 1);
  ASSERT_EQ(channel_enqueue_message(ch, "over new tls\n"), 1);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(reader.mutex);
    return !reader.lines.empty() && reader.lines.back() == "renewed";
  }));
  channel_disable_incoming(ch, "test done");
  close(ch);
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(after_renewal, "over new tls");
  std::lock_guard<std::mutex> lock(reader.mutex);
  // The order matters as much as the content: TLS ended, the plain request came, and the last line
  // was read after the renewal.
  EXPECT_EQ(reader.lines, (std::vector<std::string>{"<eof>", "reinitializeSSL", "renewed"}));
}

// After an unsigned logon no TLS is in use that could be renewed. The refusal is a plain answer to
// a wrong call, so the channel has to remain logged on.
TEST_F(ChannelTest, RenegotiationIsRefusedWhenTlsWasForTheHandshakeOnly) {
  channel* ch = make(CHANNEL_ENCRYPT_UNSIGNED);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  script.mode = CHANNEL_ENCRYPT_UNSIGNED;
  LogonRecord record;
  ASSERT_TRUE(log_on(peer, ch, script, record));
  EXPECT_EQ(channel_ssl_renegotiate(ch, 1), 0);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_RENEGOTIATE_REFUSED));
  EXPECT_EQ(state_of(ch), CH_LOGGED_ON);
  close(ch);
  EXPECT_TRUE(peer.finish());
}

TEST_F(ChannelTest, ShutdownOnlyActsOnALoggedOnChannel) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  // On an idle channel this is traced and otherwise ignored. The channel must remain usable, as
  // the same one logs on further down.
  channel_shutdown(ch, "early");
  EXPECT_EQ(state_of(ch), CH_IDLE);
  EXPECT_TRUE(sinks_.traced(
      "Attempting to shut down the control channel but it is currently in state 'idle'"));

  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  LogonRecord record;
  ASSERT_TRUE(log_on(peer, ch, script, record));
  channel_shutdown(ch, "done");
  EXPECT_EQ(state_of(ch), CH_SHUTTING_DOWN);
  // A channel that is shutting down takes no more messages: the call returns 0 and says so with a
  // message.
  EXPECT_EQ(channel_enqueue_message(ch, "late\n"), 0);
  EXPECT_TRUE(sinks_.raised(CHANNEL_MSG_NOT_LOGGED_ON_WRITE));
  close(ch);
  EXPECT_TRUE(peer.finish());
  // Shutting down is not a failure of the event loop.
  EXPECT_FALSE(sinks_.raised(CHANNEL_MSG_EVENT_LOOP_ENDED));
}

// ---- Calls from two threads at once ----

// Calls a session makes on one channel from two of its threads at the same
// moment, with nothing else between the threads: ThreadSanitizer sees every
// field one of them touches outside the channel lock.
TEST_F(ChannelTest, CallsFromTwoThreadsAtOnceMeetOnlyUnderTheChannelLock) {
  struct Case {
    const char* what;
    std::function<void(channel*)> first;
    std::function<void(channel*)> second;
    // The threads may run in either order, so this must be the state that both orders lead to. In
    // the first case the shutdown decides it, whether TLS was suspended before or after.
    int state;  // the channel's afterwards
  } const cases[] = {
      {"the peer's end of TLS on the channel's thread while a cancel shuts it down",
       [](channel* ch) { channel_ssl_suspend(ch); },
       [](channel* ch) { channel_shutdown(ch, "Session is terminating"); }, CH_SHUTTING_DOWN},
      {"a partly read line given back by the closing thread while the channel's thread reads",
       [](channel* ch) { channel_line_record_put(ch, channel_line_record_get(ch)); },
       [](channel* ch) {
         channel_line_record* record = channel_line_record_get(ch);
         channel_line_record_put(ch, record);
       },
       CH_LOGGED_ON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    channel* ch = make(CHANNEL_ENCRYPT_STRONG);
    PeerTls tls(*server_);
    ScriptedPeer peer(tls.by_mode());
    LogonScript script;
    LogonRecord record;
    ASSERT_TRUE(log_on(peer, ch, script, record)) << sinks_.all();
    // A record on the free list before the threads start.
    channel_line_record_put(ch, channel_line_record_get(ch));
    // The two threads start with no latch or wait between them. Such a link would order their
    // accesses and hide from ThreadSanitizer the race it is meant to look for.
    std::thread first(c.first, ch);
    std::thread second(c.second, ch);
    first.join();
    second.join();
    EXPECT_EQ(state_of(ch), c.state);
    close(ch);
    EXPECT_TRUE(peer.finish());
  }
}

// The renewed handshake waits on the peer without the channel lock: another
// thread asking meanwhile whether bytes wait (as the data element thread
// does when it resumes reading) must not touch the TLS state it works on.
// The peer answers the handshake only once that thread has asked many times
// after the handshake began; the threads tell each other without
// synchronising, so ThreadSanitizer still sees whatever they share unlocked.
TEST_F(ChannelTest, ARenewedHandshakeSharesNothingWithAThreadAskingForBytes) {
  channel* ch = make(CHANNEL_ENCRYPT_STRONG);
  PeerTls tls(*server_);
  ScriptedPeer peer(tls.by_mode());
  LogonScript script;
  LogonRecord record;
  // Used with relaxed order throughout: the counter passes a number between the threads but
  // creates no ordering that would cover up an access without the lock.
  std::atomic<int> asked{0};
  ASSERT_TRUE(log_on(peer, ch, script, record, [&](PeerConnection& connection) {
    connection.close_tls();
    // poll reports the client's first handshake bytes without taking them from the socket, so
    // accept_tls still finds the whole hello.
    pollfd hello{connection.fd(), POLLIN, 0};
    if (poll(&hello, 1, kBoundMs) != 1) return;
    const int before = asked.load(std::memory_order_relaxed);
    // Holds the answer back until the other thread has asked 50 more times. If the count was 120
    // when the hello came, the peer answers from 170 on, so those calls fall within the handshake.
    wait_until([&] { return asked.load(std::memory_order_relaxed) >= before + 50; });
    if (connection.accept_tls(CHANNEL_ENCRYPT_STRONG)) connection.read_line();
  })) << sinks_.all();
  // The asking thread asks once more after the handshake's end, again
  // without synchronising with it.
  std::atomic<bool> renewing{true};
  // A plain int is enough: one thread writes it, and the test reads it after the join.
  int renewed = -1;
  std::thread reader([&] {
    char buffer[64];
    uint32_t error = 0;
    // No incoming callback is set here, so the thread itself reads again and again until the end
    // of TLS shows.
    if (wait_until([&] {
          return channel_readline(ch, buffer, sizeof buffer, &error) == CHANNEL_READ_EOF;
        })) {
      channel_ssl_suspend(ch);
      renewed = channel_ssl_renegotiate(ch, 10);
    }
    // Cleared even if the end of file never came, or the asking thread would loop for good and the
    // join would hang.
    renewing.store(false, std::memory_order_relaxed);
  });
  std::thread asking([&] {
    for (bool last = false; !last;) {
      // The flag is read before the call, not after it. When it shows the end of the renewal, the
      // loop still runs through once more, and that is the last call made after the handshake.
      last = !renewing.load(std::memory_order_relaxed);
      channel_feign_incoming(ch);
      asked.fetch_add(1, std::memory_order_relaxed);
    }
  });
  reader.join();
  asking.join();
  EXPECT_EQ(renewed, 1) << sinks_.all();
  EXPECT_EQ(channel_enqueue_message(ch, "over new tls\n"), 1);
  close(ch);
  EXPECT_TRUE(peer.finish());
}

// ---- Handshakes side by side ----

// A session's channels verify their servers against its CA certificate at
// the same moment (a connector per address of a name, a data channel beside
// a control channel). OpenSSL fills a certificate's cached fields on first
// use and lets later users past its lock through an atomic ThreadSanitizer
// does not see: the session makes its certificate complete when it loads it,
// so that a handshake only reads it. One channel is held in its certificate
// check, its chain built, while the other verifies its chain against the same
// certificate; the threads tell each other without synchronising.
TEST_F(ChannelTest, HandshakesAtOnceOnlyReadTheSessionsCaCertificate) {
  // Before the session, which traces into them until it ends.
  SinksRecorder session_sinks;
  channel_trace_sinks traces{};
  client_context client{};
  // A real session is set up because it is the session that loads and completes the CA
  // certificate; a context built by the test itself would not go through that step.
  brevanto::test::SessionSetup setup;
  setup.apply({{"user", "alice"},
               {"password", "secret"},
               {"mode", "send"},
               {"transport", "tcp"},
               {"agent_list", "localhost"},
               {"ca_certificate", ca_->root().cert_pem}});
  session* s = setup.make_session("side-by-side", &traces, session_sinks.sinks(), &client);
  ASSERT_NE(s, nullptr) << session_sinks.all();

  // Two recorders, because one of them is made to stop its channel in the middle of a trace. With
  // a shared one the other channel would be stopped as well.
  SinksRecorder held_sinks;
  SinksRecorder other_sinks;
  // Both channels take their context from the one session, which is what makes them share the CA
  // certificate. They are also kept in channels_, with those the fixture knows.
  auto make_on = [&](SinksRecorder& recorder) {
    channel* ch = channel_create("control", "localhost", CHANNEL_AUTH_SERVER, CHANNEL_ENCRYPT_STRONG,
                                 session_get_ssl_context(s), nullptr, nullptr, recorder.sinks());
    if (ch != nullptr) channels_.push_back(ch);
    return ch;
  };
  channel* held = make_on(held_sinks);
  channel* other = make_on(other_sinks);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(other, nullptr);

  PeerTls tls(*server_);
  ScriptedPeer held_peer(tls.by_mode());
  ScriptedPeer other_peer(tls.by_mode());
  LogonScript script;
  LogonRecord record;
  held_peer.start([&](PeerConnection& connection) {
    if (serve_connect(connection, script, record)) connection.read_line();
  });
  std::atomic<bool> go{false};
  other_peer.start([&](PeerConnection& connection) {
    connection.read_line();
    // The second server waits here before it asks for the handshake, so the second channel can't
    // start its check until the first is held in its own.
    if (!wait_until([&] { return go.load(std::memory_order_relaxed); })) return;
    connection.send("initiateSSLhandshake\n");
    if (connection.accept_tls(CHANNEL_ENCRYPT_STRONG)) connection.read_line();
  });

  // Set before the connects start, or the first channel could pass this trace unheld.
  held_sinks.hold_at("Got certificate for");
  auto connect_on = [&](channel* ch, int port) {
    return std::async(std::launch::async, [ch, port] {
      return channel_connect(ch, "127.0.0.1", port, TRANSPORT_TCP, kBoundMs, nullptr);
    });
  };
  std::future<int> held_connect = connect_on(held, held_peer.port());
  std::future<int> other_connect = connect_on(other, other_peer.port());
  ASSERT_TRUE(held_sinks.wait_held()) << held_sinks.all();
  go.store(true, std::memory_order_relaxed);
  // The second handshake has to finish while the first is still held; this is the overlap that the
  // test is about. If it waited for the first one, the check would fail here.
  EXPECT_EQ(other_connect.wait_for(brevanto::test::kWaitBound), std::future_status::ready);
  // Lets the first channel go on from its trace. Its connect must now succeed too, so being held
  // didn't spoil its check.
  held_sinks.release();
  EXPECT_EQ(held_connect.get(), 1) << held_sinks.all();
  EXPECT_EQ(other_connect.get(), 1) << other_sinks.all();
  close(held);
  close(other);
  EXPECT_TRUE(held_peer.finish());
  EXPECT_TRUE(other_peer.finish());
}

}  // namespace
}  // namespace channel_test
