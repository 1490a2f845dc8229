#include "server/process_controller.h"

// The logon exchange, as this server speaks it. Every line ends with a line
// feed and is at most PeerChannel::kMaxLineLength bytes long.
//
// clang-format off
// | step | from   | line                                                | carried          |
// |------|--------|-----------------------------------------------------|------------------|
// | 0    | relay  | "relay_depth <n>", only from a relay of ours        | clear            |
// | 1    | peer   | "connect <server> pqz <high|none|off>"              | clear            |
// | 2    | server | "initiateSSLhandshake"                              | clear            |
// | 3    | both   | TLS handshake of the mode                           | -                |
// | 4    | peer   | "user \"<name>\" version=<decimal>"                 | TLS; clear (off) |
// | 5    | server | "user=<name>", "version=24", "domain=<server name>" | as step 4        |
// | 6    | peer   | "pqz_param <chunk>" zero or more times, then        | as step 4        |
// |      |        | "userdata <base64 of the RSA-encrypted password>"   |                  |
// | 7    | server | "userdata-ok", "pqz_param FAULT <reason>" or        | as step 4        |
// |      |        | "login rejected"                                    |                  |
// clang-format on
//
// When <server> in step 1 is reached through a relay (a "relay" setting), the
// connection goes to the Relay after step 1 instead. A fault at any step is
// answered with "xvq_pc: <reason>" and the connection is closed; so are a
// refused login (after "login rejected") and a faulty parameter block (after
// "pqz_param FAULT"). Steps 0 and 1 must end within the connect time-out,
// and so must the TLS handshake of step 3; steps 0 to 7 within the logon
// time-out. Refusals of peers that have not logged on go to the refusal log,
// which bounds them.

#include <openssl/rand.h>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "foundation/logging/logger.h"
#include "server/address_limits.h"
#include "server/logon_lines.h"
#include "server/password_checks.h"
#include "server/peer_channel.h"
#include "server/pqz_block.h"
#include "server/refusal_log.h"
#include "server/relay.h"
#include "server/server_identity.h"
#include "server/tunnel_endpoint.h"
#include "server/user_folders.h"
#include "server/user_store.h"

namespace brevanto::server {
namespace {

using Clock = PeerChannel::Clock;
using Status = PeerChannel::Status;

constexpr std::string_view kPqzParam = "pqz_param ";
constexpr std::string_view kUserdata = "userdata ";
// Time given to a last error line when the logon time is already used up.
constexpr std::chrono::seconds kFarewellTime{5};
constexpr char kLoggerName[] = "ProcessController";
constexpr char kBusy[] = "the server is busy; try again later";
constexpr char kUserBusy[] = "too many connections of your user; try again later";

// One connection's exchange: its channel, deadline and log.
class Exchange {
 public:
  Exchange(PeerChannel& peer, Clock::time_point deadline, RefusalLog& refusals,
           const std::string& address_key)
      : peer_(peer),
        deadline_(deadline),
        refusals_(refusals),
        address_key_(address_key),
        log_(logger::getLogger(kLoggerName)) {}

  PeerChannel& peer() { return peer_; }
  Clock::time_point deadline() const { return deadline_; }
  logger::logger& log() { return *log_; }

  // The next line, before `deadline` when given (never after the exchange's
  // own); on any failure the peer has been told (when it can still hear) and
  // the result is false.
  bool read(std::string& line, const char* expected,
            std::optional<Clock::time_point> deadline = std::nullopt) {
    Status status = peer_.read_line(line, deadline ? std::min(*deadline, deadline_) : deadline_);
    switch (status) {
      case Status::ok:
        return true;
      case Status::too_long:
        refuse("line longer than " + std::to_string(PeerChannel::kMaxLineLength) + " bytes");
        return false;
      case Status::timed_out:
        refuse(std::string("timed out waiting for ") + expected);
        return false;
      case Status::end_of_file:
        noted(std::string(": closed while waiting for ") + expected);
        return false;
      case Status::stopped:
        return false;
      case Status::failed:
        refused("reading failed",
                std::string(": reading ") + expected + " failed: " + peer_.last_error());
        return false;
    }
    return false;
  }

  bool send(std::string_view text) {
    if (peer_.send(text, std::max(deadline_, Clock::now() + kFarewellTime))) return true;
    noted(": cannot send: " + peer_.last_error());
    return false;
  }

  // An info line "<peer><text>" about the peer before its logon, bounded by the refusal log.
  void noted(const std::string& text) {
    refusals_.noted(kLoggerName, address_key_, peer_.peer_name() + text);
  }

