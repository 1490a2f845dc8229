#pragma once
// One link of a transfer's recording chain (filters, the collection at its
// tail, the post-transfer processor at its head) and the statistics writers
// that recorded notifications are replayed into: each takes a notification
// with the wall-clock time it arrived.

#include <chrono>
#include <memory>

#include "transferlib/transfer_notification.h"

class IEventProcessor {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Notification = std::shared_ptr<Brevanto::Dvt::TransferNotification>;

  virtual ~IEventProcessor() = default;

  virtual void process(Time time, Notification notification) = 0;
};
