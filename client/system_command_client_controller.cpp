/*
 * Answers two link commands that end the client. A plain shutdown is decided at once: the transfer
 * manager may refuse it, otherwise the quit is recorded, the watchdog sessions are told and the
 * requester gets its answer. A maintenance shutdown is first forwarded over the channel; its
 * response is then held back until all transfers have completed, and only then returned to the
 * watchdog. Both paths finish by publishing Shutdown after the answer is sent.
 * pendingSubscription_, guarded by pendingMutex_, is the state kept between the steps of the
 * maintenance path.
 */
#include "client/system_command_client_controller.h"

#include <json/value.h>

#include <atomic>

#include "client/i_transfer_manager.h"
#include "client/system_event_bus.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "foundation/module/process_names.h"
#include "framework/link/agent_command.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/link/session_controller.h"
#include "framework/process/app_environment.h"
#include "framework/process/event_json_converter.h"
#include "framework/process/quit_marker.h"
#include "requests/link_commands.h"

SystemCommandClientController::SystemCommandClientController()
    : logger_(logger::getLogger("SystemCommandClientController")) {}

void SystemCommandClientController::start() { registerCommandHandlers(); }

void SystemCommandClientController::stop() {
  // The handlers go first, then the subscription that a maintenance shutdown may have left
  // waiting; the callbacks of both hold a bare this.
  unregisterCommandHandlers();
  releasePendingSubscription();
}

void SystemCommandClientController::registerCommandHandlers() {
  auto channel = ioc::Container::get<IRemoteCmdChannel>();
  channel->registerCommandHandler(link_commands::kShutdown,
                                  [this](std::shared_ptr<CommandRequest> r) { handleShutdown(r); });
  channel->registerCommandHandler(
      link_commands::kMaintenanceShutdown,
      [this](std::shared_ptr<CommandRequest> r) { handleMaintenanceShutdown(r); });
}

void SystemCommandClientController::unregisterCommandHandlers() {
  auto channel = ioc::Container::get<IRemoteCmdChannel>();
  channel->unregisterCommandHandler(link_commands::kShutdown);
  channel->unregisterCommandHandler(link_commands::kMaintenanceShutdown);
}

// Gives null when the lookup throws std::out_of_range, which the callers take to mean that there
// are no transfers to close or cancel. Other exceptions pass through.
std::shared_ptr<ITransferManager> SystemCommandClientController::transferManager() {
  try {
    return ioc::Container::get<ITransferManager>();
  } catch (const std::out_of_range&) {
    return nullptr;
  }
}

void SystemCommandClientController::handleShutdown(std::shared_ptr<CommandRequest> request) {
  auto response = std::make_shared<CommandResponse>(request);
  auto channel = ioc::Container::get<IRemoteCmdChannel>();
  auto manager = transferManager();
  // Decided with transfer start under one lock: no transfer starts after an
  // accepted shutdown, so none is finalised without being cancelled.
  if (manager && !manager->closeForShutdown()) {
    // A refused shutdown ends here with an error answer: no quit is recorded, no watchdog is told
    // and no command is published, so the client keeps running.
    response->setStatus(CommandStatus::error);
    channel->sendResponse(response);
    return;
  }
  // Before the answer: from here on no check may start the product again,
  // however the programs' ends fall around it.
  const std::string unrecorded = QuitMarker(*AppEnvironment::create()).record();
  // record returns a text when it could not keep the quit. That is logged, and the shutdown goes
  // on regardless.
  if (!unrecorded.empty() && logger_->isEnabled(logger::ERROR))
    logger_->error("The user's quit cannot be kept: ", unrecorded);
  sendShutdownStatus();
  response->setStatus(CommandStatus::ok);
  channel->sendResponse(response);
  // Published last because it leads to the modules being stopped, and the answer above still needs
  // the channel.
  publishSystemCommand(SystemCommand::Shutdown);
}

