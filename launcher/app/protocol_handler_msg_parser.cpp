/*
 * Vets a link and extracts the request text behind its prefix. The checks run in a fixed order,
 * each relying on the one before: length and control characters, prefix, base64, JSON, then the
 * host policy. whyRefused holds that chain, with an empty string meaning accepted, and both the
 * yes/no answer and the payload come from it, so they cannot disagree. The decoded document serves
 * the checks alone; the payload is the undecoded text.
 */
#include "launcher/app/protocol_handler_msg_parser.h"

#include <json/value.h>

#include <utility>

#include "foundation/crypto/base64.h"
#include "foundation/format/json_forms.h"
#include "requests/messaging/provider_settings.h"

namespace {

// sizeof counts each literal's closing NUL, hence the two subtractions: 12 + 4 = 16 characters.
constexpr std::size_t kPrefixLength =
    sizeof(launcher_utils::kLaunchProtocolUrl) - 1 + sizeof(launcher_utils::kMsgParameter) - 1;

}  // namespace

ProtocolHandlerMsgParser::ProtocolHandlerMsgParser(messaging::service_host_policy hostPolicy)
    : hostPolicy_(std::move(hostPolicy)) {}

std::string ProtocolHandlerMsgParser::checkUrl(std::string_view url) {
  if (url.size() > launcher_utils::kMaxUrlBytes) {
    return "the link is longer than " + std::to_string(launcher_utils::kMaxUrlBytes) + " bytes";
  }
  for (const char c : url) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and
    // count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "the link holds a control character";
  }
  return {};
}

std::string ProtocolHandlerMsgParser::whyRefused(std::string_view url) const {
  if (std::string why = checkUrl(url); !why.empty()) return why;
  // A match guarantees at least 16 characters, so the substr below cannot throw.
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
  if (!json_forms::read(decoded, document)) return "the link's request is not a JSON object";
  // A request BrevantoUser would refuse for what it holds would still start
  // the product, which then has no session to open.
  return messaging::whyLinkRequestRefused(document, hostPolicy_);
}

bool ProtocolHandlerMsgParser::recognizesURL(std::string_view url) const {
  return whyRefused(url).empty();
}

std::optional<std::string> ProtocolHandlerMsgParser::parseBrowserInteractiveLaunchPayload(
    std::string_view url) const {
  if (!recognizesURL(url)) return std::nullopt;
  return std::string(url.substr(kPrefixLength));
}
