#pragma once
// The head of a transfer's recording chain: passes every notification on to
// the level filter (and so to the collection), then, on the transfer's
// POST_TRANSFER_EVENT, replays what was recorded into the local statistics
// file (unless recording is off) and, when the transfer's configuration
// names a performance endpoint, into the telemetry document it posts. Both
// run on the delivering thread before the event goes on; neither lets an
// exception out, so the event always reaches the transfer's subscribers.

#include <memory>
#include <string>
#include <vector>

#include "client/event_collection.h"
#include "client/i_event_processor.h"
#include "foundation/logging/logger.h"
#include "requests/transfer_config_properties.h"
#include "transferlib/transfer.h"

class PostTransferEventProcessor : public IEventProcessor {
 public:
  // `request` must not be empty (std::invalid_argument).
  PostTransferEventProcessor(std::shared_ptr<IEventProcessor> next,
                             std::shared_ptr<EventCollection> events,
                             std::shared_ptr<const TransferConfigProperties> request,
                             std::shared_ptr<Brevanto::Dvt::Transfer> transfer);

  void process(Time time, Notification notification) override;

 protected:
  virtual void processPostTransfer(Time time, const Notification& postTransfer);
  virtual void writeLocalStats(const std::vector<EventCollection::Entry>& recorded);
  virtual void sendTelemetry(const std::string& endpoint, const std::vector<EventCollection::Entry>& recorded);

 private:
  // The collection's entries, and the post-transfer event itself when the
  // level kept nothing, so the statistics always name the transfer.
  std::vector<EventCollection::Entry> recorded(Time time, const Notification& postTransfer) const;

  std::shared_ptr<IEventProcessor> next_;
  std::shared_ptr<EventCollection> events_;
  const std::shared_ptr<const TransferConfigProperties> request_;
  std::shared_ptr<Brevanto::Dvt::Transfer> transfer_;
  std::shared_ptr<logger::logger> logger_;
};
