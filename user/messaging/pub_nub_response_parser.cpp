/*
 * Splits a subscribe answer into envelopes, presence notices and the next time token. The two
 * public methods parse the same body independently, so a bad message does not keep the caller from
 * reading the token. The parser holds just the presence channel's name and changes nothing between
 * calls.
 */
#include "user/messaging/pub_nub_response_parser.h"
#include "foundation/format/json_forms.h"

#include <json/reader.h>

#include <sstream>

namespace messaging {

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> channelList(const Json::Value& root) {
  std::vector<std::string> names;
  // Without a third element the list stays empty, and parseMessages then takes each element for an
  // envelope.
  if (!root.isArray() || root.size() < 3 || !root[2].isString()) return names;
  std::istringstream in(root[2].asString());
  std::string piece;
  while (std::getline(in, piece, ',')) {
    piece = trimmed(piece);
    if (!piece.empty()) names.push_back(piece);
  }
  return names;
}

}  // namespace

// For [[a, b], "17", "room,room-pnpres"] and the presence channel "room-pnpres", a becomes a
// message and b a presence event. An answer of another shape gives an empty result, not an error.
pub_nub_subscribe_response pub_nub_response_parser::parseMessages(const std::string& body) const {
  Json::Value root;
  if (!json_forms::parse(body, root))
    throw std::runtime_error("Invalid json string form pubnub message.");
  pub_nub_subscribe_response response;
  if (!root.isArray() || root.empty() || !root[0].isArray()) return response;
  const auto channels = channelList(root);
  const Json::Value& elements = root[0];
  for (Json::ArrayIndex i = 0; i < elements.size(); ++i) {
    const std::string channel = i < channels.size() ? channels[i] : std::string();
    if (!channel.empty() && channel == presenceChannel) {
      response.presenceEvents.emplace_back(elements[i]);
    } else {
      response.messages.emplace_back(elements[i]);
    }
  }
  return response;
}

std::string pub_nub_response_parser::parseTimeToken(const std::string& body) const {
  Json::Value root;
  if (!json_forms::parse(body, root))
    throw std::runtime_error("Invalid json string form time_token response.");
  // A null root passes this test and throws below, because its size is 0; an object or a plain
  // value gives an empty token.
  if (!root.isArray() && !root.isNull()) return "";
  if (root.size() < 2) throw std::runtime_error("Unexpected json string in time token");
  const Json::Value& token = root[1];
  if (token.isString()) return token.asString();
  // The token is kept as text whether it came as a string or a number. Non-negative integers are
  // taken here, which leaves the signed branch for negative ones.
  if (token.isUInt64()) return std::to_string(token.asUInt64());
  if (token.isInt64()) return std::to_string(token.asInt64());
  throw std::runtime_error("Unexpected json string in time token");
}

}  // namespace messaging
