#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace Brevanto::Dvt {

using TransferNotificationType = int32_t;

enum : TransferNotificationType {
  kTransferProgressNotification = 1,
  kTransferErrorNotification = 2,
  kTransferEventNotification = 3,
  kTransferStateNotification = 4,
};

// What a running transfer tells its subscribers: a small bag of number and
// text values under fixed keys, so a consumer can read any value either way.
class TransferNotification {
 public:
  explicit TransferNotification(const std::string& transferId);
  virtual ~TransferNotification();
  TransferNotification(const TransferNotification&) = default;
  TransferNotification& operator=(const TransferNotification&) = default;

  virtual std::string getTransferId() const;
  // A number reads as its unsigned decimal text. Throws std::out_of_range
  // "INVALID KEY ENTRY: <key>" for a missing key.
  virtual std::string getStringValue(const std::string& key) const;
  // Throws std::out_of_range for a missing key and std::bad_cast for a text.
  virtual uint64_t getIntValue(const std::string& key) const;
  virtual void setStringValue(const std::string& key, const std::string& value);
  virtual void setIntValue(const std::string& key, uint64_t value);

  TransferNotificationType getNotificationType() const { return type_; }
  void setNotificationType(TransferNotificationType type) { type_ = type; }

 private:
  using Value = std::variant<uint64_t, std::string>;
  const Value& find(const std::string& key) const;

  std::string transferId_;
  std::map<std::string, Value> values_;
  TransferNotificationType type_ = 0;
};

}  // namespace Brevanto::Dvt
