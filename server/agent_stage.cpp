#include "server/agent_stage.h"

#include <poll.h>
#include <sys/socket.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging/logger.h"
#include "server/data_channel.h"
#include "server/launch_request.h"
#include "server/peer_channel.h"
#include "server/server_identity.h"

namespace brevanto::server {

namespace {

using Clock = PeerChannel::Clock;
using Status = PeerChannel::Status;

constexpr int kMaxStatisticsPeriod = 3600;  // seconds
constexpr size_t kMaxLoggedCommand = 200;   // characters of a command line in the log
constexpr int kTransferErrors = 26;         // completion code: some files failed

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The engine's catalogue text of this number names the server and what of
// the UDP settings its user asked for this server's sending was not taken as
// asked (engine/runtime/msgcat.cpp).
constexpr unsigned kUdpSettingsChanged = 41154;
constexpr int kWarning = 1;

// A message record as the engine takes it from its agent and shows its user
// (engine/runtime/msg.h): fields ended by 0xFE, one line. A byte that would
// end a field or the line stands as '?'.
std::string message_record(const std::string& source, unsigned id, int severity,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  auto field = [](std::string& out, const std::string& key, const std::string& value) {
    out += key;
    out += '=';
    for (char c : value) out += c == '\xFE' || c == '\xFF' || c == '\n' || c == '\r' ? '?' : c;
    out += '\xFE';
  };
  time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  char date[16], clock[16];
  ::strftime(date, sizeof date, "%Y/%m/%d", &utc);
  ::strftime(clock, sizeof clock, "%H:%M:%S", &utc);
  std::string record;
  field(record, "_ms", source);
  field(record, "_si", "brevanto-transfer-server");
  field(record, "_mid", std::to_string(id));
  field(record, "_sev", std::to_string(severity));
  field(record, "_dt", date);
  field(record, "_tm", clock);
  field(record, "_pkg", "");
  for (const auto& [key, value] : fields) field(record, key, value);
  return record + "\n";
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
               DataPorts& ports, DataPorts& udp_ports, int udp_port,
               const UdpSendBounds& udp_send_bounds, std::chrono::milliseconds idle_timeout,
               const std::filesystem::path& broker_commands)
      : peer_(peer),
        broker_commands_(broker_commands),
        logon_(logon),
        identity_(identity),
        ports_(ports),
        udp_ports_(udp_ports),
        udp_port_(udp_port),
        udp_send_bounds_(udp_send_bounds),
        idle_timeout_(idle_timeout),
        log_(logger::getLogger("AgentStage")) {}

  ~AgentSession() {
    if (!ticket_) return;
    (udp_ ? udp_ports_ : ports_).withdraw(port_);
    ticket_->end();
  }

  void run(std::string first_line) {
    if (!take_launch_request(std::move(first_line))) return;
    if (!send("launching execution interface\n")) return;
    if (logon_.mode != EncryptionMode::off && !renew_tls()) return;
    if (request_.variables["XVQ_HEARTBEATS"] == "REQUESTED" && !send("#agent_do_heartbeats\n"))
      return;
    if (!send("#get_package\n") || !take_profile()) return;
    if (!send("hostname: " + logon_.server_name + "\n") || !tell_udp_send_changes() ||
        (udp_ && !send("data_channel_key: " + data_key_ + "\n")) ||
        !send("data_channel_port: " + std::to_string(port_) + "\n") ||
        (udp_ && !send("udp_session_port: " + std::to_string(udp_port_) + "\n")) ||
        !send("#agent_started\n"))
      return;
    log_->info(peer_.peer_name(), ": agent ", request_.agent, " started for ", logon_.user);
    if (!send_broker_commands()) return;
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
    return reported(peer_.read_line(line, until), expected);
  }

