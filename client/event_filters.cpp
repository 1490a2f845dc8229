/*
 * Decides which notifications travel on to the next processor. Both forwarding filters drop null
 * ones and pass the rest with their time unchanged. The info filter also chooses by kind and
 * remembers how much progress it has let through, so an instance must not be reused for a second
 * transfer.
 */
#include "client/event_filters.h"

#include "transferlib/transfer_event.h"
#include "transferlib/transfer_progress.h"

using namespace Brevanto::Dvt;

namespace {
constexpr int32_t kMostProgressKept = 3;
}  // namespace

InfoLevelEventFilter::InfoLevelEventFilter(std::shared_ptr<IEventProcessor> next) : next_(std::move(next)) {}

void InfoLevelEventFilter::process(Time time, Notification notification) {
  // The null test has to come first, because accept takes a reference.
  if (notification && accept(*notification)) next_->process(time, std::move(notification));
}

bool InfoLevelEventFilter::accept(const TransferNotification& notification) {
  switch (notification.getNotificationType()) {
    case kTransferEventNotification:
      return static_cast<const TransferEvent&>(notification).getEventType() != PRE_FILE_EVENT;
    case kTransferProgressNotification:
      return acceptProgress(notification);
    default:
      return true;
  }
}

bool InfoLevelEventFilter::acceptProgress(const TransferNotification& notification) {
  if (progressKept_ >= kMostProgressKept) return false;
  // Compared as the signed value the filter keeps: the largest one reads as
  // "nothing kept yet" and is never kept itself.
  const auto bytes = static_cast<int64_t>(static_cast<const TransferProgress&>(notification).getBytesTransferred());
  // Only the last kept count is compared: 0, 0, 50, 100, 200 lets 0, 50 and 100 through, and then
  // the limit stops 200.
  if (bytes == lastBytes_) return false;
  lastBytes_ = bytes;
  ++progressKept_;
  return true;
}

TraceLevelEventFilter::TraceLevelEventFilter(std::shared_ptr<IEventProcessor> next) : next_(std::move(next)) {}

void TraceLevelEventFilter::process(Time time, Notification notification) {
  if (notification) next_->process(time, std::move(notification));
}

std::shared_ptr<InfoLevelEventFilter> makeInfoLevelEventFilter(std::shared_ptr<IEventProcessor> next) {
  return std::make_shared<InfoLevelEventFilter>(std::move(next));
}

std::shared_ptr<TraceLevelEventFilter> makeTraceLevelEventFilter(std::shared_ptr<IEventProcessor> next) {
  return std::make_shared<TraceLevelEventFilter>(std::move(next));
}
