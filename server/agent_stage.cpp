#include "server/agent_stage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>

#include "foundation/logger.h"
#include "server/launch_request.h"
#include "server/peer_channel.h"
#include "server/server_identity.h"

namespace brevanto::server {

namespace {

using Clock = PeerChannel::Clock;
using Status = PeerChannel::Status;

constexpr int kMaxStatisticsPeriod = 3600;  // seconds
constexpr size_t kMaxLoggedCommand = 200;   // characters of a command line in the log

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The port this connection came in on: where the engine's data channel connects.
int local_port(int socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// XVQ_STATISTICS_PERIOD in seconds, 1 when absent or out of range.
std::chrono::seconds statistics_period(const LaunchRequest& request) {
  auto found = request.variables.find("XVQ_STATISTICS_PERIOD");
  int seconds = 1;
  if (found != request.variables.end()) {
    try {
      size_t used = 0;
      int value = std::stoi(found->second, &used);
      if (used == found->second.size() && value >= 1 && value <= kMaxStatisticsPeriod)
        seconds = value;
    } catch (const std::exception&) {
    }
  }
  return std::chrono::seconds(seconds);
}

// One agent conversation on one connection.
class AgentSession {
 public:
  AgentSession(PeerChannel& peer, const LogonResult& logon, const ServerIdentity& identity,
               std::chrono::milliseconds idle_timeout)
      : peer_(peer),
        logon_(logon),
        identity_(identity),
        idle_timeout_(idle_timeout),
        log_(logger::getLogger("AgentStage")) {}

  void run(std::string first_line) {
    if (!take_launch_request(std::move(first_line))) return;
    if (!send("launching execution interface\n")) return;
    if (logon_.mode != EncryptionMode::off && !renew_tls()) return;
    if (request_.variables["XVQ_HEARTBEATS"] == "REQUESTED" && !send("#agent_do_heartbeats\n"))
      return;
    if (!send("#get_package\n") || !take_profile()) return;
    if (!send("hostname: " + logon_.server_name + "\n") ||
        !send("data_channel_port: " + std::to_string(local_port(peer_.socket())) + "\n") ||
        !send("#agent_started\n"))
      return;
    log_->info(peer_.peer_name(), ": agent ", request_.agent, " started for ", logon_.user);
    serve();
  }

 private:
  Clock::time_point deadline() const { return Clock::now() + idle_timeout_; }

  bool send(const std::string& line) {
    if (peer_.send(line, deadline())) return true;
    log_->warn(peer_.peer_name(), ": sending to the engine failed: ", peer_.last_error());
    return false;
  }

  void refuse(const std::string& why) {
    log_->warn(peer_.peer_name(), ": launch refused: ", why);
    send("xvq_pc: " + why + "\n");
  }

  // The next line; false when there is none, after logging why.
  bool read(std::string& line, Clock::time_point until, const char* expected) {
    Status status = peer_.read_line(line, until);
    switch (status) {
      case Status::ok:
        return true;
      case Status::too_long:
        refuse("line longer than " + std::to_string(PeerChannel::kMaxLineLength) + " bytes");
        return false;
      case Status::timed_out:
        log_->info(peer_.peer_name(), ": nothing from ", logon_.user, " while waiting for ",
                   expected);
        return false;
      case Status::end_of_file:
        log_->info(peer_.peer_name(), ": ", logon_.user, " closed while waiting for ", expected);
        return false;
      default:
        return false;
    }
  }

  bool take_launch_request(std::string line) {
    LaunchRequestReader reader;
    for (;;) {
      switch (reader.add(line)) {
        case LaunchRequestReader::Result::complete:
          request_ = reader.request();
          break;
        case LaunchRequestReader::Result::fault:
          refuse(reader.fault());
          return false;
        case LaunchRequestReader::Result::more:
          if (!read(line, deadline(), "the launch request")) return false;
          continue;
      }
      break;
    }
    if (request_.encryption != logon_.mode) {
      refuse(std::string("the launch request asks for encryption '") +
             encryption_mode_word(request_.encryption) + "' on a connection in mode '" +
             encryption_mode_word(logon_.mode) + "'");
      return false;
    }
    log_->info(peer_.peer_name(), ": launch request of ", logon_.user, ": ", request_.agent, " ",
               request_.agent_is_source ? "source" : "target",
               request_.trace ? " with trace" : "");
    return true;
  }

  // The engine takes our close alert as the end of TLS and starts a new
  // handshake on "reinitializeSSL".
  bool renew_tls() {
    peer_.end_tls(deadline());
    if (!send("reinitializeSSL\n")) return false;
    if (peer_.has_buffered()) {
      refuse("data sent before the TLS handshake");
      return false;
    }
    if (!peer_.start_tls(identity_.context(logon_.mode), deadline())) {
      log_->warn(peer_.peer_name(), ": TLS renewal failed: ", peer_.last_error());
      return false;
    }
    log_->info(peer_.peer_name(), ": TLS renewed: ", peer_.tls_description());
    return true;
  }

  bool take_profile() {
    std::string line;
    for (size_t lines = 0; lines < AgentStage::kMaxProfileLines; lines++) {
      if (!read(line, deadline(), "the transfer profile")) return false;
      if (line == "End_Of_Transaction") {
        // The profile may name users and paths: only its size reaches the log.
        log_->info(peer_.peer_name(), ": transfer profile of ", lines, " lines from ", logon_.user);
        return true;
      }
      if (starts_with(line, "command: ")) command(line);
    }
    refuse("the transfer profile is longer than " + std::to_string(AgentStage::kMaxProfileLines) +
           " lines");
    return false;
  }

  void command(const std::string& line) {
    std::string shown = line.substr(0, kMaxLoggedCommand);
    if (line.size() > shown.size()) shown += "...";
    log_->info(peer_.peer_name(), ": ", shown);
  }

  // Statistics lines at every period; the engine's lines until it goes.
  void serve() {
    auto period = statistics_period(request_);
    auto next_statistics = Clock::now();
    auto heard = Clock::now();
    std::string line;
    for (;;) {
      if (Clock::now() >= next_statistics) {
        if (!send("stats_update: tgtflbytes=0 tgtrecvflbytes=0\n")) return;
        next_statistics = Clock::now() + period;
      }
      Status status = peer_.read_line(line, std::min(next_statistics, heard + idle_timeout_));
      if (status == Status::ok) {
        heard = Clock::now();
        if (starts_with(line, "command: ")) command(line);
        continue;
      }
      if (status == Status::timed_out && Clock::now() < heard + idle_timeout_) continue;
      if (status == Status::timed_out)
        log_->info(peer_.peer_name(), ": closing the silent agent connection of ", logon_.user);
      else if (status == Status::end_of_file)
        log_->info(peer_.peer_name(), ": ", logon_.user, " ended the agent connection");
      else if (status == Status::too_long)
        refuse("line longer than " + std::to_string(PeerChannel::kMaxLineLength) + " bytes");
      return;
    }
  }

  PeerChannel& peer_;
  const LogonResult& logon_;
  const ServerIdentity& identity_;
  std::chrono::milliseconds idle_timeout_;
  std::shared_ptr<logger::logger> log_;
  LaunchRequest request_;
};

}  // namespace

AgentStage::AgentStage(const ServerIdentity& identity, std::chrono::milliseconds idle_timeout)
    : identity_(identity), idle_timeout_(idle_timeout), data_channels_(idle_timeout) {}

void AgentStage::run(PeerChannel& channel, const LogonResult& logon) {
  std::string first;
  Status status = channel.read_line(first, Clock::now() + idle_timeout_);
  if (status == Status::timed_out)
    logger::getLogger("AgentStage")->info(channel.peer_name(), ": closing the idle connection of ",
                                          logon.user);
  if (status != Status::ok) return;
  if (starts_with(first, "agent_portconnect ")) {
    data_channels_.run(channel, logon);
    return;
  }
  AgentSession(channel, logon, identity_, idle_timeout_).run(std::move(first));
}

}  // namespace brevanto::server
