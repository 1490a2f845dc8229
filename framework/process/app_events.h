/*
 * Carries a transfer's identity, its textual details and its numeric progress as plain data
 * holders. Both transfer event classes derive from AppTransferEventIdentifier, so a receiver can
 * tell which transfer is meant before it knows the kind of event. The progress event keeps its
 * plane and file counters in one array, which the named accessors and the bulk ones both use.
 * Setters validate nothing and take no lock, so an event must be filled completely before it is
 * shared between threads.
 */
#pragma once
// The application's transfer events as the transfer client publishes them on
// its transfer event bus and its sessions send them over the local link, and
// the two small events that travel the link towards the user process. Events
// are built once, then shared read-only through shared pointers.

#include <array>
#include <cstdint>
#include <string>

class TransferId {
 public:
  TransferId() = default;
  explicit TransferId(std::string id) : id_(std::move(id)) {}
  // Declaring the destructor suppresses the implicit move operations, so std::move on a TransferId
  // copies the text and leaves the source intact.
  virtual ~TransferId() = default;

  const std::string& str() const { return id_; }
  // Compares the text exactly, so two default-constructed ids, both empty, are equal.
  bool operator==(const TransferId& other) const { return id_ == other.id_; }

 private:
  std::string id_;
};

class AppTransferEventIdentifier {
 public:
  explicit AppTransferEventIdentifier(TransferId id) : id_(std::move(id)) {}
  virtual ~AppTransferEventIdentifier() = default;

  const TransferId& getTransferId() const { return id_; }

 private:
  TransferId id_;
};

// Categories and their names; any other number is "unknown_category".
enum AppTransferEventCategory : std::uint32_t {
  // The values double as positions in the name table of categoryName: a new category needs its
  // name at the same position there.
  kCategoryProgress = 0,
  kCategoryStatus = 1,
  kCategoryEvent = 2,
  kCategoryError = 3,
  kCategoryMetadata = 4,
};

class AppTransferEvent : public AppTransferEventIdentifier {
 public:
  // Every text empty but transferSize ("0"); code 0.
  AppTransferEvent(const TransferId& id, std::uint32_t category);

  // Returns the number exactly as the constructor got it, even one outside the enum; no setter
  // changes it later.
  std::uint32_t getCategory() const { return category_; }
  std::string getCategoryName() const;
  static std::string categoryName(std::uint32_t category);

// clang-format off
#define BREVANTO_TEXT_FIELD(Name, member) \
  const std::string& get##Name() const { return member; } \
  void set##Name(const std::string& value) { member = value; }
  // Each line makes a getter and a setter for one member. The getter returns a reference into the
  // event, so it must not outlive the event, and a later set call changes what it shows. Retry
  // counts, sizes and times are text here, and nothing checks that they parse as numbers.
  BREVANTO_TEXT_FIELD(ErrorPropertyName, errorPropertyName_)
  BREVANTO_TEXT_FIELD(Status, status_)
  BREVANTO_TEXT_FIELD(TransferSize, transferSize_)
  BREVANTO_TEXT_FIELD(Destination, destination_)
  BREVANTO_TEXT_FIELD(LogFile, logFile_)
  BREVANTO_TEXT_FIELD(ManifestPath, manifestPath_)
  BREVANTO_TEXT_FIELD(CurrentRetry, currentRetry_)
  BREVANTO_TEXT_FIELD(MaxRetries, maxRetries_)
  BREVANTO_TEXT_FIELD(EtaTime, etaTime_)
  BREVANTO_TEXT_FIELD(ConnectedServer, connectedServer_)
  BREVANTO_TEXT_FIELD(UsedRelay, usedRelay_)
  BREVANTO_TEXT_FIELD(TransferType, transferType_)
  BREVANTO_TEXT_FIELD(CodeMsg, codeMsg_)
#undef BREVANTO_TEXT_FIELD
  // clang-format on

  std::uint32_t getCode() const { return code_; }
  void setCode(std::uint32_t code) { code_ = code; }

 private:
  std::uint32_t category_;
  std::string errorPropertyName_;
  std::string status_;
  std::string transferSize_ = "0";
  std::string destination_;
  std::string logFile_;
  std::string manifestPath_;
  std::string currentRetry_;
  std::string maxRetries_;
  std::string etaTime_;
  std::string connectedServer_;
  std::string usedRelay_;
  std::string transferType_;
  std::uint32_t code_ = 0;
  std::string codeMsg_;
};

