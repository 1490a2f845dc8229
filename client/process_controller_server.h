#pragma once
// The process controller of BrevantoClient: decides its modules, the order
// they are created in (and so initialised, started, stopped and cleaned up)
// and the registry key each is published under; the life cycle itself is
// ProcessControllerBase's. ProcessControllerServerLinux adds the relay of
// system commands (Restart, Shutdown) to the program's main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/system_command.h"
#include "framework/process/process_controller_base.h"

class ProcessControllerServer : public ProcessControllerBase {
 public:
  // Starts the transfer library, which lives as long as the controller; on
  // the main thread, which stays attached to the engine. Throws what the
  // library's start throws.
  explicit ProcessControllerServer(const std::string& loggerName);
  // Ends the transfer library, then the modules go.
  ~ProcessControllerServer() override;

 protected:
  int createModules() override;
  // The transfer modules, one line each, between the system event bus and
  // the HTTP client: the transfer manager ("16ITransferManager"), then the
  // transfer request handler ("23ITransferRequestHandler"), which needs it.
  virtual void addTransferModules();

 private:
  std::shared_ptr<logger::logger> logger_;
};

class ProcessControllerServerLinux : public ProcessControllerServer {
 public:
  // What the main thread is asked to do; called on the event worker and
  // must not wait.
  enum class Notification { restart, shutdown };
  using NotifyMainThread = std::function<void(Notification)>;

  explicit ProcessControllerServerLinux(NotifyMainThread notify);
  ~ProcessControllerServerLinux() override;

  // Subscribes to system commands, then initialises the modules.
  int initialize() override;
  // Drops the subscription, then stops the modules.
  int stop() override;

  void onSystemCommand(const SystemCommand& command);

 private:
  void unsubscribe();

  NotifyMainThread notify_;
  std::uint64_t systemCommandSubscription_ = 0;
};
