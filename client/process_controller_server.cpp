/*
 * Sets up the client's modules and ties two lifetimes to the controller: that of the transfer
 * library, from constructor to destructor, and that of the system command subscription. The
 * subscription is taken in initialize and dropped in stop or, at the latest, in the destructor.
 * Commands that arrive in between are turned into notifications for the main thread, which does
 * the actual work.
 */
#include "client/process_controller_server.h"

#include "client/system_command_client_controller.h"
#include "client/system_event_bus.h"
#include "client/transfer_manager.h"
#include "client/transfer_request_handler.h"
#include "client/ws_app_listener.h"
#include "foundation/module/ioc_container.h"
#include "foundation/config/json_config.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/link/session_controller.h"
#include "framework/process/app_path_configurator.h"
#include "framework/process/event_notifier.h"
#include "framework/process/transfer_event_bus.h"
#include "framework/process/zelk_topic.h"
#include "net/httpclient/http_client.h"
#include "net/proxy/proxy_service.h"
#include "transferlib/transfer_library.h"

ProcessControllerServer::ProcessControllerServer(const std::string& loggerName)
    : ProcessControllerBase(loggerName), logger_(logger::getLogger(loggerName)) {
  Brevanto::Dvt::TransferLibrary::initialize();
}

ProcessControllerServer::~ProcessControllerServer() {
  try {
    // A std::exception is caught and logged here, because one that left the destructor would end
    // the process through std::terminate.
    Brevanto::Dvt::TransferLibrary::cleanup();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("error in TransferLibrary::cleanup: ", e.what());
  }
}

int ProcessControllerServer::createModules() {
  return createGuarded([this] {
    // The type in angle brackets is the one a module is published under, so other code asks for
    // the interface and not the class. WSAppListener goes in through addModule, which names no
    // such type.
    addAs<AppPathConfigurator>(std::make_shared<AppPathConfigurator>(basePath));
    addAs<IJsonConfig>(std::make_shared<JsonConfig>(getConfigFilePath()));
    addAs<IEventNotifier>(std::make_shared<EventNotifier>());
    addAs<ProxyService>(std::make_shared<ProxyService>());
    addAs<IRemoteCmdChannel>(std::make_shared<RemoteCmdChannel>());
    addAs<ISessionController>(std::make_shared<SessionController>());
    addModule(std::make_shared<WSAppListener>());
    addAs<SystemCommandClientController>(std::make_shared<SystemCommandClientController>());
    addAs<IAppTransferEventBroker>(std::make_shared<TransferZELKEventBus>());
    addAs<ISystemEventBroker>(std::make_shared<SystemEventBus>());
    // Being virtual, this call lets a subclass choose other transfer modules while they keep their
    // place in the order.
    addTransferModules();
    addAs<IHttpClientAdapter>(std::make_shared<HttpClient>());
  });
}

void ProcessControllerServer::addTransferModules() {
  addAs<ITransferManager>(std::make_shared<TransferManager>());
  addAs<ITransferRequestHandler>(std::make_shared<TransferRequestHandler>());
}

// The controller's log lines keep the name they have on every platform.
ProcessControllerServerLinux::ProcessControllerServerLinux(NotifyMainThread notify)
    : ProcessControllerServer("ProcessControllerServerMac"), notify_(std::move(notify)) {}

// The subscribed callback holds a bare this, so it must be gone before the members are destroyed.
ProcessControllerServerLinux::~ProcessControllerServerLinux() { unsubscribe(); }

// Zero stands for no subscription. Setting it back makes repeated calls harmless: after stop, the
// call from the destructor returns at once.
void ProcessControllerServerLinux::unsubscribe() {
  if (systemCommandSubscription_ == 0) return;
  Utilities::ZELK::Topic<SystemCommand>::getInstance().unsubscribe(systemCommandSubscription_);
  systemCommandSubscription_ = 0;
}

int ProcessControllerServerLinux::initialize() {
  const std::uint64_t subscription = Utilities::ZELK::Topic<SystemCommand>::getInstance().subscribe(
      [this](const SystemCommand& command) { onSystemCommand(command); });
  // Drops the subscription of an earlier initialize, so that a command is not relayed twice. The
  // new id is stored only afterwards; stored before, it would be the one dropped.
  unsubscribe();
  systemCommandSubscription_ = subscription;
  // The modules come after the subscription, so a command published while they initialise is
  // already relayed.
  return ProcessControllerServer::initialize();
}

int ProcessControllerServerLinux::stop() {
  unsubscribe();
  return ProcessControllerServer::stop();
}

// Restart (0) and Shutdown (3) are passed on; Pause (1), Resume (2) and unknown values have no
// effect here.
void ProcessControllerServerLinux::onSystemCommand(const SystemCommand& command) {
  if (command.command == SystemCommand::Restart) notify_(Notification::restart);
  if (command.command == SystemCommand::Shutdown) notify_(Notification::shutdown);
}
