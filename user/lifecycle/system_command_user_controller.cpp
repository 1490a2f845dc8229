/*
 * Connects the user interface's system commands with the remote command channel and the local log
 * and debug services. Bus messages arrive through the presence; quit and network change travel on
 * as remote commands, while the log and debug requests are handled here. A quit comes back through
 * onQuitResponse, which does the local part of quitting before it replies. start and stop must
 * pair up, since the channel's handler holds a plain pointer to the controller.
 */
#include "user/lifecycle/system_command_user_controller.h"

#include <atomic>
#include <exception>

#include "foundation/config/i_json_config.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process/quit_marker.h"
#include "framework/process_control/log_clearing.h"
#include "platform/xdg_folders.h"
#include "requests/link_commands.h"
#include "user/ui/gui_texts.h"

namespace {

std::shared_ptr<const LinuxAppEnvironment> environment() {
  return std::make_shared<LinuxAppEnvironment>();
}

}  // namespace

// The two log services are set up once, here, with the folders known at construction. A
// registration passed in is kept; without one, initialize makes the user's, and until then the
// quit path skips the unloading.
SystemCommandUserController::SystemCommandUserController(
    std::function<void()> leaveAllSessions, std::shared_ptr<AutoLaunchRegistration> registration)
    : leaveAllSessions_(std::move(leaveAllSessions)),
      registration_(std::move(registration)),
      logger_(logger::getLogger("SystemCommandUserController")),
      clearLog_(makeClearLogService(environment())),
      saveLog_(fileops::FilePath(platform::productLogFolder().string()),
               environment()->getTransferLogFolder()) {}

void SystemCommandUserController::initialize() {
  if (!registration_) registration_ = std::make_shared<UserAgentRegistration>();
}

void SystemCommandUserController::start() {
  auto bus = ioc::Container::get<IEventNotifier>();
  using Self = SystemCommandUserController;
  quitId_ = bus->subscribe(UserCommandType::QUIT, presence_.bind(&Self::handleQuitRequest));
  debugId_ =
      bus->subscribe(UserCommandType::DEBUG_MODE, presence_.bind(&Self::handleDebugModeRequest));
  clearId_ =
      bus->subscribe(UserCommandType::CLEAR_LOGS, presence_.bind(&Self::handleClearLogRequest));
  saveId_ = bus->subscribe(UserCommandType::SAVE_LOGS, presence_.bind(&Self::handleSaveLogRequest));
  networkId_ = bus->subscribe(UserCommandType::NETWORK_IP_CHANGED,
                              presence_.bind(&Self::handleNetworkChangeEvent));
  // Unlike the bus subscriptions this handler does not go through the presence: it captures this
  // directly, so stop has to unregister it before the controller is destroyed.
  ioc::Container::get<IRemoteCmdChannel>()->registerCommandHandler(
      link_commands::kMaintenanceShutdown, [this](std::shared_ptr<CommandRequest> request) {
        handleMaintenanceShutdownRequest(request);
      });
}

void SystemCommandUserController::stop() {
  auto bus = ioc::Container::get<IEventNotifier>();
  for (std::uint64_t id : {quitId_, networkId_, debugId_, clearId_, saveId_}) bus->unsubscribe(id);
  ioc::Container::get<IRemoteCmdChannel>()->unregisterCommandHandler(
      link_commands::kMaintenanceShutdown);
}

// Sends the shutdown command and leaves the rest to onQuitResponse. The lambda keeps copies of the
// message and of the shared flag, because the answer can come long after this call has returned.
void SystemCommandUserController::handleQuitRequest(const UserCommandMessage& message) {
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName(link_commands::kShutdown);
  // Exactly one reply, whichever comes first: the channel's callback (the
  // answer or "timeout") or a send that failed outright.
  auto replied = std::make_shared<std::atomic<bool>>(false);
  auto answer = [this, message, replied](std::shared_ptr<CommandResponse> response) {
    // exchange returns the old value: the first caller gets false and goes on, a second gets true
    // and does nothing.
    if (!replied->exchange(true)) onQuitResponse(response, message);
  };
  try {
    ioc::Container::get<IRemoteCmdChannel>()->sendRequest(request, answer);
  } catch (const std::exception& error) {
    logger_->error("quit request not sent: ", error.what());
    // A send that failed is treated like a time-out, so the user's quit is still recorded, the
    // auto-launch disabled and the error text with the port added.
    auto noAnswer = std::make_shared<CommandResponse>(request);
    noAnswer->setStatus(CommandStatus::timeout);
    answer(noAnswer);
  }
}

