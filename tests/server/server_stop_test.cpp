// Stopping the real server (SIGTERM, as systemd does) while it waits at every
// step before a logon, in line for password checks and for a transfer's
// data: it ends within a few seconds however long its time-outs are, and what
// a transfer received stays in its work file for the transfer's resume.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/udp_listener.h"
#include "tests/server/agent_peer.h"
#include "tests/server/logon_client.h"
#include "tests/server/udp_bridge.h"
#include "tests/server/udp_peer.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(ServerStop, EndsSoonWhateverItsConnectionsWaitFor) {
  TransferServerOptions options;
  // Every wait of the server lasts a minute or more unless the stop ends it.
  options.logon_timeout_seconds = 120;
  options.idle_timeout_seconds = 120;
  options.extra_arguments = {"--connect-timeout", "60", "--max-password-checks", "1"};
  TransferServerFixture server(options);
  const uint16_t port = server.port();

  // An upload whose first part is in its work file; the rest never comes.
  const std::string content = pattern(2500000, 's');
  const size_t part = 640000;
  const fs::path box = server.storage_root() / "alice" / "big";
  auto [agent, data] = start(server, true, upload_profile("big"));
  ASSERT_TRUE(data);
  ASSERT_TRUE(send_file_start(*data, content, part));
  ASSERT_TRUE(wait_until([&] {
    std::error_code error;
    return fs::file_size(box / "#work_file#file", error) == part;
  }));

  // Guesses for unknown users from addresses of their own, each at its
  // password line; their passwords come last, just before the stop.
  const int kGuesses = 5;
  std::vector<std::unique_ptr<LogonClient>> guesses;
  for (int i = 1; i <= kGuesses; ++i) {
    guesses.push_back(handshaken(port, server.ca_file(), "high", "127.0.30." + std::to_string(i)));
    guesses.back()->send("user \"nobody\" version=31\n");
    for (int line = 0; line < 3; ++line) guesses.back()->read_line();
  }

  // TCP connections at each step before their logon.
  LogonClient silent(port, "127.0.31.1");
  LogonClient before_tls(port, "127.0.31.2");
  before_tls.send("connect localhost pqz high\n");
  ASSERT_EQ(before_tls.read_line(), "initiateSSLhandshake\n");
  auto before_user = handshaken(port, server.ca_file(), "high", "127.0.31.3");
  auto before_password = handshaken(port, server.ca_file(), "high", "127.0.31.4");
  before_password->send("user \"alice\" version=31\n");
  for (int line = 0; line < 3; ++line) before_password->read_line();
  LogonClient bodiless(port, "127.0.31.5");
  bodiless.send("POST /brevanto/tunnel/v2/http?unique=1 HTTP/1.1\r\nContent-Length: 5000\r\n\r\n");

  // A UDP session waiting for its connect line, then peers holding every
  // handshake place, proven and echoing the listener's probe but never the
  // session's path probes, whose acks claim long paths and whose keepalives
  // keep their sessions for seconds.
  UdpBridge udp_control(port, port, "tag");
  ASSERT_TRUE(udp_control.connected());
  // Its handshake gives its place up before the holders come for every place.
  ASSERT_TRUE(server.wait_for_log("UDP session for the process controller")) << server.log();
  std::vector<std::string> sources;
  for (int i = 1; i <= server::UdpListener::kMaxHandshakes; ++i)
    sources.push_back("127.32." + std::to_string(i) + ".1");
  HandshakeHolders holders;
  holders.hold(port, sources, std::chrono::milliseconds(0), std::chrono::seconds(10), true);
  if (HasFatalFailure()) {
    ADD_FAILURE() << server.log();
    return;
  }

  // The passwords go right before the stop: one is checked, those behind it
  // wait in line for it, and the last may not have been read yet.
  for (auto& guess : guesses) guess->send("userdata " + guess->encrypt_password("guess") + "\n");

  const auto asked = Clock::now();
  EXPECT_EQ(server.stop(), 0) << server.log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  // A few seconds on a loaded machine; the time-outs above are a minute.
  EXPECT_LT(took, std::chrono::seconds(5)) << took.count() << " ms:\n" << server.log();
  std::error_code error;
  EXPECT_EQ(fs::file_size(box / "#work_file#file", error), part) << "the work file is kept whole";
  EXPECT_TRUE(fs::exists(box / "#chkpt_file#file")) << "and its checkpoint";
}

}  // namespace
}  // namespace brevanto::test
