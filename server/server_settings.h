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

  enum class Command { serve, add_user, help };
  Command command = Command::serve;

  std::string listen_address = "127.0.0.1";
  uint16_t port = kDefaultPort;  // 0: any free port, reported when listening
  std::filesystem::path storage_root;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  bool generate_key = false;
  std::filesystem::path users_file;
  std::string server_name;  // lower case; "domain=" answer and generated certificate name
  std::vector<RelayTarget> relays;
  std::chrono::milliseconds logon_timeout{60000};
  std::chrono::milliseconds idle_timeout{600000};
  int max_connections = 100;
  std::string log_level = "info";

  std::string add_user_name;
  int iterations = 600000;
  std::string help_text;

  // Throws ConfigError with a message naming the setting.
  static ServerSettings from_command_line(int argc, const char* const argv[]);

  // The relay target for a connect line's server name, or null when this
  // server serves it itself.
  const RelayTarget* relay_for(std::string_view server) const;

  // 1 to 253 characters: letters, digits, ".", "-", "_" and ":" (IPv6).
  static bool is_valid_server_name(std::string_view name);
};

}  // namespace brevanto::server
