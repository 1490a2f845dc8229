#pragma once
// The outer layer of every transfer the client runs: turns the transfer's
// events, state changes, errors and progress into the application's transfer
// and progress events on the transfer event bus, from which every user
// session receives them, writes the manifest of a finished transfer that asks
// for one, and then hands each notification on, unchanged, to the subscriber.
// Progress reaching the sessions is thinned by the throttler; the subscriber
// gets every notification.
//
// Must be owned by a shared pointer before anything subscribes: the
// subscriptions reach the publisher through a weak reference, so a
// notification that arrives after it went only reaches the subscriber.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/i_progress_throttler.h"
#include "client/transfer_decorator.h"
#include "foundation/logging/logger.h"
#include "framework/process/app_events.h"
#include "requests/transfer_config_properties.h"
#include "transferlib/transfer_error.h"
#include "transferlib/transfer_event.h"
#include "transferlib/transfer_progress.h"
#include "transferlib/transfer_state_event.h"

class TransferEventPublisher : public TransferDecorator,
                               public std::enable_shared_from_this<TransferEventPublisher> {
 public:
  using TransferEvent = Brevanto::Dvt::TransferEvent;
  using TransferStateEvent = Brevanto::Dvt::TransferStateEvent;
  using TransferError = Brevanto::Dvt::TransferError;
  using TransferProgress = Brevanto::Dvt::TransferProgress;

  // `request` is the request of "create_transfer"; neither it nor the
  // throttler may be empty (std::invalid_argument).
  TransferEventPublisher(std::shared_ptr<Transfer> inner,
                         std::shared_ptr<const TransferConfigProperties> request,
                         std::shared_ptr<IProgressThrottler> throttler);
  ~TransferEventPublisher() override;

  // Once, before the transfer starts: takes the progress period and the
  // transfer type from the request and fills the handler tables.
  void init();

  // Throw std::invalid_argument for an empty subscriber and std::logic_error
  // for a publisher no shared pointer owns.
  void subscribeForTransferEvents(EventHandler handler) override;
  void subscribeForTransferStateEvents(StateHandler handler) override;
  void subscribeForTransferErrors(ErrorHandler handler) override;
  void subscribeForTransferProgress(ProgressHandler handler) override;
  using TransferDecorator::subscribeForTransferErrors;
  using TransferDecorator::subscribeForTransferEvents;
  using TransferDecorator::subscribeForTransferProgress;
  using TransferDecorator::subscribeForTransferStateEvents;

  // Writes the manifest text of the transfer into the manifest folder's
  // "temp" subfolder and returns the file's path, also when writing failed.
  virtual std::string saveManifest(const std::string& transferId, const std::string& manifest);

 private:
  using EventMaker = std::function<std::shared_ptr<AppTransferEvent>(const TransferEvent&)>;
  using StateMaker = std::function<std::shared_ptr<AppTransferEvent>(const TransferStateEvent&)>;

  void onEvent(const std::shared_ptr<TransferEvent>& event);
  void onState(const std::shared_ptr<TransferStateEvent>& state);
  void onError(const std::shared_ptr<TransferError>& error);
  void onProgress(const std::shared_ptr<TransferProgress>& progress);
  void publishManifest();

  std::shared_ptr<AppTransferEvent> onPreTransferEvent(const TransferEvent& event);
  std::shared_ptr<AppTransferEvent> onTransferQueuedEvent(const TransferEvent& event);
  std::shared_ptr<AppTransferEvent> onBasicEvent(const TransferEvent& event);
  std::shared_ptr<AppTransferEvent> onRestartEvent(const TransferEvent& event);
  std::shared_ptr<AppTransferEvent> onPostTransferEvent(const TransferEvent& event);
  std::shared_ptr<AppTransferEvent> onStartedState(const TransferStateEvent& state);
  std::shared_ptr<AppTransferEvent> onFinalState(const TransferStateEvent& state);

  std::weak_ptr<TransferEventPublisher> self();
  // The subscription handed to the inner transfer: `on`, then the subscriber.
  template <typename Notification, typename Handler>
  Handler wrap(Handler subscriber,
               void (TransferEventPublisher::*on)(const std::shared_ptr<Notification>&));

  std::shared_ptr<IProgressThrottler> throttler;
  std::map<int, EventMaker> eventHandlers;
  std::map<int, StateMaker> stateHandlers;
  const std::shared_ptr<const TransferConfigProperties> request;
  std::string transferType;
  std::shared_ptr<logger::logger> logger_;
};
