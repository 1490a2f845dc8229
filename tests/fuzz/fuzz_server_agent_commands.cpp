// libFuzzer target for the transfer server's agent on a logged-on control
// channel in mode "off": the launch request, the transfer profile and the
// engine's command lines after "#agent_started" ("command: <n>setbwlimits
// <bytes>::", "command: postpackage ..."), served from a connection that
// sends the input and closes. Whatever the engine sends, the agent writes
// whole lines of its own protocol, each a line with no control character
// in it, and answers no more "postpackage" commands than it was sent, each
// with "command: complete 0" or "26".
//
// Input: the lines the engine sends after its logon.

#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "server/agent_stage.h"
#include "server/next_stage.h"
#include "server/peer_channel.h"
#include "server/server_identity.h"
#include "tests/fuzz/full_server.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::server;

void check(bool condition) {
  if (!condition) abort();
}

struct World {
  fuzz::ServerFolder files{"fuzz-server-agent-commands"};
  // Long enough that no wait of a short input ends on it.
  AgentStage agent{*files.identity, std::chrono::seconds(30)};
  LogonResult logon;

  World() {
    fs::create_directory(files.folder / "alice");
    logon.server_name = "localhost";
    logon.mode = EncryptionMode::off;
    logon.user = "alice";
    logon.user_folder = files.folder / "alice";
    logon.address_key = "127.0.0.1";
  }
};

// The lines the agent may write: each starts with one of these.
constexpr std::string_view kOwnLines[] = {
    "launching execution interface", "#agent_do_heartbeats", "#get_package", "hostname: ",
    "data_channel_port: ", "#agent_started", "stats_update: tgtflbytes=", "slave_done: 0",
    "command: complete ", "xvq_pc: "};

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\n');
  if (end == std::string_view::npos || end > PeerChannel::kMaxLineLength) return 0;
  int sockets[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0);
  std::string_view rest = input.substr(end + 1);
  while (!rest.empty()) {
    const ssize_t n = ::write(sockets[1], rest.data(), rest.size());
    check(n > 0);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  check(::shutdown(sockets[1], SHUT_WR) == 0);
  {
    PeerChannel peer(sockets[0], -1, "fuzz");
    world.agent.run(peer, world.logon);
  }
  std::string written;
  char buffer[4096];
  for (ssize_t n; (n = ::read(sockets[1], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  ::close(sockets[1]);

  std::string_view lines = written;
  size_t completes = 0;
  while (!lines.empty()) {
    const size_t feed = lines.find('\n');
    check(feed != std::string_view::npos);
    const std::string_view line = lines.substr(0, feed);
    lines.remove_prefix(feed + 1);
    for (unsigned char c : line) check(c >= 0x20 && c != 0x7f);
    bool own = false;
    for (std::string_view start : kOwnLines) own = own || line.starts_with(start);
    check(own);
    if (line.starts_with("command: complete ")) {
      ++completes;
      check(line == "command: complete 0" || line == "command: complete 26");
    }
  }
  check(completes <= count(input, "command: postpackage "));
  return 0;
}
