#include "requests/link_commands.h"

#include <charconv>

#include "foundation/format/json_forms.h"

namespace {

constexpr char kTransferId[] = "transferId";
constexpr char kBandwidth[] = "bandwidth";

std::string textMember(const Json::Value& root, const char* name) {
  if (!root.isObject() || !root[name].isString()) return {};
  return root[name].asString();
}

std::optional<std::uint64_t> bitsOf(const Json::Value& value) {
  if (value.isString()) {
    const std::string text = value.asString();
    std::uint64_t bits = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, bits);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return bits;
  }
  if (value.isUInt64()) return value.asUInt64();
  return std::nullopt;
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
  change.bitsPerSecond = bitsOf(payload[kBandwidth]);
  return change;
}
