#pragma once
// The browser's "brvclient" links: what the launcher accepts and the request
// text it forwards. A link is "brvclient://msg=" and the request, base64 as
// the page writes it, of a JSON object that names a provider ("pubnub" or
// "websocket"), each with settings BrevantoUser can use
// (requests/messaging/provider_settings.h, with the configuration's
// push-service hosts); the text after "brvclient://msg=" goes on exactly
// as received (BrevantoUser decodes and reads it). Anything else is refused
// at once, with its reason, so a malformed link never reaches the link to BrevantoClient
// nor ends as if it had been delivered. A link too long or holding a NUL or
// another control character is refused before anything else, so nothing such
// reaches a log or the link.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "requests/messaging/service_host_policy.h"

namespace launcher_utils {

inline constexpr char kScheme[] = "brvclient";
inline constexpr char kLaunchProtocolUrl[] = "brvclient://";
inline constexpr char kMsgParameter[] = "msg=";
// Browsers cap links near this; more is not a page's request.
inline constexpr std::size_t kMaxUrlBytes = 64 * 1024;

}  // namespace launcher_utils

class ProtocolHandlerMsgParser {
 public:
  // `hostPolicy`: the push-service hosts BrevantoUser lets a page name
  // (the configuration's "messaging-service-hosts").
  explicit ProtocolHandlerMsgParser(messaging::service_host_policy hostPolicy);

  // Why `url` cannot be taken at all (empty when it can): too long, or a
  // control character.
  static std::string checkUrl(std::string_view url);
  // Why `url` is not a link's request (empty when it is): checkUrl's
  // reasons, not "brvclient://msg=", no request, a request that is not base64
  // or whose text is not a JSON object, or one BrevantoUser would refuse for
  // what it holds (messaging::whyLinkRequestRefused).
  std::string whyRefused(std::string_view url) const;
  // A link whyRefused takes.
  bool recognizesURL(std::string_view url) const;
  // The request text: everything after "brvclient://msg="; nothing when the
  // link is not recognized.
  std::optional<std::string> parseBrowserInteractiveLaunchPayload(std::string_view url) const;

 private:
  messaging::service_host_policy hostPolicy_;
};
