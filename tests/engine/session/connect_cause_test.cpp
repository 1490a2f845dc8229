// Why a connect failed, as the attempt's completion code says it: a server
// that refuses (the logon, the TLS handshake) ends the run, while one that
// goes away in the middle of the set-up refused nothing, and its attempt
// ends as a connection error that another attempt may mend.

#include <gtest/gtest.h>

#include <string>

#include "engine/session/control_connect.h"
#include "tests/engine/session/agent_fixture.h"

namespace agent_test {
namespace {

using brevanto::test::PeerConnection;
using brevanto::test::ScriptedPeer;

// How far the server gets before it goes away.
enum class Stop {
  accepted,
  connect_line,
  tls_handshake,
  user_line,
  userdata,
  refused_tls,
  rejected
};

struct Case {
  const char* name;
  Stop stop;
  int code;  // the attempt's completion code
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ConnectCause : public AgentFixture, public ::testing::WithParamInterface<Case> {};

void serve_until(PeerConnection& c, Stop stop) {
  if (stop == Stop::accepted) return;
  if (!c.read_line() || stop == Stop::connect_line) return;
  c.send("initiateSSLhandshake\n");
  if (stop == Stop::tls_handshake || stop == Stop::refused_tls) {
    // The client's hello has come: the connection ends, or a fatal
    // handshake_failure alert answers it.
    if (!c.read_bytes(5) || stop == Stop::tls_handshake) return;
    c.send(std::string("\x15\x03\x03\x00\x02\x02\x28", 7));
    while (c.read_bytes(1)) {
    }
    return;
  }
  if (!c.accept_tls(CHANNEL_ENCRYPT_STRONG) || !c.read_line() || stop == Stop::user_line) return;
  c.send("user=alice\nversion=7\ndomain=lab\n");
  for (auto line = c.read_line(); line && line->rfind("userdata ", 0) != 0; line = c.read_line()) {
  }
  if (stop == Stop::rejected) c.send("login rejected\n");
}

TEST_P(ConnectCause, TheAttemptEndsWithTheCodeOfWhatHappened) {
  ScriptedPeer peer(peer_tls_->by_mode());
  const Stop stop = GetParam().stop;
  peer.start([stop](PeerConnection& c) { serve_until(c, stop); });
  connect(peer.port(), CHANNEL_ENCRYPT_STRONG, ca_->root().cert_file.string());
  int result = connect_result_;
  // The caller goes on to the next entry, of which there is none.
  while (result == CONNECT_RESULT_TRY_NEXT)
    result = session_connect_control_channel(session_, prop_table_create());
  EXPECT_EQ(session_connect_exit_code(result), GetParam().code) << recorder_.all();
  ASSERT_TRUE(peer.finish());
}

// clang-format off
const Case kCases[] = {
    {"ClosedOnAccept",         Stop::accepted,      SESSION_EXIT_CONNECT_FAILED},
    {"ClosedAfterConnectLine", Stop::connect_line,  SESSION_EXIT_CONNECT_FAILED},
    {"ClosedInTlsHandshake",   Stop::tls_handshake, SESSION_EXIT_CONNECT_FAILED},
    {"ClosedAfterUserLine",    Stop::user_line,     SESSION_EXIT_CONNECT_FAILED},
    {"ClosedAfterUserdata",    Stop::userdata,      SESSION_EXIT_CONNECT_FAILED},
    {"TlsHandshakeRefused",    Stop::refused_tls,   SESSION_EXIT_AUTHENTICATION},
    {"LogonRejected",          Stop::rejected,      SESSION_EXIT_AUTHENTICATION},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(ServerStops, ConnectCause, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace agent_test
