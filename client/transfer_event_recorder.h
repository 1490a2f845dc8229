#pragma once
// The middle layer of every transfer the client runs: sees each notification
// of the transfer before any outer layer, stamps it with the wall-clock time
// of its arrival and hands it to the transfer's recording chain (post-transfer
// processor, level filter, collection), then passes it on unchanged. Nothing
// the chain throws reaches the transfer library or keeps a notification from
// the subscribers above.

#include <memory>
#include <string>

#include "client/event_collection.h"
#include "client/i_event_processor.h"
#include "client/transfer_decorator.h"
#include "foundation/logging/logger.h"
#include "requests/transfer_config_properties.h"

class TransferEventRecorder : public TransferDecorator,
                              public std::enable_shared_from_this<TransferEventRecorder> {
 public:
  // Must be owned by a shared pointer: its subscriptions hold it weakly.
  // `request` must not be empty (std::invalid_argument).
  TransferEventRecorder(std::shared_ptr<Transfer> inner,
                        std::shared_ptr<const TransferConfigProperties> request);

  // Builds the recording chain; once, before the transfer starts.
  void init();

  // Throw std::invalid_argument for an empty subscriber.
  void subscribeForTransferEvents(EventHandler handler) override;
  void subscribeForTransferStateEvents(StateHandler handler) override;
  void subscribeForTransferErrors(ErrorHandler handler) override;
  void subscribeForTransferProgress(ProgressHandler handler) override;
  using TransferDecorator::subscribeForTransferErrors;
  using TransferDecorator::subscribeForTransferEvents;
  using TransferDecorator::subscribeForTransferProgress;
  using TransferDecorator::subscribeForTransferStateEvents;

  // What the chain has recorded so far; read it on the delivering thread or
  // after the transfer has ended.
  std::shared_ptr<const EventCollection> recorded() const { return events_; }

 protected:
  virtual void recordEvent(std::shared_ptr<Brevanto::Dvt::TransferEvent> event);
  virtual void recordStateEvent(std::shared_ptr<Brevanto::Dvt::TransferStateEvent> event);
  virtual void recordError(std::shared_ptr<Brevanto::Dvt::TransferError> error);
  virtual void recordProgress(std::shared_ptr<Brevanto::Dvt::TransferProgress> progress);
  // The level filter in front of the collection: "info" or "trace" by the
  // configuration's "record-transfer-events", else one that keeps nothing.
  virtual std::shared_ptr<IEventProcessor> makeEventFilter();

 private:
  void record(IEventProcessor::Notification notification);
  template <typename Handler, typename Record>
  Handler wrap(Handler handler, Record record);

  std::shared_ptr<EventCollection> events_;
  std::shared_ptr<IEventProcessor> processor_;
  const std::shared_ptr<const TransferConfigProperties> request_;
  std::shared_ptr<logger::logger> logger_;
};
