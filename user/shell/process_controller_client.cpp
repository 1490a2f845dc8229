/*
 * Builds the user program's modules one after another and publishes each under the type named in
 * the angle brackets of addAs. The sequence is also the order of their life cycle, so moving a
 * line changes when that module is initialised, started and stopped. Two of the objects are
 * published under a second key as well, and two callbacks look up modules made further down when
 * they are called, not while the list is built. testMode decides which browser transfer adapter is
 * made, so it must be set before createModules runs.
 */
#include "user/shell/process_controller_client.h"

#include <exception>

#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/session_controller.h"
#include "framework/process/app_path_configurator.h"
#include "framework/process/event_notifier.h"
#include "framework/process/task_scheduler.h"
#include "framework/process/transfer_event_bus.h"
#include "net/httpclient/http_client.h"
#include "net/proxy/proxy_service.h"
#include "user/autodelivery/auto_delivery_adapter.h"
#include "user/autodelivery/hot_folder_generator.h"
#include "user/browser/api_transfer_adapter_secure.h"
#include "user/browser/ws_browser_listener.h"
#include "user/lifecycle/auto_update_service.h"
#include "user/lifecycle/system_command_user_controller.h"
#include "user/messaging/msg_provider.h"
#include "user/messaging/page_links.h"
#include "user/portal/manifest_queue.h"
#include "user/portal/manifest_rest_call.h"
#include "user/portal/transfer_event_delegator.h"
#include "user/portal/dv_rest_client.h"
#include "user/shell/user_remote_cmd_channel.h"
#include "user/shell/ws_agent_interface.h"
#include "user/ui/user_app_state_machine.h"

ProcessControllerClient::ProcessControllerClient(const std::string& loggerName)
    : ProcessControllerBase(loggerName), logger_(logger::getLogger(loggerName)) {}

// Reads testMode once, when createModules reaches the adapter: changing the flag afterwards leaves
// the adapter already made in place. Being virtual, it lets a derived controller put in another
// adapter without touching the order of the modules.
std::shared_ptr<ApiTransferAdapter> ProcessControllerClient::createApiTransferAdapter() {
  if (testMode) {
    if (logger_->isEnabled(logger::INFO)) logger_->info("Test mode skip file injection check");
    return std::make_shared<ApiTransferAdapter>();
  }
  return std::make_shared<ApiTransferAdapterSecure>();
}

int ProcessControllerClient::createModules() {
  return createGuarded([this] {
    addAs<AppPathConfigurator>(std::make_shared<AppPathConfigurator>(basePath));
    addAs<IJsonConfig>(std::make_shared<JsonConfig>(getConfigFilePath()));
    addAs<IEventNotifier>(std::make_shared<EventNotifier>());
    addAs<ProxyService>(std::make_shared<ProxyService>());
    addAs<IRemoteCmdChannel>(std::make_shared<UserRemoteCmdChannel>());
    addAs<IHttpClientAdapter>(std::make_shared<HttpClient>());
    AutoUpdateService::Options updates;
    // The application expires with the certificate the page's listener
    // presents: a module made after this one, looked up at each offer.
    updates.browserCertificatePem = [] {
      return ioc::Container::get<WSBrowserListener>()->certificatePem();
    };
    // The shared_ptr takes ownership of what create returns. The options are moved in, so every
    // callback has to be set on them before this line.
    addAs<AutoUpdateService>(
        std::shared_ptr<AutoUpdateService>(AutoUpdateService::create(std::move(updates))));
    addAs<IDVRestClient>(std::make_shared<DVRestClient>());
    auto agent = std::make_shared<WSAgentInterface>(basePath);
    addAs<WSAgentInterface>(agent);
    // A second key for the same object, given to the container directly: the agent stays one
    // module with one place in the life cycle, whichever key it is looked up by.
    ioc::Container::add<IInteractiveRequestSource>(agent);
    // MsgProvider is made a few lines below, so the callback looks it up when it runs; looking it
    // up here would come before it is registered.
    addAs<SystemCommandUserController>(std::make_shared<SystemCommandUserController>(
        [] { ioc::Container::get<MsgProvider>()->leaveAllSessions(); }));
    addAs<IAppTransferEventBroker>(std::make_shared<TransferZELKEventBus>());
    addAs<TaskScheduler>(std::make_shared<TaskScheduler>());
    addAs<MsgProvider>(std::make_shared<MsgProvider>());
    addAs<UserAppStateMachine>(std::make_shared<UserAppStateMachine>());
    addAs<ITransferEventDelegator>(std::make_shared<TransferEventDelegator>());
    addAs<IApiTransferAdapter>(createApiTransferAdapter());
    // Gets a factory, not a generator: each call makes a new HotFolderGenerator, so callers share
    // none through it.
    addAs<AutoDeliveryAdapter>(std::make_shared<AutoDeliveryAdapter>(
        AutoDeliveryTiming{}, [] { return std::make_shared<HotFolderGenerator>(); }));
    addAs<ManifestQueue>(std::make_shared<ManifestQueue>(std::make_shared<ManifestRestCall>()));
    addAs<ISessionController>(std::make_shared<SessionController>());
    // Also the message provider's browser endpoint: verified page
    // connections become the provider's WebSocket sessions.
    auto browser = std::make_shared<WSBrowserListener>();
    addAs<WSBrowserListener>(browser);
    ioc::Container::add<IBrowserEndpoint>(browser);
  });
}