// A null response counts as an error, which leads to a reply with the status alone and changes
// nothing locally. The status is set before the try block, so the reply carries it even when a
// later step throws.
void SystemCommandUserController::onQuitResponse(std::shared_ptr<CommandResponse> response,
                                                 UserCommandMessage message) {
  const CommandStatus status = response ? response->status() : CommandStatus::error;
  message.setStatus(response ? response->getStatus() : command_status::word(status));
  try {
    if (status == CommandStatus::ok || status == CommandStatus::timeout) {
      // BrevantoClient kept it before its "ok"; without an answer it may not
      // have, and the processes are about to be ended.
      const std::string unrecorded = QuitMarker(*environment()).record();
      if (!unrecorded.empty()) logger_->error("The user's quit cannot be kept: ", unrecorded);
      // Without this the auto-launch could start the App again right after the user quit it.
      if (registration_ && registration_->plistExists()) {
        logger_->info("Disabling auto-launch mechanism because the App was quit from the menu");
        registration_->unloadPlist();
      }
      if (leaveAllSessions_) leaveAllSessions_();
    }
    if (status == CommandStatus::timeout) {
      message.setParam(gui_texts::kQuitError,
                       std::string(gui_texts::kQuitErrorHead) +
                           std::to_string(ioc::Container::get<IJsonConfig>()->getApiPort()) +
                           gui_texts::kQuitErrorTail);
    }
  } catch (const std::exception& error) {
    // The interface still gets its one reply.
    logger_->error("quit answer: ", error.what());
  }
  // Stands outside the try block, so an exception in any step above cannot cost the interface its
  // answer.
  ioc::Container::get<IEventNotifier>()->reply(message);
}

// The message's content is not read: each request switches the mode over, so a second one undoes
// the first.
void SystemCommandUserController::handleDebugModeRequest(const UserCommandMessage&) {
  debugMode_.toggleDebugMode();
}

// Leaves its request to clear the logs as flag files; no reply is sent from here.
void SystemCommandUserController::handleClearLogRequest(const UserCommandMessage&) {
  clearLog_.createFlagFiles();
}

void SystemCommandUserController::handleSaveLogRequest(const UserCommandMessage&) {
  saveLog_.compressLogs();
}

// Forwards the bare fact of the change. The payload goes to the debug log and not into the
// request, and the answer, which may be null, is merely logged.
void SystemCommandUserController::handleNetworkChangeEvent(const UserCommandMessage& message) {
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("SystemCommandUserController detects network changed: \n", message.getPayload());
  }
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName(link_commands::kNetworkChanged);
  ioc::Container::get<IRemoteCmdChannel>()->sendRequest(
      request, [this](std::shared_ptr<CommandResponse> response) {
        if (logger_->isEnabled(logger::DEBUG)) {
          logger_->debug("Remote command channel response: ",
                         response ? response->getStatus() : std::string("none"));
        }
      });
}

// The answer is sent before the interface is notified, and the notice repeats the status word that
// BrevantoClient was given.
void SystemCommandUserController::handleMaintenanceShutdownRequest(
    std::shared_ptr<CommandRequest> request) {
  auto response = std::make_shared<CommandResponse>(request);
  response->setStatus(CommandStatus::ok);
  ioc::Container::get<IRemoteCmdChannel>()->sendResponse(response);
  UserCommandMessage notice(UserCommandType::MAINTENANCE_SHUTDOWN);
  notice.setStatus(response->getStatus());
  ioc::Container::get<IEventNotifier>()->notify(notice);
}
