#include "server/logon_lines.h"

#include <charconv>

#include "server/server_settings.h"

namespace brevanto::server {
namespace {

// Decimal digits only, the whole text.
std::optional<int> whole_number(std::string_view digits) {
  int value = 0;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || last != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ConnectRequest> parse_connect_line(std::string_view line) {
  constexpr std::string_view kConnect = "connect ";
  constexpr std::string_view kPqz = " pqz ";
  if (line.substr(0, kConnect.size()) != kConnect) return std::nullopt;
  line.remove_prefix(kConnect.size());
  size_t pqz = line.find(kPqz);
  if (pqz == std::string_view::npos) return std::nullopt;
  std::string_view server = line.substr(0, pqz);
  auto mode = encryption_mode_from_word(line.substr(pqz + kPqz.size()));
  if (!mode || !ServerSettings::is_valid_server_name(server)) return std::nullopt;
  return ConnectRequest{std::string(server), *mode};
}

std::optional<UserRequest> parse_user_line(std::string_view line) {
  constexpr std::string_view kUser = "user \"";
  constexpr std::string_view kVersion = "\" version=";
  if (line.substr(0, kUser.size()) != kUser) return std::nullopt;
  size_t end = line.rfind(kVersion);
  if (end == std::string_view::npos || end < kUser.size()) return std::nullopt;
  auto version = whole_number(line.substr(end + kVersion.size()));
  if (!version) return std::nullopt;
  return UserRequest{std::string(line.substr(kUser.size(), end - kUser.size())), *version};
}

std::optional<int> parse_relay_depth_line(std::string_view line) {
  if (line.substr(0, kRelayDepthWord.size()) != kRelayDepthWord) return std::nullopt;
  auto depth = whole_number(line.substr(kRelayDepthWord.size()));
  if (!depth || *depth < 1 || *depth > kMaxRelayDepthOnTheWire) return std::nullopt;
  return depth;
}

}  // namespace brevanto::server
