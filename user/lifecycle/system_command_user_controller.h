#pragma once
// Carries out the system commands the user interface posts on the command
// bus: quit (9), debug mode (10), clear logs (11), save logs (12) and the
// network-change notice (17). Quit and network change go to BrevantoClient
// as the remote commands "shutdown" and "network_changed"; the answer to
// "shutdown" goes back as the reply to the quit request, exactly once, also
// when the channel's time-out ends the wait:
//   "ok"      the quit is kept on disk (framework/process/quit_marker.h), the
//             launch agent is unloaded and every messaging session left;
//   "timeout" the same, plus "quitError" naming the local API port;
//   other     (BrevantoClient refuses while transfers run) only the status.
// "maintenance_shutdown" from BrevantoClient is answered "ok" at once, then
// posted to the interface as type 13.
// Registered as "27SystemCommandUserController".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/logfiles/clear_log_service.h"
#include "foundation/logfiles/compress_log_service.h"
#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "foundation/module/presence.h"
#include "foundation/module/user_command_message.h"
#include "framework/link/remote_command.h"
#include "framework/process_control/auto_launch_registration.h"
#include "framework/process_control/debug_mode_service.h"

class SystemCommandUserController : public IProcessModule {
 public:
  // `leaveAllSessions` has every messaging session leave its subscribe
  // channel; `registration` replaces the user's launch agent (tests).
  explicit SystemCommandUserController(
      std::function<void()> leaveAllSessions = {},
      std::shared_ptr<AutoLaunchRegistration> registration = nullptr);

  std::string getName() const override { return "SystemCommandUserController"; }
  void initialize() override;
  void start() override;
  void stop() override;
  void cleanup() override {}

  void handleQuitRequest(const UserCommandMessage& message);
  void handleDebugModeRequest(const UserCommandMessage& message);
  void handleClearLogRequest(const UserCommandMessage& message);
  void handleSaveLogRequest(const UserCommandMessage& message);
  void handleNetworkChangeEvent(const UserCommandMessage& message);
  void handleMaintenanceShutdownRequest(std::shared_ptr<CommandRequest> request);
  void onQuitResponse(std::shared_ptr<CommandResponse> response, UserCommandMessage message);

 private:
  std::function<void()> leaveAllSessions_;
  std::shared_ptr<AutoLaunchRegistration> registration_;
  std::shared_ptr<logger::logger> logger_;
  std::uint64_t quitId_ = 0, debugId_ = 0, clearId_ = 0, saveId_ = 0, networkId_ = 0;
  DebugModeService debugMode_;
  ClearLogService clearLog_;
  CompressLogService saveLog_;
  // What the bus's deliveries reach the controller through.
  Presence<SystemCommandUserController> presence_{this};
};
