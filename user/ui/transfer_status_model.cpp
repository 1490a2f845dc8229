/*
 * Follows one transfer id through notification-center notices, and holds small models of a
 * transfer and a command message. TransferInstanceControl registers a handler per notice: start
 * and progress notices offer their id to acceptReceivedTransferId, a file notice sets it outright
 * and goes on to the display, and a failure, a cancellation or a matching completion clears it.
 * Handlers run on the posting threads, so the shared fields sit behind one recursive mutex, which
 * lets locked methods call each other.
 */
#include "user/ui/transfer_status_model.h"

#include <json/reader.h>

#include <filesystem>

#include "foundation/format/json_forms.h"
#include "framework/process/app_events.h"

namespace {

// "/a/b.txt" -> "b.txt", "/a/b/" -> "b", "/" -> "/".
std::string lastPathComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // filename() is empty for a path ending in a slash, hence the trimming above; a lone "/" still
  // gives an empty name and is returned as it is.
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

}  // namespace

TransferInstanceControl::TransferInstanceControl(NotificationCenter& center)
    : center_(center), logger_(logger::getLogger("TransferInstanceControl")) {
  using namespace transfer_notifications;
  const struct {
    const char* name;
    void (TransferInstanceControl::*handler)(const Notification&);
  } observed[] = {
      {kStart, &TransferInstanceControl::handleTransferStart},
      {kFailed, &TransferInstanceControl::handleTransferFail},
      {kCanceled, &TransferInstanceControl::handleTransferCancel},
      {kComplete, &TransferInstanceControl::handleTransferComplete},
      {kFile, &TransferInstanceControl::handleTransferFile},
      {kProgress, &TransferInstanceControl::handleTransferProgress},
  };
  // tokens_ has six slots, one per row, so a new row needs a larger array.
  int at = 0;
  for (const auto& row : observed) {
    auto handler = row.handler;
    tokens_[at++] = center_.addObserver(
        row.name, [this, handler](const Notification& n) { (this->*handler)(n); });
  }
}

TransferInstanceControl::~TransferInstanceControl() {
  // The observers capture this, so they must be removed before the object goes.
  for (NotificationCenter::Token token : tokens_) center_.removeObserver(token);
}

void TransferInstanceControl::setHasInternet(bool hasInternet) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  hasInternet_ = hasInternet;
}

bool TransferInstanceControl::hasInternet() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return hasInternet_;
}

void TransferInstanceControl::setRestTimeout(std::uint32_t seconds) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  restTimeout_ = seconds;
}

std::uint32_t TransferInstanceControl::restTimeout() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return restTimeout_;
}

void TransferInstanceControl::setUiControl(std::shared_ptr<TransferFileNameDisplay> uiControl) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  uiControl_ = std::move(uiControl);
}

std::optional<std::string> TransferInstanceControl::currentTransferId() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return currentTransferId_;
}

void TransferInstanceControl::setCurrentTransferId(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  currentTransferId_ = id;
}

void TransferInstanceControl::clearCurrentTransferId() { setCurrentTransferId(""); }

bool TransferInstanceControl::haveCurrentTransferId() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Clearing stores an empty string rather than resetting the optional, so both absent and empty
  // count as no transfer followed.
  return currentTransferId_ && !currentTransferId_->empty();
}

bool TransferInstanceControl::currentTransferIdMatches(const std::string& id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return currentTransferId_ && *currentTransferId_ == id;
}

bool TransferInstanceControl::acceptReceivedTransferId(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // With none followed, "A" is adopted; after that "A" is accepted again, while "B" is refused
  // with a warning and "A" stays.
  if (!haveCurrentTransferId()) {
    currentTransferId_ = id;
    return true;
  }
  if (currentTransferIdMatches(id)) return true;
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("TransferId mismatch; current:", *currentTransferId_, " versus received:", id);
  }
  return false;
}

void TransferInstanceControl::handleTransferStart(const Notification& notification) {
  const std::string id = notification.text("transferId");
  if (acceptReceivedTransferId(id)) return;
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("-[TransferInstanceControl _handleTransferStart:]",
                  "Ignored transfer start due to mismatched/unaccepted transferId: ", id);
  }
}

void TransferInstanceControl::handleTransferFail(const Notification&) { clearCurrentTransferId(); }

void TransferInstanceControl::handleTransferCancel(const Notification&) {
  clearCurrentTransferId();
}

void TransferInstanceControl::handleTransferComplete(const Notification& notification) {
  // Held over both the comparison and the clearing, so an id set by another thread in between is
  // not wiped.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (currentTransferIdMatches(notification.text("transferId"))) clearCurrentTransferId();
}

void TransferInstanceControl::handleTransferFile(const Notification& notification) {
  const std::string fullPath = notification.text("filename");
  const std::string id = notification.text("transferId");
  std::shared_ptr<TransferFileNameDisplay> display;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    currentTransferId_ = id;
    // Copied under the lock but called after its release, so a slow display does not hold up the
    // other handlers, and it stays alive even if setUiControl replaces it meanwhile.
    display = uiControl_;
  }
  const std::string name = fullPath.empty() ? "File Name" : lastPathComponent(fullPath);
  if (display) display->displayTransferFileName(name, fullPath);
}

void TransferInstanceControl::handleTransferProgress(const Notification& notification) {
  auto found = notification.userInfo.find("event");
  if (!hasInternet() || found == notification.userInfo.end()) return;
  const auto* event =
      std::any_cast<std::shared_ptr<const AppTransferEventIdentifier>>(&found->second);
  // The pointer form of any_cast gives null for another type instead of throwing; the shared
  // pointer it finds may itself be null.
  if (event == nullptr || !*event) return;
  acceptReceivedTransferId((*event)->getTransferId().str());
}

bool TransferInstance::acceptReceivedTransferId(const std::string& id) {
  // Unlike the control's method of the same name, this takes no lock and logs no mismatch.
  if (hasTransferId()) return transferIdMatches(id);
  transferId_ = id;
  return true;
}

std::optional<Json::Value> UserCommandMessageWrapper::parsedPayload() const {
  Json::Value value;
  // An object or an array, as the system's JSON reader takes by default.
  if (!json_forms::parse(payload_, value, {.strictRoot = true})) return std::nullopt;
  return value;
}