void SystemCommandClientController::sendShutdownStatus() {
  auto sessions =
      ioc::Container::get<ISessionController>()->findSessionsByName(process_names::kWatchdog);
  if (sessions.empty()) {
    // The usual case: this product's watchdog keeps no session on the link
    // and learns of the quit from the launch agent (watchdog/main.cpp).
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Cannot send shutdown command to \"", process_names::kWatchdog,
                     "\" sessions. No open sessions available.");
    }
    return;
  }
  Json::Value status;
  JsonConverter<SystemStatusEvent>().toJson(SystemStatusEvent(link_words::kShutDown), status);
  for (const auto& session : sessions) {
    // A session that cannot be reached is logged and the loop goes on, so one failure neither
    // keeps the others uninformed nor stops the shutdown.
    if (session->sendJson(status)) {
      if (logger_->isEnabled(logger::TRACE)) {
        logger_->trace("sent shutdown command to session with name \"", process_names::kWatchdog,
                       "\", id \"", session->getId(), "\"");
      }
    } else if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Failed to send shutdown command to session with name \"",
                     process_names::kWatchdog, "\", id \"", session->getId(), "\"");
    }
  }
}

// Returns without answering; the rest happens in the callback once the response arrives. The
// session id is captured by value because the callback can outlive this call.
void SystemCommandClientController::handleMaintenanceShutdown(
    std::shared_ptr<CommandRequest> request) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("forwarding MAINTENANCE_SHUTDOWN command request");
  // The answer goes back to the watchdog session the request came on.
  const std::string watchdogSession = request->getOriginSessionId();
  ioc::Container::get<IRemoteCmdChannel>()->sendRequest(
      request, [this, watchdogSession](std::shared_ptr<CommandResponse> response) {
        onMaintenanceShutdownResponse(response, watchdogSession);
      });
}

void SystemCommandClientController::onMaintenanceShutdownResponse(
    std::shared_ptr<CommandResponse> response, const std::string& watchdogSession) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("forwarding MAINTENANCE_SHUTDOWN command response");
  // A delivery already queued may still come after the unsubscribe: the
  // answer goes back once.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Subscribed before the cancelling below, because the completion may be announced while
  // cancelAllTransfers is still running. In the opposite order it could be missed, and the
  // watchdog would get no answer.
  const std::uint64_t subscription = ioc::Container::get<IEventNotifier>()->subscribe(
      UserCommandType::ALL_TRANSFERS_COMPLETED,
      [this, response, watchdogSession, answered](const UserCommandMessage&) {
        // exchange returns the old value: the first delivery gets false and answers, a second gets
        // true and does nothing.
        if (!answered->exchange(true)) onAllTransfersCompleted(response, watchdogSession);
      });
  std::uint64_t replaced = 0;
  {
    // Keeps at most one subscription on record. If 7 was pending and 9 is new, replaced becomes 7
    // and is unsubscribed, and 9 stays. The unsubscribe happens outside the lock, so the mutex is
    // not held during a call into the notifier.
    std::lock_guard<std::mutex> lock(pendingMutex_);
    replaced = pendingSubscription_;
    pendingSubscription_ = subscription;
  }
  if (replaced != 0) ioc::Container::get<IEventNotifier>()->unsubscribe(replaced);
  auto manager = transferManager();
  if (manager) {
    manager->cancelAllTransfers();
  } else {
    // Nothing runs: the announcement the manager would make comes from here.
    ioc::Container::get<IEventNotifier>()->notify(
        UserCommandMessage(UserCommandType::ALL_TRANSFERS_COMPLETED));
  }
}

void SystemCommandClientController::onAllTransfersCompleted(
    std::shared_ptr<CommandResponse> response, const std::string& watchdogSession) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("No transfers running. Sending MAINTENANCE_SHUTDOWN response");
  releasePendingSubscription();
  // The response belongs to the forwarded request, so it is addressed anew to the session that
  // first asked, before it is sent.
  response->setSessionName(process_names::kWatchdog);
  response->setOriginSessionId(watchdogSession);
  ioc::Container::get<IRemoteCmdChannel>()->sendResponse(response);
  publishSystemCommand(SystemCommand::Shutdown);
}

// Takes the id out and leaves 0 in one step under the lock. When stop and onAllTransfersCompleted
// come here together, one gets the id and unsubscribes, and the other finds 0 and does nothing.
void SystemCommandClientController::releasePendingSubscription() {
  std::uint64_t subscription = 0;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    std::swap(subscription, pendingSubscription_);
  }
  if (subscription != 0) ioc::Container::get<IEventNotifier>()->unsubscribe(subscription);
}

void SystemCommandClientController::publishSystemCommand(std::int32_t command) {
  ioc::Container::get<ISystemEventBroker>()->publish(SystemCommand(command));
}
