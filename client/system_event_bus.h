#pragma once
// The in-process broker of SystemCommand values: publishing hands the command
// to every subscriber of the process-wide SystemCommand topic on the shared
// event worker, without waiting. Registered as "18ISystemEventBroker".

#include <cstdint>
#include <memory>

#include "client/system_command.h"
#include "foundation/logging/logger.h"
#include "framework/process/base_zelk_event_bus.h"

class ISystemEventHandler {
 public:
  virtual ~ISystemEventHandler() = default;
  virtual void handleSystemCommand(SystemCommand command) = 0;
};

// What a handler hands to the broker; the id is 0 while not registered.
struct SystemEventRegistration {
  ISystemEventHandler* handler = nullptr;
  std::uint64_t subscription = 0;
};

class ISystemEventBroker {
 public:
  virtual ~ISystemEventBroker() = default;
  virtual void registerHandler(SystemEventRegistration& registration) = 0;
  // Once it returned, the handler is never called again.
  virtual void removeHandler(SystemEventRegistration& registration) = 0;
  // Ignored once the bus has stopped. Throws std::logic_error when the shared
  // event worker is not running.
  virtual void publish(SystemCommand command) = 0;
};

class SystemEventBus : public BaseZELKEventBus, public ISystemEventBroker {
 public:
  SystemEventBus();

  std::string getName() const override { return "SystemEventBus"; }

  void registerHandler(SystemEventRegistration& registration) override;
  void removeHandler(SystemEventRegistration& registration) override;
  void publish(SystemCommand command) override;

 private:
  std::shared_ptr<logger::logger> logger_;
};
