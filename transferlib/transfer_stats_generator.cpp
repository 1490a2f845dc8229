/*
 * Gathers the statistics members in one JSON object and writes it out as text. A later value
 * replaces an earlier one of the same name, whichever method supplied it.
 */
#include "transferlib/transfer_stats_generator.h"

#include <json/writer.h>

namespace Brevanto::Dvt {

TransferStatsGenerator::~TransferStatsGenerator() = default;

void TransferStatsGenerator::addValues(const std::map<std::string, Json::Value>& values) {
  for (const auto& [key, value] : values) document_[key] = value;
}

void TransferStatsGenerator::setValue(const std::string& key, const std::string& value) {
  document_[key] = value;
}

Json::Value TransferStatsGenerator::getValue(const std::string& key) const {
  return document_.isObject() ? document_.get(key, Json::Value()) : Json::Value();
}

void TransferStatsGenerator::setExcludedKeys(const std::vector<std::string>& keys) {
  excludedKeys_ = keys;
}

std::string TransferStatsGenerator::toJson() {
  if (document_.isObject()) {
    // Exclusion happens here and not on insertion, so getValue() can still read an excluded member
    // until the first toJson().
    for (const std::string& key : excludedKeys_) document_.removeMember(key);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, document_) + "\n";
}

}  // namespace Brevanto::Dvt
