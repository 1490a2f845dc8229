#pragma once
// Handles the remote commands that stop the transfer client on behalf of the
// product's other programs. "shutdown" (from the user program) is refused
// while transfers run; otherwise the watchdog's sessions are told
// "shut_down", the command is answered "ok" and Shutdown is published.
// "maintenance_shutdown" (from the watchdog) is relayed to the user program;
// once it answered (or timed out), every transfer is cancelled and, when
// none is left, its answer goes back to the watchdog and Shutdown is
// published. Registered as "29SystemCommandClientController".

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/module/i_process_module.h"
#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "framework/link/remote_command.h"

class ITransferManager;

class SystemCommandClientController : public IProcessModule {
 public:
  SystemCommandClientController();

  std::string getName() const override { return "SystemCommandClientController"; }
  void initialize() override {}
  void start() override;
  void stop() override;
  void cleanup() override {}

  virtual void handleShutdown(std::shared_ptr<CommandRequest> request);
  virtual void registerCommandHandlers();
  virtual void unregisterCommandHandlers();

 private:
  void handleMaintenanceShutdown(std::shared_ptr<CommandRequest> request);
  void onMaintenanceShutdownResponse(std::shared_ptr<CommandResponse> response,
                                     const std::string& watchdogSession);
  void onAllTransfersCompleted(std::shared_ptr<CommandResponse> response,
                               const std::string& watchdogSession);
  void sendShutdownStatus();
  void publishSystemCommand(std::int32_t command);
  // Empty while the process has no transfer manager: then nothing runs.
  static std::shared_ptr<ITransferManager> transferManager();
  void releasePendingSubscription();

  std::mutex pendingMutex_;
  std::uint64_t pendingSubscription_ = 0;  // guarded by pendingMutex_
  std::shared_ptr<logger::logger> logger_;
};
