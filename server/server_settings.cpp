/*
 * Turns the command line and an optional configuration file into one ServerSettings, or throws
 * ConfigError at the first value that does not fit. Almost every option is declared as plain text,
 * so the range checks and the wording of their errors lie in the small parsers here.
 * from_command_line stores the two inputs in separate maps and reads them through Sources, which
 * decides which input counts and where a relative path starts. It hands each text to its parser,
 * and a setting given nowhere mostly keeps the value ServerSettings starts with. The order matters
 * in places: the server name must be settled before the probe name and the relays, and the
 * required files are checked last, because adding a user needs only one of them.
 */
#include "server/server_settings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

#include "engine/transport/udp_transport.h"
#include "engine/transport/udptrans.h"
#include "server/config_error.h"
#include "server/user_store.h"

namespace brevanto::server {
namespace po = boost::program_options;
namespace {

std::string lower(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char holding a byte above 127 may be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Takes the text only when all of it is one decimal number that fits a long. std::from_chars skips
// no blanks and takes no '+', and it stops at the first foreign character, so "12x" leaves `end`
// short of the text's end and yields nothing. A minus sign is read, so callers must check the
// lower bound themselves.
std::optional<long> parse_number(std::string_view text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both bounds are inclusive, and text that is no number gets the same message as one out of range.
// Callers narrow the result with a cast, so `high` must fit the type they cast to, as 65535 does
// for a port.
long number_in_range(const std::string& name, const std::string& text, long low, long high) {
  auto value = parse_number(text);
  if (!value || *value < low || *value > high) {
    throw ConfigError("setting '" + name + "' must be a number from " + std::to_string(low) +
                      " to " + std::to_string(high) + ", not '" + text + "'");
  }
  return *value;
}

// Fractions are allowed: "2.5" gives 2500 ms. Rounding up keeps a tiny positive value from
// becoming a timeout of zero: "0.0001" is 0.1 ms and gives 1 ms.
std::chrono::milliseconds seconds_setting(const std::string& name, const std::string& text) {
  double seconds = 0;
  std::istringstream in(text);
  in >> seconds;
  // eof() holds only when the number reached the end of the text, so "10s" and "10 " are refused.
  // The isfinite test is needed beside the bounds because a NaN compares false with both.
  if (!in || !in.eof() || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
    throw ConfigError("setting '" + name +
                      "' must be a number of seconds above 0 and up to 86400, not '" + text + "'");
  }
  return std::chrono::milliseconds(static_cast<long>(std::ceil(seconds * 1000)));
}

// "high", "high,none", "high none off": each mode at most once.
std::vector<EncryptionMode> parse_encryption_modes(const std::string& text) {
  // Keeps the order in which the modes are first named, which is also the order allowed_modes_text
  // shows.
  std::vector<EncryptionMode> modes;
  std::string word;
  std::istringstream words(text);
  // Splits at commas first and then at blanks within each piece. An empty piece yields no item, so
  // "high,,none" reads as high and none.
  while (std::getline(words, word, ',')) {
    std::istringstream blanks(word);
    for (std::string item; blanks >> item;) {
      auto mode = encryption_mode_from_word(item);
      if (!mode) {
        throw ConfigError("setting 'encryption-modes' takes high, none and off, not '" + item +
                          "'");
      }
      // A repeated mode is dropped without an error: "high,none high" gives high and none.
      if (std::find(modes.begin(), modes.end(), *mode) == modes.end()) modes.push_back(*mode);
    }
  }
  // Reached when the text holds nothing but blanks and commas.
  if (modes.empty()) throw ConfigError("setting 'encryption-modes' names no mode");
  return modes;
}

// "name=host[:port]", host possibly "[v6 address]".
RelayTarget parse_relay(const std::string& text) {
  // Builds the error but leaves the throw to the caller, so each exit is visible where it happens.
  auto fail = [&](const std::string& why) -> ConfigError {
    return ConfigError("setting 'relay' must read server=host[:port]: '" + text + "' " + why);
  };
  size_t equals = text.find('=');
  if (equals == std::string::npos) throw fail("has no '='");
  RelayTarget target;
  // Stored in lower case because relay_for and the check against this server's own name compare it
  // with lower-case names.
  target.server = lower(text.substr(0, equals));
  if (!ServerSettings::is_valid_server_name(target.server)) throw fail("names no valid server");
  std::string address = text.substr(equals + 1);
  std::string port_text;
  // Kept apart from port_text so that "host:" counts as a port that is empty, and is refused,
  // instead of falling back to the default port.
  bool has_port = false;
  // With "[::1]:5000" the ']' is at index 4, the ':' is expected at 5, the port text starts at 6
  // and the host is the 3 characters from index 1, "::1". "[]" leaves an empty host, which the
  // check after both branches refuses.
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) throw fail("has no ']'");
    if (close + 1 < address.size()) {
      if (address[close + 1] != ':') throw fail("has text after ']'");
      has_port = true;
      port_text = address.substr(close + 2);
    }
    target.host = address.substr(1, close - 1);
  } else {
    // Without a colon rfind gives npos, and substr(0, npos) is the whole address. With several
    // colons the split is at the last one, so the host still holds a colon and is refused: an IPv6
    // address without brackets cannot be told from a host with a port.
    size_t colon = address.rfind(':');
    target.host = address.substr(0, colon);
    if (target.host.find(':') != std::string::npos) throw fail("needs [ ] around an IPv6 address");
    if (colon != std::string::npos) {
      has_port = true;
      port_text = address.substr(colon + 1);
    }
  }
  // Checks both forms. The name check admits ':', so an IPv6 address taken out of its brackets
  // passes.
  if (target.host.empty() || !ServerSettings::is_valid_server_name(target.host)) {
    throw fail("names no valid host");
  }
  target.port = ServerSettings::kDefaultPort;
  if (has_port) {
    auto port = parse_number(port_text);
    if (!port || *port < 1 || *port > 65535) throw fail("has no port from 1 to 65535");
    // The cast loses nothing, since the range was checked just before.
    target.port = static_cast<uint16_t>(*port);
  }
  return target;
}

// "start:rate:full" (sshd's form), or one number: start and full alike.
void parse_startups(const std::string& text, ServerSettings& settings) {
  auto fail = [&] {
    return ConfigError(
        "setting 'max-startups' must read start:rate:full (start <= full, rate 0 to 100) or one "
        "number, not '" +
        text + "'");
  };
  // Collects however many numbers the text has; their count is judged after the loop.
  std::vector<long> parts;
  size_t at = 0;
  for (;;) {
    size_t colon = text.find(':', at);
    // At the last part `colon` is npos, and the huge length that results is cut by substr to the
    // rest of the text. A trailing ':' puts `at` at the very end, which substr still allows, and
    // the empty part is then refused.
    auto number = parse_number(std::string_view(text).substr(at, colon - at));
    if (!number || *number < 0 || *number > 10000) throw fail();
    parts.push_back(*number);
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  // A single "10" becomes 10:100:10, so the rate is 100 and start equals full.
  if (parts.size() == 1) parts = {parts[0], 100, parts[0]};
  // The count is tested first because the other tests index into the list. "10:30:100" passes;
  // "50:30:10" fails because start lies above full. As start is at least 1, full is too.
  if (parts.size() != 3 || parts[0] < 1 || parts[1] > 100 || parts[0] > parts[2]) throw fail();
  // Written only after every check, so a refused text leaves the settings as they were.
  settings.startups_start = static_cast<int>(parts[0]);
  settings.startups_rate = static_cast<int>(parts[1]);
  settings.startups_full = static_cast<int>(parts[2]);
}

// A rate bound in bytes per second: 0 (none, or no floor) or one the
// transport paces.
int64_t rate_bound(const std::string& name, const std::string& text) {
  auto value = parse_number(text);
  // A number other than 0 outside the limits is refused, not moved to the nearest limit.
  if (!value || (*value != 0 && (*value < UDPTRANS_RATE_LEAST || *value > UDPTRANS_RATE_MOST))) {
    throw ConfigError("setting '" + name + "' must be 0 or a number of bytes per second from " +
                      std::to_string(UDPTRANS_RATE_LEAST) + " to " +
                      std::to_string(UDPTRANS_RATE_MOST) + ", not '" + text + "'");
  }
  return *value;
}

std::string host_name() {
  // Zero-filled and passed as one byte shorter than it is, so the name ends in a NUL even when
  // gethostname cuts it without writing one.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string text = lower(name);
  // A host name with characters outside the allowed set also falls back to "localhost", so the
  // default server name passes the same check as a configured one.
  return ServerSettings::is_valid_server_name(text) ? text : "localhost";
}

// clang-format off
po::options_description file_options() {
  // Used for both the command line and the configuration file. The values are strings without a
  // boost default, so Sources can tell a setting that was given from one that was not. The
  // defaults named in the help texts are only words: changing one here changes no behaviour.
  po::options_description options("Settings (command line or configuration file)");
  options.add_options()
      ("listen", po::value<std::string>(), "address to listen on (default 127.0.0.1)")
      ("port", po::value<std::string>(), "port to listen on (default 49221; 0: any free port)")
      ("storage-root", po::value<std::string>(), "folder holding one folder per user")
      ("cert", po::value<std::string>(), "TLS certificate chain file (PEM)")
      ("key", po::value<std::string>(), "RSA private key file of the certificate (PEM, mode 0600)")
      ("generate-key", po::bool_switch(),
       "make the key and a self-signed certificate when neither exists")
      ("users", po::value<std::string>(), "users file")
      ("broker-commands", po::value<std::string>(),
       "file whose lines every agent sends as broker commands when it starts (for tests)")
      ("server-name", po::value<std::string>(), "this server's name (default: the host name)")
      ("probe-host-name", po::value<std::string>(),
       "host name a load-balancer probe is told (default: the server name)")
      ("probe-tls", po::bool_switch(), "the load-balancer probe's exchange runs over TLS")
      ("encryption-modes", po::value<std::string>(),
       "encryption modes peers may ask for: high, none, off (default high; none and off expose "
       "the password)")
      ("relay", po::value<std::vector<std::string>>()->composing(),
       "server=host[:port]: forward connections for that server (repeatable)")
      ("max-relay-depth", po::value<std::string>(),
       "relays a connection may have passed before this one passes it on (default 4)")
      ("connect-timeout", po::value<std::string>(),
       "seconds a new connection has to send its connect line (default 10)")
      ("logon-timeout", po::value<std::string>(), "seconds a peer has to log on (default 30)")
      ("idle-timeout", po::value<std::string>(),
       "seconds a quiet connection stays open (default 600)")
      ("max-connections", po::value<std::string>(), "connections served at once (default 100)")
      ("max-connections-per-address", po::value<std::string>(),
       "connections served at once for one address (default 20)")
      ("max-connections-per-user", po::value<std::string>(),
       "logged-on connections one user may hold at once (default 20)")
      ("max-startups", po::value<std::string>(),
       "start:rate:full: connections before their logon, server-wide; from start on silent "
       "ones give way and more are refused, at random and at last all (default 10:30:100)")
      ("max-password-checks", po::value<std::string>(),
       "password checks running at once (default: half the processors, at least 2)")
      ("max-failed-logons", po::value<std::string>(),
       "failed logons an address may have in a row before it must wait (default 10)")
      ("failed-logon-window", po::value<std::string>(),
       "seconds in which an address regains all its logon tries (default 600)")
      ("iterations", po::value<std::string>(),
       "PBKDF2 iterations of new passwords and of checking an unknown user (default 600000)")
      ("udp-max-ceiling", po::value<std::string>(),
       "bytes per second a UDP session of this server sends at most, whatever its client asks "
       "(default 0: as its client asks)")
      ("udp-max-floor", po::value<std::string>(),
       "the highest rate floor in bytes per second a client may ask of this server's UDP sending "
       "(default 0: none is taken)")
      ("udp-max-aggressiveness", po::value<std::string>(),
       "the most aggressive rate control a client may ask of this server's UDP sending: low, "
       "medium or high (default high)")
      ("udp-max-loss-tolerance", po::value<std::string>(),
       "the most loss in packets per 1000 a client may ask this server's UDP sending to take for "
       "no congestion, 1 to 500 (default 150)")
      ("log-level", po::value<std::string>(),
       "error, warning, info, debug or trace (default info)");
  return options;
}

po::options_description command_options() {
  // Kept apart from the settings because the configuration file is parsed with the settings alone:
  // a line such as "add-user = x" there is an unknown option and an error.
  po::options_description options("Commands");
  options.add_options()
      ("help,h", "show this help")
      ("version", "show the version")
      ("config", po::value<std::string>(), "configuration file of \"name = value\" lines")
      ("add-user", po::value<std::string>(),
       "add the user (or give it a new password) to the users file, reading the password from "
       "standard input, and exit");
  return options;
}
// clang-format on

// One setting's text, from the command line or else from the file, with
// relative paths from the file taken from the file's folder.
class Sources {
 public:
  // Keeps references to both maps, so they must outlive this object; only the folder is its own.
  Sources(const po::variables_map& command_line, const po::variables_map& file,
          std::filesystem::path file_folder)
      : command_line_(command_line), file_(file), file_folder_(std::move(file_folder)) {}

  std::optional<std::string> text(const std::string& name) const {
    // The command line comes first, so it overrides the file for settings with a single value.
    if (has(command_line_, name)) return command_line_[name].as<std::string>();
    if (has(file_, name)) return file_[name].as<std::string>();
    return std::nullopt;
  }

  std::filesystem::path path(const std::string& name) const {
    // A relative path from the command line is left alone and so counts from the working directory
    // of the process.
    if (has(command_line_, name)) return command_line_[name].as<std::string>();
    // An empty path stands for a setting not given; `require` later refuses it where the setting
    // is needed.
    if (!has(file_, name)) return {};
    std::filesystem::path value = file_[name].as<std::string>();
    // With the file in folder "conf", "users.txt" becomes "conf/users.txt". When the file itself
    // was named without a folder, file_folder_ is empty and the value stays as it is.
    return value.is_relative() ? file_folder_ / value : value;
  }

  // True when either input turns the switch on, so the command line cannot take back a true from
  // the file. The count tests are needed because the file's map stays empty when no configuration
  // file is named.
  bool flag(const std::string& name) const {
    return (command_line_.count(name) != 0 && command_line_[name].as<bool>()) ||
           (file_.count(name) != 0 && file_[name].as<bool>());
  }

  // Joins both inputs instead of letting one override the other. The file's values come first, and
  // relay_for takes the first match, so for the same server the file's relay is the one used.
  std::vector<std::string> list(const std::string& name) const {
    std::vector<std::string> all;
    for (const auto* map : {&file_, &command_line_}) {
      if (!has(*map, name)) continue;
      const auto& values = (*map)[name].as<std::vector<std::string>>();
      all.insert(all.end(), values.begin(), values.end());
    }
    return all;
  }

 private:
  // An entry that boost filled in from an option's default does not count as given.
  static bool has(const po::variables_map& map, const std::string& name) {
    return map.count(name) != 0 && !map[name].defaulted();
  }
  const po::variables_map& command_line_;
  const po::variables_map& file_;
  std::filesystem::path file_folder_;
};

void parse_udp_send_bounds(const Sources& sources, UdpSendBounds& bounds) {
  if (auto text = sources.text("udp-max-ceiling"))
    bounds.max_ceiling = rate_bound("udp-max-ceiling", *text);
  if (auto text = sources.text("udp-max-floor"))
    bounds.max_floor = rate_bound("udp-max-floor", *text);
  // Compared only once both values are settled, whichever input each came from. A ceiling of 0
  // means no ceiling, so it does not limit the floor.
  if (bounds.max_ceiling > 0 && bounds.max_floor > bounds.max_ceiling) {
    throw ConfigError("setting 'udp-max-floor' (" + std::to_string(bounds.max_floor) +
                      ") lies above 'udp-max-ceiling' (" + std::to_string(bounds.max_ceiling) +
                      ")");
  }
  if (auto text = sources.text("udp-max-aggressiveness")) {
    // A negative result means that the text names no level.
    bounds.max_aggressiveness = udp_aggressiveness_from_text(text->c_str());
    if (bounds.max_aggressiveness < 0) {
      throw ConfigError(
          "setting 'udp-max-aggressiveness' must be low, medium or high (0, 1 or 2), not '" +
          *text + "'");
    }
  }
  if (auto text = sources.text("udp-max-loss-tolerance")) {
    bounds.max_loss_tolerance = static_cast<int>(
        number_in_range("udp-max-loss-tolerance", *text, 1, UDPTRANS_LOSS_TOLERANCE_MOST));
  }
}

// Checks only that a path was given, not that the file or folder exists.
void require(const std::filesystem::path& value, const std::string& name, const char* what) {
  if (value.empty()) throw ConfigError("missing setting '" + name + "' (" + what + ")");
}

// boost makes an option error's message by replacing each %name% until none is
// left, so a line, name or value from the input holding its own placeholder never
// ends; a '%' in them is shown as "%25" instead.
struct ErrorParts : po::error_with_option_name {
  using po::error_with_option_name::m_substitutions;
};

// Takes the error by non-const reference because it edits the stored parts in place; this must
// happen before what(), which puts them into the message.
std::string error_text(po::error& e) {
  if (auto* named = dynamic_cast<po::error_with_option_name*>(&e)) {
    // m_substitutions is protected in boost's class. ErrorParts makes the name public, and the
    // pointer to member formed through it works on the base object without a cast to ErrorParts.
    for (auto& [name, value] : named->*(&ErrorParts::m_substitutions)) {
      // The search resumes 3 characters on, past the "%25" just written, or it would find that
      // same '%' forever. "a%b%" becomes "a%25b%" and then "a%25b%25".
      for (auto at = value.find('%'); at != std::string::npos; at = value.find('%', at + 3)) {
        value.replace(at, 1, "%25");
      }
    }
  }
  return e.what();
}

}  // namespace

// Judges only length and characters, not whether the name resolves. The letter ranges are spelled
// out so that the locale has no say.
bool ServerSettings::is_valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
  });
}