  // True for ok; anything else is logged.
  bool reported(Status status, const char* expected) {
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
    TransferProfileReader reader(request_.agent_is_source);
    std::string line;
    for (;;) {
      Status status = peer_.read_line(line, deadline(), TransferProfileReader::kMaxLineLength);
      if (status == Status::too_long) {
        refuse("a transfer profile line is longer than " +
               std::to_string(TransferProfileReader::kMaxLineLength) + " bytes");
        return false;
      }
      if (!reported(status, "the transfer profile")) return false;
      if (starts_with(line, "command: ")) command(line);
      switch (reader.add(line)) {
        case TransferProfileReader::Result::more: continue;
        case TransferProfileReader::Result::fault: refuse(reader.fault()); return false;
        case TransferProfileReader::Result::complete: break;
      }
      break;
    }
    // The profile may name users and paths: only its size reaches the log.
    log_->info(peer_.peer_name(), ": transfer profile of ", reader.lines() - 1, " lines from ",
               logon_.user);
    ticket_ = std::make_shared<TransferTicket>(logon_.user, logon_.user_folder.string(),
                                               reader.profile());
    // A UDP transfer's data port travels as a 16-bit port in the transport
    // connect to this server's UDP port, which it never equals.
    udp_ = reader.profile().udp && udp_port_ > 0;
    if (udp_ && request_.variables["XVQ_DATA_CHANNEL_KEY"] != "REQUESTED") {
      // Its data channel could be taken by anyone at the engine's address.
      refuse(
          "a UDP transfer needs an engine that proves its UDP data channel with a key "
          "(XVQ_DATA_CHANNEL_KEY=REQUESTED); use TCP");
      ticket_.reset();
      return false;
    }
    if (udp_) {
      grant_udp_send();
      data_key_ = ticket_->set_peer(logon_.address_key, logon_.mode);
      port_ = udp_ports_.announce(ticket_, udp_port_);
    } else {
      port_ = ports_.announce(ticket_);
    }
    return true;
  }

  // What the client asked of our sending in its parameter block, within our
  // bounds; what was not taken as asked is said.
  void grant_udp_send() {
    UdpSendSettings granted = grant_udp_send_settings(logon_.parameters, udp_send_bounds_);
    for (const std::string& change : granted.changes)
      log_->info(peer_.peer_name(), ": UDP sending of ", logon_.user, "'s transfer: ", change);
    log_->info(peer_.peer_name(), ": UDP sending of ", logon_.user, "'s transfer: ",
               granted.text());
    ticket_->set_udp_send(std::move(granted));
  }

  // A download's data are sent by us: its user hears what of the UDP
  // settings it asked for our sending we did not take as asked, which the
  // engine shows with its messages. An upload's sending is the engine's own.
  bool tell_udp_send_changes() {
    if (!udp_ || !request_.agent_is_source) return true;
    for (const std::string& change : ticket_->udp_send().changes)
      if (!send(message_record(logon_.server_name, kUdpSettingsChanged, kWarning,
                               {{"host", logon_.server_name}, {"why", change}})))
        return false;
    return true;
  }

  void command(const std::string& line) {
    std::string shown = line.substr(0, kMaxLoggedCommand);
    if (line.size() > shown.size()) shown += "...";
    log_->info(peer_.peer_name(), ": ", shown);
  }

  // The test hook: each line of the file, unless it holds a control character.
  bool send_broker_commands() {
    if (broker_commands_.empty()) return true;
    std::ifstream file(broker_commands_);
    std::string line;
    while (std::getline(file, line)) {
      bool clean = !line.empty() && std::none_of(line.begin(), line.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7f;
      });
      if (clean && !send("command: BROKERCMD " + line + "\n")) return false;
    }
    return true;
  }

