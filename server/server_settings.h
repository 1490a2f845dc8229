#pragma once
// The transfer server's settings. They come from the command line and from an
// optional configuration file that takes the same names as "name = value"
// lines; the command line wins, and relative paths in the file are taken from
// the file's folder. Values are checked here; the files they name are checked
// by the classes that load them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/encryption_mode.h"
#include "server/udp_send_settings.h"

namespace brevanto::server {

// A server reached through this one: a connect line naming `server` is
// forwarded to the process controller at host and port.
struct RelayTarget {
  std::string server;  // lower case
  std::string host;
  uint16_t port = 0;
};

struct ServerSettings {
  static constexpr uint16_t kDefaultPort = 49221;

  enum class Command { serve, add_user, help, version };
  Command command = Command::serve;

  std::string listen_address = "127.0.0.1";
  uint16_t port = kDefaultPort;  // 0: any free port, reported when listening
  std::filesystem::path storage_root;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  bool generate_key = false;
  std::filesystem::path users_file;
  // Lines every agent sends as "command: BROKERCMD <line>" after it starts; empty: none.
  std::filesystem::path broker_commands_file;
  std::string server_name;  // lower case; "domain=" answer and generated certificate name
  // What the server command exchange (a load-balancer probe) is told, and
  // whether it asks for TLS first.
  std::string probe_host_name;
  bool probe_tls = false;
  std::vector<RelayTarget> relays;
  // Relays a connection may already have passed before this one passes it on.
  int max_relay_depth = 4;
  // Modes a peer may ask for; "none" and "off" expose the password.
  std::vector<EncryptionMode> encryption_modes = {EncryptionMode::high};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds logon_timeout{30000};
  std::chrono::milliseconds idle_timeout{600000};
  int max_connections = 100;
  int max_connections_per_address = 20;
  // Logged-on connections of one user at once: an engine holds two per
  // transfer (control and data channel).
  int max_connections_per_user = 20;
  // Connections before their logon, server-wide ("start:rate:full", as
  // sshd's MaxStartups): from `start` on, silent ones give their place to
  // newcomers and newcomers from addresses holding places are refused with a
  // chance rising from `rate` percent to 100 at `full` (server/startups.h).
  int startups_start = 10;
  int startups_rate = 30;
  int startups_full = 100;
  // Password checks running at once; 0: half the processors, at least 2.
  int max_password_checks = 0;
  // An address may fail this many logons in a row; it regains one try every
  // failed_logon_window / max_failed_logons.
  int max_failed_logons = 10;
  std::chrono::milliseconds failed_logon_window{600000};
  std::string log_level = "info";
  // PBKDF2 iterations of new passwords, and what checking an unknown user costs.
  int iterations = 600000;
  // What a client may ask of the server's sending over UDP (udp-max-*).
  UdpSendBounds udp_send_bounds;

  std::string add_user_name;
  std::string help_text;

  // Throws ConfigError with a message naming the setting.
  static ServerSettings from_command_line(int argc, const char* const argv[]);

  // The relay target for a connect line's server name, or null when this
  // server serves it itself.
  const RelayTarget* relay_for(std::string_view server) const;

  bool allows(EncryptionMode mode) const;
  // "high", "high, none", ...: the allowed modes for messages.
  std::string allowed_modes_text() const;

  // 1 to 253 characters: letters, digits, ".", "-", "_" and ":" (IPv6).
  static bool is_valid_server_name(std::string_view name);
};

}  // namespace brevanto::server