  // The process controller's error line; the connection ends after it.
  // `reason` is one of this file's fixed texts.
  void refuse(const std::string& reason) {
    refused(reason, ": " + reason);
    send("xvq_pc: " + reason + "\n");
  }

  // A warning about the peer, "<peer><text>", through the refusal log.
  void refused(std::string_view reason, const std::string& text) {
    refusals_.refused(kLoggerName, address_key_, reason, peer_.peer_name() + text);
  }

 private:
  PeerChannel& peer_;
  Clock::time_point deadline_;
  RefusalLog& refusals_;
  const std::string& address_key_;
  std::shared_ptr<logger::logger> log_;
};

// Stands in for a password that could not be decrypted, so that the refusal
// takes as long as for a wrong one and tells nothing about the ciphertext.
std::string random_password() {
  std::string bytes(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return bytes;
}

constexpr std::string_view kHostinfoRequest = "{ \"command\" : \"hostinfo\" }";

bool is_hostinfo_request(std::string_view line) { return line == kHostinfoRequest; }

}  // namespace

// The host name comes from the settings, which allow only name characters:
// nothing in it needs escaping in JSON.
std::string ProcessController::hostinfo_reply() const {
  return "{\"hostinfo\":{\"hostname\":\"" + settings_.probe_host_name + "\"}}\n";
}

// "serverconnect": the hostinfo reply at once, or after a TLS handshake and
// the hostinfo request when the settings ask for TLS.
void ProcessController::answer_probe(PeerChannel& peer, const std::string& address_key,
                                     Clock::time_point deadline) {
  Exchange exchange(peer, deadline, refusals_, address_key);
  exchange.noted(": server command exchange");
  if (!settings_.probe_tls) {
    exchange.send(hostinfo_reply());
    return;
  }
  if (peer.has_buffered()) {
    exchange.refuse("data sent before the TLS handshake");
    return;
  }
  if (!exchange.send("initiateSSLhandshake\n")) return;
  if (!peer.start_tls(identity_.context(EncryptionMode::high),
                      std::min(deadline, Clock::now() + settings_.connect_timeout))) {
    exchange.refused("TLS handshake failed", ": " + peer.last_error());
    return;
  }
  std::string line;
  if (!exchange.read(line, "the hostinfo request")) return;
  if (!is_hostinfo_request(line)) {
    exchange.refuse("expected the hostinfo request");
    return;
  }
  exchange.send(hostinfo_reply());
}

ProcessController::ProcessController(const ServerSettings& settings, const ServerIdentity& identity,
                                     const UserStore& users, const UserFolders& folders,
                                     NextStage& next_stage, AddressLimits& limits,
                                     const ListenAddress& self, PasswordChecks& checks,
                                     RefusalLog& refusals)
    : settings_(settings),
      identity_(identity),
      users_(users),
      folders_(folders),
      next_stage_(next_stage),
      limits_(limits),
      self_(self),
      checks_(checks),
      refusals_(refusals) {}

Startups::Newcomer ProcessController::newcomer(const std::string& address_key) {
  Startups::Newcomer newcomer{};
  // Being known counts by the account that earned it, not by address.
  newcomer.account = checks_.account_of(address_key);
  newcomer.known = !newcomer.account.empty() || limits_.holds_session(address_key);
  return newcomer;
}

bool ProcessController::serve(PeerChannel& peer, const std::string& address_key,
                              std::shared_ptr<Startups::Place> place) {
  // The place is given back on every way out, before the caller closes the socket.
  struct Leave {
    Startups::Place* place;
    ~Leave() {
      if (place) place->leave();
    }
  } leave{place.get()};
  if (place) {
    peer.set_on_received([place] { place->heard(); });
    // The server answers only a completed step of the peer's.
    peer.set_on_sent([place] { place->answered(); });
    peer.set_on_waiting([place](bool waiting) { place->set_awaiting(waiting); });
  }
  try {
    Exchange exchange(peer, Clock::now() + settings_.logon_timeout, refusals_, address_key);
    // A connection that says nothing gives its place up soon.
    auto connect_deadline = Clock::now() + settings_.connect_timeout;
    std::string line;
    if (!exchange.read(line, "the connect line", connect_deadline)) return false;
    if (tunnels_ != nullptr && TunnelEndpoint::is_request_line(line)) {
      tunnels_->serve(peer, line, address_key, place.get());
      // Its place was given back when its tunnel logged on.
      return place && place->left();
    }
    if (line == "serverconnect") {
      answer_probe(peer, address_key, exchange.deadline());
      return false;
    }
    int depth = 0;  // relays the connection has passed
    if (auto relayed = parse_relay_depth_line(line)) {
      depth = *relayed;
      if (!exchange.read(line, "the connect line", connect_deadline)) return false;
    }
    auto request = parse_connect_line(line);
    if (!request) {
      exchange.refuse("expected \"connect <server> pqz <high|none|off>\"");
      return false;
    }
    exchange.noted(": connect " + request->server + " pqz " + encryption_mode_word(request->mode) +
                   (depth > 0 ? " through " + std::to_string(depth) + " relays" : std::string()));

    if (const RelayTarget* target = settings_.relay_for(request->server)) {
      if (depth >= settings_.max_relay_depth) {
        exchange.refuse("too many relays on the way to server '" + request->server + "'");
        return false;
      }
      // The logon is for the server behind to take.
      if (place) place->leave();
      Relay(*target, self_, settings_.logon_timeout, settings_.idle_timeout)
          .run(peer, depth + 1, line + "\n");
      return true;
    }
    // The server behind a relay decides on the mode; here it is this one.
    if (!settings_.allows(request->mode)) {
      exchange.refuse(std::string("encryption mode '") + encryption_mode_word(request->mode) +
                      "' is not allowed on this server; allowed: " +
                      settings_.allowed_modes_text());
      return false;
    }
    if (!limits_.may_log_on(address_key)) {
      exchange.refuse("too many failed logons from your address; try again later");
      return false;
    }
    // TLS starts on the bytes after our answer; anything sent before it is a fault.
    if (peer.has_buffered()) {
      exchange.refuse("data sent before the TLS handshake");
      return false;
    }
    if (!exchange.send("initiateSSLhandshake\n")) return false;
    // A handshake that stalls gives its place up as soon as a connect line would.
    if (!peer.start_tls(identity_.context(request->mode),
                        std::min(exchange.deadline(), Clock::now() + settings_.connect_timeout))) {
      exchange.refused("TLS handshake failed", ": " + peer.last_error());
      return false;
    }
    exchange.noted(": " + peer.tls_description());
    if (request->mode == EncryptionMode::off) peer.drop_tls();

    LogonResult logon;
    logon.server_name = request->server;
    logon.mode = request->mode;
    logon.address_key = address_key;
    auto result = log_on(peer, address_key, std::move(logon), exchange.deadline(), place.get());
    if (!result) return false;
    // Counted among its user's connections from its logon until it ends.
    struct Session {
      AddressLimits& limits;
      const LogonResult& logon;
      ~Session() { limits.close_session(logon.user, logon.address_key); }
    } session{limits_, *result};
    if (place) place->leave();
    peer.set_on_received(nullptr);
    peer.set_on_sent(nullptr);
    peer.set_on_waiting(nullptr);
    next_stage_.run(peer, *result);
    return true;
  } catch (const std::exception& e) {
    logger::getLogger("ProcessController")->error(peer.peer_name(), ": ", e.what());
  }
  return false;
}

std::optional<LogonResult> ProcessController::log_on(PeerChannel& peer,
                                                     const std::string& address_key,
                                                     LogonResult logon, Clock::time_point deadline,
                                                     Startups::Place* place) {
  Exchange exchange(peer, deadline, refusals_, address_key);
  auto& log = exchange.log();
  std::string line;
  if (!exchange.read(line, "the user line")) return std::nullopt;
  if (is_hostinfo_request(line)) {
    // A probe that reached this server through a relay.
    exchange.send(hostinfo_reply());
    return std::nullopt;
  }
  auto user = parse_user_line(line);
  if (!user) {
    exchange.refuse("expected \"user \\\"<name>\\\" version=<number>\"");
    return std::nullopt;
  }
  logon.user = user->name;
  logon.peer_version = user->version;
  if (!UserStore::is_valid_name(logon.user)) {
    exchange.refuse("invalid user name");
    return std::nullopt;
  }
  exchange.noted(": user " + logon.user + " version=" + std::to_string(logon.peer_version));
  if (!exchange.send("user=" + logon.user + "\nversion=" + std::to_string(kProtocolVersion) +
                     "\ndomain=" + settings_.server_name + "\n")) {
    return std::nullopt;
  }

  PqzBlock block;
  for (;;) {
    if (!exchange.read(line, "the parameter block or the password")) return std::nullopt;
    if (line.compare(0, kUserdata.size(), kUserdata) == 0) break;
    if (line.compare(0, kPqzParam.size(), kPqzParam) != 0) {
      exchange.refuse("expected \"pqz_param\" or \"userdata\" during the logon");
      return std::nullopt;
    }
    if (!block.add_chunk(std::string_view(line).substr(kPqzParam.size()))) {
      exchange.refused("parameter block fault", ": parameter block too large");
      exchange.send("pqz_param FAULT the parameter block is larger than " +
                    std::to_string(PqzBlock::kMaxSize) + " bytes\n");
      return std::nullopt;
    }
  }
  // The parameters may hold tokens: only their size reaches the log.
  exchange.noted(": parameter block of " + std::to_string(block.size()) +
                 " bytes; userdata ******");
  if (auto fault = block.parse(logon.parameters)) {
    exchange.refused("parameter block fault", ": parameter block fault: " + *fault);
    exchange.send("pqz_param FAULT " + *fault + "\n");
    return std::nullopt;
  }

  // Every check costs a full key derivation: an address without tries left
  // gets none.
  if (!limits_.take_logon_try(address_key)) {
    exchange.refused("refused without a check: out of logon tries",
                     ": login of " + logon.user +
                         " refused without a check: too many failed logons from " + address_key);
    exchange.send("xvq_pc: too many failed logons from your address; try again later\n");
    return std::nullopt;
  }
  // The server works for the peer from here on: it is not silent meanwhile.
  if (place) place->set_busy(true);
  struct Idle {
    Startups::Place* place;
    ~Idle() {
      if (!place) return;
      // Silence counts again from the end of our work.
      place->set_busy(false);
    }
  } idle{place};
  // Waiting for a turn is bounded like any step before the logon; a full
  // line is refused before any work is done for the peer.
  std::optional<std::string> password;
  std::string problem;
  UserStore::Verdict verdict = UserStore::Verdict::unknown_user;
  const std::string_view encrypted = std::string_view(line).substr(kUserdata.size());
  // A password accepted lately costs no derivation: it does not wait in line
  // behind the guesses (an engine's data channel logs on right after its
  // control channel).
  bool checked = false;
  if (users_.remembers(logon.user)) {
    password = identity_.decrypt_password(encrypted);
    if (password) {
      if (auto remembered = users_.verify_remembered(logon.user, *password, &problem)) {
        verdict = *remembered;
        checked = true;
      }
    }
  }
  if (!checked) {
    auto turn = checks_.take(std::min(deadline, Clock::now() + settings_.connect_timeout),
                             address_key, logon.user);
    if (!turn) {
      limits_.return_logon_try(address_key);
      exchange.refuse(kBusy);
      return std::nullopt;
    }
    if (!password) password = identity_.decrypt_password(encrypted);
    verdict = users_.verify(logon.user, password ? *password : random_password(), &problem);
  }
  if (verdict == UserStore::Verdict::unavailable) {
    limits_.return_logon_try(address_key);
    log.error(peer.peer_name(), ": cannot check passwords: ", problem);
    exchange.refuse("the server cannot check passwords now");
    return std::nullopt;
  }
  if (verdict != UserStore::Verdict::accepted) {
    const char* why = !password                                       ? "undecipherable password"
                      : verdict == UserStore::Verdict::wrong_password ? "wrong password"
                                                                      : "unknown user";
    checks_.failed(address_key, logon.user, password.has_value());
    exchange.refused("login rejected",
                     std::string(": login rejected for ") + logon.user + ": " + why);
    exchange.send("login rejected\n");
    return std::nullopt;
  }
  limits_.return_logon_try(address_key);
  checks_.logged_on(address_key, logon.user);
  // One account cannot hold every connection of the server.
  if (!limits_.open_session(logon.user, address_key)) {
    exchange.refused("too many connections of its user",
                     ": login of " + logon.user + " refused: the user holds " +
                         std::to_string(settings_.max_connections_per_user) + " connections");
    exchange.send(std::string("xvq_pc: ") + kUserBusy + "\n");
    return std::nullopt;
  }
  struct Undo {
    AddressLimits& limits;
    const LogonResult& logon;
    bool kept = false;
    ~Undo() {
      if (!kept) limits.close_session(logon.user, logon.address_key);
    }
  } session{limits_, logon};
  try {
    logon.user_folder = folders_.prepare(logon.user);
  } catch (const std::exception& e) {
    log.error(peer.peer_name(), ": ", e.what());
    exchange.refuse("the user's folder is not available");
    return std::nullopt;
  }
  if (!exchange.send("userdata-ok\n")) return std::nullopt;
  session.kept = true;
  log.info(peer.peer_name(), ": ", logon.user, " logged on");
  return logon;
}

}  // namespace brevanto::server
