#pragma once
// The transfer event bus: carries the transfer client's transfer and progress
// events to every registered handler on the shared event worker, in
// publication order and, within one publication, in registration order.
// Registered in the module registry as "23IAppTransferEventBroker".
//
// The bus does not own handlers. Once a remove call has returned, the handler
// is never called again (queued deliveries are dropped, one in progress is
// waited for), so a handler removes itself before it goes away.

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/logging/logger.h"
#include "framework/process/app_events.h"
#include "framework/process/base_zelk_event_bus.h"

class IEventHandler {
 public:
  virtual ~IEventHandler() = default;
  std::uint64_t transferEventSubscription = 0;  // 0 while not registered
};

class IProgressEventHandler : public IEventHandler {
 public:
  std::uint64_t progressEventSubscription = 0;  // 0 while not registered
};

class IAppTransferEventHandler : public IProgressEventHandler {
 public:
  virtual void onTransferEvent(std::shared_ptr<AppTransferEvent> event) = 0;
  virtual void onProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) = 0;
};

class IAppTransferEventBroker {
 public:
  // Registering a handler that is registered already replaces its
  // subscription, so it never receives an event twice.
  virtual void registerTransferEventHandler(IAppTransferEventHandler* handler) = 0;
  virtual void registerProgressEventHandler(IAppTransferEventHandler* handler) = 0;
  virtual void removeTransferEventHandler(IAppTransferEventHandler* handler) = 0;
  virtual void removeProgressEventHandler(IAppTransferEventHandler* handler) = 0;
  // Ignored once the bus has stopped.
  virtual void publishTransferEvent(std::shared_ptr<AppTransferEvent> event) = 0;
  virtual void publishProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) = 0;

 protected:
  ~IAppTransferEventBroker() = default;
};

class TransferZELKEventBus : public BaseZELKEventBus, public IAppTransferEventBroker {
 public:
  TransferZELKEventBus();

  std::string getName() const override { return "TransferZELKEventBus"; }

  void registerTransferEventHandler(IAppTransferEventHandler* handler) override;
  void registerProgressEventHandler(IAppTransferEventHandler* handler) override;
  void removeTransferEventHandler(IAppTransferEventHandler* handler) override;
  void removeProgressEventHandler(IAppTransferEventHandler* handler) override;
  void publishTransferEvent(std::shared_ptr<AppTransferEvent> event) override;
  void publishProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) override;

 private:
  bool registered(const std::uint64_t& number);

  std::shared_ptr<logger::logger> logger_;
  std::mutex numbersMutex_;  // guards the handlers' subscription numbers
};
