#include "launcher/app/protocol_handler_msg_parser.h"

#include <json/value.h>

#include <map>

#include "foundation/crypto/base64.h"
#include "foundation/format/json_forms.h"

namespace {

constexpr std::size_t kPrefixLength =
    sizeof(launcher_utils::kLaunchProtocolUrl) - 1 + sizeof(launcher_utils::kMsgParameter) - 1;

constexpr char kProviderInfo[] = "providerinfo";

// The provider an entry names when it is one of the ways BrevantoUser
// reaches the page; empty otherwise.
std::string knownProvider(const Json::Value& entry) {
  if (!entry.isObject() || !entry["provider"].isString()) return {};
  const std::string name = entry["provider"].asString();
  const bool known =
      name == launcher_utils::kPushProvider || name == launcher_utils::kWebSocketProvider;
  return known ? name : std::string();
}

// Why the request's providers cannot serve (empty when they can). As
// BrevantoUser reads them: the root's entry, then those of "providers", a
// later entry of a name replacing an earlier one; each named one needs its
// settings, without which BrevantoUser would only log that they are missing.
std::string whyProvidersRefused(const Json::Value& document) {
  std::map<std::string, const Json::Value*> named;
  if (const std::string name = knownProvider(document); !name.empty()) named[name] = &document;
  const Json::Value& providers = document["providers"];
  if (providers.isArray()) {
    for (const Json::Value& entry : providers) {
      if (const std::string name = knownProvider(entry); !name.empty()) named[name] = &entry;
    }
  }
  if (named.empty()) return "the link's request names no messaging provider";
  for (const auto& [name, entry] : named) {
    if (!(*entry)[kProviderInfo].isObject()) {
      return "the link's request names \"" + name + "\" without its \"" + kProviderInfo + "\"";
    }
  }
  return {};
}

}  // namespace

std::string ProtocolHandlerMsgParser::checkUrl(std::string_view url) {
  if (url.size() > launcher_utils::kMaxUrlBytes) {
    return "the link is longer than " + std::to_string(launcher_utils::kMaxUrlBytes) + " bytes";
  }
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "the link holds a control character";
  }
  return {};
}

std::string ProtocolHandlerMsgParser::whyRefused(std::string_view url) {
  if (std::string why = checkUrl(url); !why.empty()) return why;
  if (url.rfind(std::string(launcher_utils::kLaunchProtocolUrl) + launcher_utils::kMsgParameter,
                0) != 0) {
    return "it is not a brvclient://msg= link";
  }
  const std::string_view request = url.substr(kPrefixLength);
  if (request.empty()) return "the link carries no request";
  // What BrevantoUser decodes and reads; a request it would drop is refused here.
  const std::string decoded = SSLhelper::base64().decode(std::string(request));
  if (decoded.empty()) return "the link's request is not base64";
  Json::Value document;
  if (!json_forms::read(decoded, document) || !document.isObject()) {
    return "the link's request is not a JSON object";
  }
  // An object that asks for nothing, or names a provider without its
  // settings, would still start the product, which then has no session to
  // open.
  return whyProvidersRefused(document);
}

bool ProtocolHandlerMsgParser::recognizesURL(std::string_view url) const {
  return whyRefused(url).empty();
}

std::optional<std::string> ProtocolHandlerMsgParser::parseBrowserInteractiveLaunchPayload(
    std::string_view url) const {
  if (!recognizesURL(url)) return std::nullopt;
  return std::string(url.substr(kPrefixLength));
}