  // "command: <n>setbwlimits <bytes per second>::": a new pace for the
  // data this agent sends.
  void set_bandwidth(const std::string& line) {
    static constexpr char kPrefix[] = "command: ";
    static constexpr char kName[] = "setbwlimits ";
    size_t at = sizeof kPrefix - 1;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) at++;
    if (line.compare(at, sizeof kName - 1, kName) != 0) return;
    size_t start = at + sizeof kName - 1;
    size_t end = line.find("::", start);
    if (end == std::string::npos || !ticket_) return;
    int64_t limit = bandwidth_value(line.substr(start, end - start));
    ticket_->set_bandwidth_limit(limit);
    log_->info(peer_.peer_name(), ": bandwidth of ", logon_.user, "'s transfer set to ", limit,
               " bytes/s");
  }

  // The engine's own lines end the transfer: "postpackage" is answered with
  // the agent's completion code, files that failed or were refused give 26.
  bool agent_command(const std::string& line) {
    command(line);
    set_bandwidth(line);
    if (!starts_with(line, "command: postpackage ")) return true;
    int code = ticket_->failed() > 0 ? kTransferErrors : 0;
    return send("command: complete " + std::to_string(code) + "\n");
  }

  // Readable: the engine's next line (or its end); done: the data channel
  // has sent every file; neither by the deadline: timed out.
  enum class Wake { line, done, timed_out, stopped };
  Wake wait(Clock::time_point until) {
    if (peer_.readable_now()) return Wake::line;
    bool want_done = !ticket_->profile().upload && !slave_done_sent_;
    pollfd fds[3] = {
        {peer_.socket(), POLLIN, 0}, {peer_.stop_fd(), POLLIN, 0}, {ticket_->done_fd(), POLLIN, 0}};
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      int timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      int n = ::poll(fds, want_done ? 3 : 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return Wake::stopped;
      if (fds[0].revents != 0) return Wake::line;
      if (want_done && (fds[2].revents & POLLIN)) return Wake::done;
      if (Clock::now() >= until) return Wake::timed_out;
    }
  }

  // Statistics lines at every period; the engine's lines until it goes.
  void serve() {
    auto period = statistics_period(request_);
    auto next_statistics = Clock::now();
    auto heard = Clock::now();
    std::string line;
    for (;;) {
      if (Clock::now() >= next_statistics) {
        const std::string bytes = std::to_string(ticket_->received());
        if (!send("stats_update: tgtflbytes=" + bytes + " tgtrecvflbytes=" + bytes + "\n")) return;
        next_statistics = Clock::now() + period;
      }
      Wake wake = wait(std::min(next_statistics, heard + idle_timeout_));
      if (wake == Wake::stopped) return;
      if (wake == Wake::done) {
        slave_done_sent_ = true;
        if (!send("slave_done: 0\n")) return;
        continue;
      }
      Status status = wake == Wake::line ? peer_.read_line(line, Clock::now() + idle_timeout_)
                                         : Status::timed_out;
      if (status == Status::ok) {
        heard = Clock::now();
        if (starts_with(line, "command: ") && !agent_command(line)) return;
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
  const std::filesystem::path& broker_commands_;
  const LogonResult& logon_;
  const ServerIdentity& identity_;
  DataPorts& ports_;
  DataPorts& udp_ports_;
  int udp_port_;
  const UdpSendBounds& udp_send_bounds_;
  bool udp_ = false;
  std::chrono::milliseconds idle_timeout_;
  std::shared_ptr<logger::logger> log_;
  LaunchRequest request_;
  std::shared_ptr<TransferTicket> ticket_;
  std::string data_key_;  // a UDP transfer's, as announced
  int port_ = 0;
  bool slave_done_sent_ = false;
};

}  // namespace

AgentStage::AgentStage(const ServerIdentity& identity, std::chrono::milliseconds idle_timeout,
                       std::filesystem::path broker_commands,
                       std::chrono::milliseconds connect_timeout)
    : identity_(identity),
      idle_timeout_(idle_timeout),
      connect_timeout_(connect_timeout),
      broker_commands_(std::move(broker_commands)) {}

void AgentStage::run(PeerChannel& channel, const LogonResult& logon) {
  std::string first;
  Status status = channel.read_line(first, Clock::now() + idle_timeout_);
  if (status == Status::timed_out)
    logger::getLogger("AgentStage")->info(channel.peer_name(), ": closing the idle connection of ",
                                          logon.user);
  if (status != Status::ok) return;
  if (starts_with(first, "agent_portconnect ")) {
    serve_data_channel(channel, logon, first, data_ports_, identity_, idle_timeout_);
    return;
  }
  AgentSession(channel, logon, identity_, data_ports_, udp_ports_, udp_port_.load(),
               udp_send_bounds_, idle_timeout_, broker_commands_)
      .run(std::move(first));
}

bool AgentStage::admits_udp_data_channel(int port, const std::string& address_key,
                                         std::string_view tag) {
  return udp_ports_.udp_ticket(port, address_key, tag) != nullptr;
}

std::optional<UdpSendSettings> AgentStage::udp_send_settings(int port,
                                                             const std::string& address_key,
                                                             std::string_view tag) {
  auto ticket = udp_ports_.udp_ticket(port, address_key, tag);
  if (!ticket) return std::nullopt;
  return ticket->udp_send();
}

void AgentStage::run_udp_data_channel(PeerChannel& channel, int port,
                                      const std::string& address_key, const std::string& tag) {
  serve_udp_data_channel(channel, port, address_key, tag, udp_ports_, identity_, connect_timeout_,
                         idle_timeout_);
}

}  // namespace brevanto::server
