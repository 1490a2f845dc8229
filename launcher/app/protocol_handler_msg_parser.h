#pragma once
// The browser's "brvclient" links: what the launcher accepts and the request
// text it forwards. The text after "brvclient://msg=" goes on exactly as
// received (never decoded here: BrevantoUser reads it). A link is refused
// before anything else when it is too long or holds a NUL or another control
// character, so nothing such reaches a log or the link.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace launcher_utils {

inline constexpr char kScheme[] = "brvclient";
inline constexpr char kLaunchProtocolUrl[] = "brvclient://";
inline constexpr char kMsgParameter[] = "msg=";
// Browsers cap links near this; more is not a page's request.
inline constexpr std::size_t kMaxUrlBytes = 64 * 1024;

}  // namespace launcher_utils

class ProtocolHandlerMsgParser {
 public:
  // Why `url` cannot be taken at all (empty when it can): too long, or a
  // control character.
  static std::string checkUrl(std::string_view url);
  // A checked link that begins with "brvclient://" and is long enough to
  // carry a request.
  bool recognizesURL(std::string_view url) const;
  // The request text: everything after the first 16 characters; nothing when
  // the link is not recognized.
  std::optional<std::string> parseBrowserInteractiveLaunchPayload(std::string_view url) const;
};