// The twelve counters kept for each of the control and the data plane, in
// their order on the link.
enum class PlaneCounter : std::size_t {
  // The enumerators are array offsets counted from 0, so bytes_read is 11. Reordering them changes
  // which slot each name reads in a record set as a whole.
  loss_per10K,
  packets_sent,
  packets_resent,
  packets_acked,
  packets_read,
  packets_rejected_dup,
  packets_rejected_left,
  packets_rejected_right,
  bytes_sent,
  bytes_resent,
  bytes_acked,
  bytes_read,
};
// Must equal the number of enumerators above. With one more enumerator and still 12 here, the new
// control plane counter would share its slot with the first data plane counter.
inline constexpr std::size_t kPlaneCounterCount = 12;
// Control plane, data plane, then files transferred, skipped and failed.
inline constexpr std::size_t kProgressCounterCount = 2 * kPlaneCounterCount + 3;

class AppTransferProgressEvent : public AppTransferEventIdentifier {
 public:
  // Every number zero.
  explicit AppTransferProgressEvent(const TransferId& id) : AppTransferEventIdentifier(id) {}

  std::uint64_t getBytesTransferred() const { return bytesTransferred_; }
  void setBytesTransferred(std::uint64_t v) { bytesTransferred_ = v; }
  std::uint64_t getBytesTotal() const { return bytesTotal_; }
  void setBytesTotal(std::uint64_t v) { bytesTotal_ = v; }
  // Stored separately from the byte counts and never computed from them. The type holds 0 to 255
  // without a check against 100, and a wider value wraps: 256 becomes 0.
  std::uint8_t getPercentComplete() const { return percentComplete_; }
  void setPercentComplete(std::uint8_t v) { percentComplete_ = v; }
  std::uint64_t getTimeRemaining() const { return timeRemaining_; }
  void setTimeRemaining(std::uint64_t v) { timeRemaining_ = v; }
  std::uint64_t getTransferRate() const { return transferRate_; }
  void setTransferRate(std::uint64_t v) { transferRate_ = v; }

  std::uint64_t getCtrlplane(PlaneCounter c) const { return counters_[index(c)]; }
  void setCtrlplane(PlaneCounter c, std::uint64_t v) { counters_[index(c)] = v; }
  // The data plane starts right after the control plane's 12 slots: packets_sent is slot 1 for
  // control and 12 + 1 = 13 for data. The file counters follow at 24, 25 and 26, the last of the
  // 27 slots.
  std::uint64_t getDataplane(PlaneCounter c) const { return counters_[kPlaneCounterCount + index(c)]; }
  void setDataplane(PlaneCounter c, std::uint64_t v) { counters_[kPlaneCounterCount + index(c)] = v; }
  std::uint64_t getFilesTransferred() const { return counters_[2 * kPlaneCounterCount]; }
  void setFilesTransferred(std::uint64_t v) { counters_[2 * kPlaneCounterCount] = v; }
  std::uint64_t getFilesSkipped() const { return counters_[2 * kPlaneCounterCount + 1]; }
  void setFilesSkipped(std::uint64_t v) { counters_[2 * kPlaneCounterCount + 1] = v; }
  std::uint64_t getFilesFailed() const { return counters_[2 * kPlaneCounterCount + 2]; }
  void setFilesFailed(std::uint64_t v) { counters_[2 * kPlaneCounterCount + 2] = v; }

  // The transfer library's record of counters, position by position.
  const std::array<std::uint64_t, kProgressCounterCount>& getCounters() const { return counters_; }
  // Replaces all 27 slots, file counters included, so values set one by one beforehand are lost.
  // The byte totals, percentage, time and rate lie outside the array and stay as they are.
  void setCounters(const std::array<std::uint64_t, kProgressCounterCount>& counters) { counters_ = counters; }

 private:
  // No bounds check: a number cast to PlaneCounter must be below 12, or the access lands in
  // another counter's slot or past the array.
  static std::size_t index(PlaneCounter c) { return static_cast<std::size_t>(c); }

  std::uint64_t bytesTransferred_ = 0;
  std::uint64_t bytesTotal_ = 0;
  std::uint8_t percentComplete_ = 0;
  std::uint64_t timeRemaining_ = 0;
  std::uint64_t transferRate_ = 0;
  // The braces zero the array; without them its elements would start indeterminate.
  std::array<std::uint64_t, kProgressCounterCount> counters_{};
};

struct SessionEvent {
  enum State : std::uint32_t { begun = 0, ended = 1 };

  // Takes a plain number, so a value other than begun or ended is kept as it is. In the
  // initializers, the name in parentheses is the parameter, not the member.
  explicit SessionEvent(std::uint32_t state, std::string sessionId = {})
      : state(state), sessionId(std::move(sessionId)) {}

  std::uint32_t state;
  std::string sessionId;
};

struct SystemStatusEvent {
  explicit SystemStatusEvent(std::string status) : status(std::move(status)) {}

  std::string status;
};