bool ServerSettings::allows(EncryptionMode mode) const {
  return std::find(encryption_modes.begin(), encryption_modes.end(), mode) !=
         encryption_modes.end();
}

std::string ServerSettings::allowed_modes_text() const {
  std::string text;
  for (EncryptionMode mode : encryption_modes) {
    text += (text.empty() ? "" : ", ") + std::string(encryption_mode_word(mode));
  }
  return text;
}

// Ignores case by lowering the argument, as the stored names are lowered already. The pointer
// refers into `relays`, so it holds only while that list is unchanged; null means no relay serves
// the name.
const RelayTarget* ServerSettings::relay_for(std::string_view server) const {
  std::string name = lower(std::string(server));
  for (const auto& relay : relays) {
    if (relay.server == name) return &relay;
  }
  return nullptr;
}

ServerSettings ServerSettings::from_command_line(int argc, const char* const argv[]) {
  // Held in its own variable because it is needed twice: as part of `all` for the command line,
  // and alone for the configuration file.
  po::options_description settings_options = file_options();
  po::options_description all("Usage: brevanto-transfer-server [options]");
  all.add(command_options()).add(settings_options);

  po::variables_map command_line;
  try {
    po::store(po::command_line_parser(argc, argv).options(all).run(), command_line);
  } catch (po::error& e) {
    throw ConfigError(error_text(e) + " (see --help)");
  }

  ServerSettings settings;
  // Help and version return before the configuration file is opened, so they work even when that
  // file is broken. Help wins when both are given.
  if (command_line.count("help") != 0) {
    std::ostringstream help;
    help << all;
    settings.command = Command::help;
    settings.help_text = help.str();
    return settings;
  }
  if (command_line.count("version") != 0) {
    settings.command = Command::version;
    return settings;
  }

  po::variables_map file;
  std::filesystem::path file_folder;
  if (command_line.count("config") != 0) {
    std::filesystem::path config = command_line["config"].as<std::string>();
    std::error_code ec;
    // Tested apart because opening a folder for reading can succeed on Linux and fail only at the
    // first read. With the error_code form a path that cannot be examined throws nothing here and
    // is reported by the open below.
    if (std::filesystem::is_directory(config, ec)) {
      throw ConfigError("configuration file " + config.string() + " is a folder, not a file");
    }
    std::ifstream in(config);
    if (!in) {
      throw ConfigError("cannot read configuration file " + config.string() + ": " +
                        std::strerror(errno));
    }
    try {
      // The `false` makes a name that is not a known setting an error instead of being skipped.
      po::store(po::parse_config_file(in, settings_options, false), file);
    } catch (po::error& e) {
      throw ConfigError("configuration file " + config.string() + ": " + error_text(e));
    }
    file_folder = config.parent_path();
  }
  Sources sources(command_line, file, file_folder);

  if (auto text = sources.text("listen")) {
    // Sized for IPv6, the larger of the two forms. The bytes are only a test of the text, which is
    // what gets stored.
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text->c_str(), address) != 1 &&
        inet_pton(AF_INET6, text->c_str(), address) != 1) {
      throw ConfigError("setting 'listen' must be a numeric IPv4 or IPv6 address, not '" + *text +
                        "'");
    }
    settings.listen_address = *text;
  }
  if (auto text = sources.text("port")) {
    settings.port = static_cast<uint16_t>(number_in_range("port", *text, 0, 65535));
  }
  settings.storage_root = sources.path("storage-root");
  settings.cert_file = sources.path("cert");
  settings.key_file = sources.path("key");
  settings.generate_key = sources.flag("generate-key");
  settings.users_file = sources.path("users");
  settings.broker_commands_file = sources.path("broker-commands");
  // Set first as the default, then replaced if the setting is given.
  settings.server_name = host_name();
  if (auto text = sources.text("server-name")) {
    if (!is_valid_server_name(*text)) {
      throw ConfigError("setting 'server-name' is not a valid host name: '" + *text + "'");
    }
    settings.server_name = lower(*text);
  }
  // Must follow the server name's final value, or the probe would be told the host name although
  // another name is configured.
  settings.probe_host_name = settings.server_name;
  if (auto text = sources.text("probe-host-name")) {
    if (!is_valid_server_name(*text)) {
      throw ConfigError("setting 'probe-host-name' is not a valid host name: '" + *text + "'");
    }
    // Keeps its letter case, unlike the server name.
    settings.probe_host_name = *text;
  }
  settings.probe_tls = sources.flag("probe-tls");
  for (const auto& text : sources.list("relay")) {
    RelayTarget target = parse_relay(text);
    // Both sides are in lower case by now: with server name "Alpha", the relay "ALPHA=beta" is
    // refused.
    if (target.server == settings.server_name) {
      throw ConfigError("setting 'relay' names this server itself: '" + text + "'");
    }
    settings.relays.push_back(target);
  }
  if (auto text = sources.text("max-relay-depth")) {
    settings.max_relay_depth = static_cast<int>(number_in_range("max-relay-depth", *text, 1, 16));
  }
  if (auto text = sources.text("encryption-modes")) {
    // Replaces the default list as a whole, so "none" alone no longer allows high.
    settings.encryption_modes = parse_encryption_modes(*text);
  }
  if (auto text = sources.text("connect-timeout")) {
    settings.connect_timeout = seconds_setting("connect-timeout", *text);
  }
  if (auto text = sources.text("logon-timeout")) {
    settings.logon_timeout = seconds_setting("logon-timeout", *text);
  }
  if (auto text = sources.text("idle-timeout")) {
    settings.idle_timeout = seconds_setting("idle-timeout", *text);
  }
  if (auto text = sources.text("max-connections")) {
    settings.max_connections =
        static_cast<int>(number_in_range("max-connections", *text, 1, 10000));
  }
  if (auto text = sources.text("max-connections-per-address")) {
    settings.max_connections_per_address =
        static_cast<int>(number_in_range("max-connections-per-address", *text, 1, 10000));
  }
  if (auto text = sources.text("max-connections-per-user")) {
    settings.max_connections_per_user =
        static_cast<int>(number_in_range("max-connections-per-user", *text, 1, 10000));
  }
  if (auto text = sources.text("max-startups")) parse_startups(*text, settings);
  if (auto text = sources.text("max-password-checks")) {
    settings.max_password_checks =
        static_cast<int>(number_in_range("max-password-checks", *text, 1, 1024));
  }
  if (auto text = sources.text("max-failed-logons")) {
    settings.max_failed_logons =
        static_cast<int>(number_in_range("max-failed-logons", *text, 1, 1000000));
  }
  if (auto text = sources.text("failed-logon-window")) {
    settings.failed_logon_window = seconds_setting("failed-logon-window", *text);
  }
  if (auto text = sources.text("iterations")) {
    settings.iterations = static_cast<int>(number_in_range(
        "iterations", *text, UserStore::kMinIterations, UserStore::kMaxIterations));
  }
  parse_udp_send_bounds(sources, settings.udp_send_bounds);
  if (auto text = sources.text("log-level")) {
    static const char* const kLevels[] = {"error", "warning", "info", "debug", "trace"};
    // Compares the characters, not the pointers, because one side is a std::string. Case counts:
    // "Info" is refused.
    if (std::find(std::begin(kLevels), std::end(kLevels), *text) == std::end(kLevels)) {
      throw ConfigError("setting 'log-level' must be error, warning, info, debug or trace, not '" +
                        *text + "'");
    }
    settings.log_level = *text;
  }

  // Comes after all the values are parsed, so a bad setting stops this command too, but before the
  // checks for the files that only a running server needs.
  if (command_line.count("add-user") != 0) {
    settings.command = Command::add_user;
    settings.add_user_name = command_line["add-user"].as<std::string>();
    require(settings.users_file, "users", "the users file");
    return settings;
  }
  // The first one missing is the one reported. The certificate and key paths are needed with
  // generate-key as well.
  require(settings.storage_root, "storage-root", "the folder of the users' folders");
  require(settings.cert_file, "cert", "the TLS certificate file");
  require(settings.key_file, "key", "the RSA key file");
  require(settings.users_file, "users", "the users file");
  return settings;
}

}  // namespace brevanto::server
