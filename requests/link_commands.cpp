/*
 * Converts link command payloads between JSON and small structures. Reading tolerates a wrong
 * shape: a missing or non-text id becomes empty, and an unusable bandwidth becomes an empty
 * optional.
 */
#include "requests/link_commands.h"

#include "foundation/format/json_forms.h"

namespace {

constexpr char kTransferId[] = "transferId";
constexpr char kBandwidth[] = "bandwidth";

std::string textMember(const Json::Value& root, const char* name) {
  // The object check comes first, because looking up a name in an array or plain value is an error
  // in JsonCpp.
  if (!root.isObject() || !root[name].isString()) return {};
  return root[name].asString();
}

}  // namespace

std::string TransferRef::toText() const {
  Json::Value payload(Json::objectValue);
  payload[kTransferId] = transferId;
  return json_forms::compact(payload);
}

TransferRef TransferRef::read(const Json::Value& payload) {
  return TransferRef{textMember(payload, kTransferId)};
}

BandwidthChange BandwidthChange::read(const Json::Value& payload) {
  BandwidthChange change;
  if (!payload.isObject()) return change;
  change.transferId = textMember(payload, kTransferId);
  change.bandwidth = readBandwidth(payload[kBandwidth]);
  return change;
}

std::optional<Bandwidth> BandwidthChange::readBandwidth(const Json::Value& value) {
  if (value.isString()) return Bandwidth::parseBitsPerSecond(value.asString());
  if (value.isUInt64()) return Bandwidth::fromBitsPerSecond(value.asUInt64());
  return std::nullopt;
}
