#include "launcher/app/protocol_handler_msg_parser.h"

namespace {

constexpr std::size_t kPrefixLength =
    sizeof(launcher_utils::kLaunchProtocolUrl) - 1 + sizeof(launcher_utils::kMsgParameter) - 1;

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

bool ProtocolHandlerMsgParser::recognizesURL(std::string_view url) const {
  // The four characters after the scheme are not compared: only their count.
  return checkUrl(url).empty() && url.rfind(launcher_utils::kLaunchProtocolUrl, 0) == 0 &&
         url.size() >= kPrefixLength;
}

std::optional<std::string> ProtocolHandlerMsgParser::parseBrowserInteractiveLaunchPayload(
    std::string_view url) const {
  if (!recognizesURL(url)) return std::nullopt;
  return std::string(url.substr(kPrefixLength));
}
