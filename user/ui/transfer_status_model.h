#pragma once
// How the menu-bar interface describes transfers and commands:
// - TransferInstanceControl follows one transfer at a time through the
//   transfer notices of the notification center ("TransferStartEvent" ...):
//   it keeps the id of the transfer it follows, ignores notices of others,
//   and shows the transferred file's name through its display;
// - TransferInstance is the model of one transfer;
// - UserCommandMessageWrapper is a read-only view of a command-bus message
//   with its JSON payload parsed on demand;
// - RequestManager is an empty object the interface hub holds.
// Nothing posts the transfer notices yet; the classes act once code does.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "user/ui/notification_center.h"

namespace transfer_notifications {
// clang-format off
inline constexpr char kStart[]    = "TransferStartEvent";     // "transferId"
inline constexpr char kFailed[]   = "TransferFailedEvent";
inline constexpr char kCanceled[] = "TransferCanceledEvent";
inline constexpr char kComplete[] = "TransferCompleteEvent";  // "transferId"
inline constexpr char kFile[]     = "TransferFileEvent";      // "filename" (full path), "transferId"
// "event": a std::shared_ptr<const AppTransferEventIdentifier>
inline constexpr char kProgress[] = "TransferProgressEvent";
// clang-format on
}  // namespace transfer_notifications

// Shows the name of the file a transfer is moving.
class TransferFileNameDisplay {
 public:
  virtual ~TransferFileNameDisplay() = default;
  virtual void displayTransferFileName(const std::string& name, const std::string& fullPath) = 0;
};

// Usable from any thread: the handlers run on the posting threads.
class TransferInstanceControl {
 public:
  // Observes the six transfer notices until destroyed.
  explicit TransferInstanceControl(NotificationCenter& center);
  ~TransferInstanceControl();
  TransferInstanceControl(const TransferInstanceControl&) = delete;
  TransferInstanceControl& operator=(const TransferInstanceControl&) = delete;

  void configure() {}
  static bool activeTransfersExist() { return true; }

  // Progress notices are looked at only while set.
  void setHasInternet(bool hasInternet);
  bool hasInternet() const;
  void setRestTimeout(std::uint32_t seconds);
  std::uint32_t restTimeout() const;
  void setUiControl(std::shared_ptr<TransferFileNameDisplay> uiControl);
  // Absent until a transfer supplies one; empty: none followed.
  std::optional<std::string> currentTransferId() const;
  void setCurrentTransferId(const std::string& id);

 private:
  void clearCurrentTransferId();
  bool haveCurrentTransferId() const;
  bool currentTransferIdMatches(const std::string& id) const;
  // Adopts `id` when none is followed; else whether it is the one followed.
  bool acceptReceivedTransferId(const std::string& id);
  void handleTransferStart(const Notification& notification);
  void handleTransferFail(const Notification& notification);
  void handleTransferCancel(const Notification& notification);
  void handleTransferComplete(const Notification& notification);
  void handleTransferFile(const Notification& notification);
  void handleTransferProgress(const Notification& notification);

  NotificationCenter& center_;
  std::shared_ptr<logger::logger> logger_;
  mutable std::recursive_mutex mutex_;
  bool hasInternet_ = false;                            // guarded by mutex_
  std::uint32_t restTimeout_ = 0;                       // guarded by mutex_
  std::shared_ptr<TransferFileNameDisplay> uiControl_;  // guarded by mutex_
  std::optional<std::string> currentTransferId_;        // guarded by mutex_
  NotificationCenter::Token tokens_[6] = {};
};

class TransferInstance {
 public:
  // States: 2 starting; 2 and 3 active; 4, 5 and 6 finished.
  explicit TransferInstance(std::string transferId) : transferId_(std::move(transferId)) {}

  bool hasTransferId() const { return !transferId_.empty(); }
  bool hasFileName() const { return !fileName_.empty(); }
  bool hasProgressStatistics() const { return totalBytes_ != 0; }
  bool isStarting() const { return state_ == 2; }
  bool isActive() const { return state_ == 2 || state_ == 3; }
  bool isFinished() const { return state_ >= 4 && state_ <= 6; }
  void clearTransferId() { transferId_.clear(); }
  bool transferIdMatches(const std::string& id) const { return transferId_ == id; }
  // With an id: whether it is `id`; without: takes `id` and answers true.
  bool acceptReceivedTransferId(const std::string& id);

  const std::string& transferId() const { return transferId_; }
  const std::string& fileName() const { return fileName_; }
  void setFileName(std::string name) { fileName_ = std::move(name); }
  std::int64_t transferInstanceState() const { return state_; }
  void setTransferInstanceState(std::int64_t state) { state_ = state; }
  std::uint8_t percentComplete() const { return percentComplete_; }
  void setPercentComplete(std::uint8_t percent) { percentComplete_ = percent; }
  std::uint64_t bytesTransferred() const { return bytesTransferred_; }
  void setBytesTransferred(std::uint64_t bytes) { bytesTransferred_ = bytes; }
  std::uint64_t totalBytes() const { return totalBytes_; }
  void setTotalBytes(std::uint64_t bytes) { totalBytes_ = bytes; }
  std::uint64_t estimatedTimeRemaining() const { return estimatedTimeRemaining_; }
  void setEstimatedTimeRemaining(std::uint64_t seconds) { estimatedTimeRemaining_ = seconds; }
  std::uint64_t formattedRate() const { return formattedRate_; }
  void setFormattedRate(std::uint64_t rate) { formattedRate_ = rate; }

 private:
  std::string transferId_;
  std::string fileName_;
  std::int64_t state_ = 0;
  std::uint8_t percentComplete_ = 0;
  std::uint64_t bytesTransferred_ = 0;
  std::uint64_t totalBytes_ = 0;
  std::uint64_t estimatedTimeRemaining_ = 0;
  std::uint64_t formattedRate_ = 0;
};

class UserCommandMessageWrapper {
 public:
  explicit UserCommandMessageWrapper(const UserCommandMessage& message)
      : userCommandType_(static_cast<std::int32_t>(message.getType())),
        payload_(message.getPayload()),
        status_(message.getStatus()),
        userCommandId_(message.getId()) {}

  std::int32_t userCommandType() const { return userCommandType_; }
  const std::string& payload() const { return payload_; }
  const std::string& status() const { return status_; }
  const std::string& userCommandId() const { return userCommandId_; }
  // The payload as JSON; absent when it is no JSON text.
  std::optional<Json::Value> parsedPayload() const;

 private:
  const std::int32_t userCommandType_;
  const std::string payload_;
  const std::string status_;
  const std::string userCommandId_;
};

class RequestManager {};
