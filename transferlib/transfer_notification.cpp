/*
 * Stores each value as either a number or a text under its key, and reads it back through find,
 * which both getters share.
 */
#include "transferlib/transfer_notification.h"

#include <stdexcept>
#include <typeinfo>

namespace Brevanto::Dvt {

TransferNotification::TransferNotification(const std::string& transferId)
    : transferId_(transferId) {}

TransferNotification::~TransferNotification() = default;

std::string TransferNotification::getTransferId() const { return transferId_; }

const TransferNotification::Value& TransferNotification::find(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::out_of_range("INVALID KEY ENTRY: " + key);
  return it->second;
}

std::string TransferNotification::getStringValue(const std::string& key) const {
  const Value& value = find(key);
  if (const auto* number = std::get_if<uint64_t>(&value)) return std::to_string(*number);
  return std::get<std::string>(value);
}

uint64_t TransferNotification::getIntValue(const std::string& key) const {
  const Value& value = find(key);
  // No text is parsed: "7" stored by setStringValue throws here, although getStringValue reads it.
  if (const auto* number = std::get_if<uint64_t>(&value)) return *number;
  throw std::bad_cast();
}

void TransferNotification::setStringValue(const std::string& key, const std::string& value) {
  values_[key] = value;
}

void TransferNotification::setIntValue(const std::string& key, uint64_t value) {
  // Replaces the value and its kind, so a number written over a text makes getIntValue work for
  // that key.
  values_[key] = value;
}

}  // namespace Brevanto::Dvt
