/*
 * Creates the modules of the client process in a fixed order, and hands each one both to the base
 * class's module list and to the IoC container under a key type. The transfer adapter is the one
 * module whose class depends on testMode. An exception during creation is logged and turned into
 * the result 1; what was added before it is not removed here.
 */
#include "framework/process_controller_client.h"

#include <exception>

#include "foundation/ioc_container.h"
#include "foundation/json_config.h"
#include "framework/app_path_configurator.h"
#include "framework/event_notifier.h"
#include "framework/session_controller.h"
#include "framework/task_scheduler.h"
#include "framework/transfer_event_bus.h"
#include "framework/user_module_stand_ins.h"
#include "framework/user_remote_cmd_channel.h"
#include "framework/ws_agent_interface.h"
#include "net/httpclient/http_client.h"
#include "net/proxy/proxy_service.h"

ProcessControllerClient::ProcessControllerClient(const std::string& loggerName)
    : ProcessControllerBase(loggerName), logger_(logger::getLogger(loggerName)) {}

// testMode has to be settled before createModules runs, since the choice is made once, there. Both
// classes are returned as ApiTransferAdapter, so the registration is the same for either.
std::shared_ptr<ApiTransferAdapter> ProcessControllerClient::createApiTransferAdapter() {
  if (testMode) {
    if (logger_->isEnabled(logger::INFO)) logger_->info("Test mode skip file injection check");
    return std::make_shared<ApiTransferAdapter>();
  }
  return std::make_shared<ApiTransferAdapterSecure>();
}

namespace {

// Lists the module, then registers it under the key of `Key`.
template <typename Key, typename Module>
void addAs(std::shared_ptr<Module> module, const std::function<void(std::shared_ptr<IProcessModule>)>& add) {
  // List and container share ownership of one object. Key must be Module itself or a base it
  // converts to, otherwise the next line does not compile.
  add(module);
  ioc::Container::add<Key>(std::shared_ptr<Key>(module));
}

}  // namespace

int ProcessControllerClient::createModules() {
  // Lets the free helper addAs reach this object's addModule.
  const auto add = [this](std::shared_ptr<IProcessModule> module) { addModule(std::move(module)); };
  try {
    // Order matters to a constructor that looks up another module in the container: it can find
    // only keys registered above its own line. Check such lookups before moving an entry.
    addAs<AppPathConfigurator>(std::make_shared<AppPathConfigurator>(basePath), add);
    addAs<IJsonConfig>(std::make_shared<JsonConfig>(getConfigFilePath()), add);
    addAs<IEventNotifier>(std::make_shared<EventNotifier>(), add);
    addAs<ProxyService>(std::make_shared<ProxyService>(), add);
    addAs<IRemoteCmdChannel>(std::make_shared<UserRemoteCmdChannel>(), add);
    addAs<IHttpClientAdapter>(std::make_shared<HttpClient>(), add);
    // The explicit shared_ptr takes ownership of what create() returns and gives addAs the
    // argument type it deduces Module from.
    addAs<AutoUpdateService>(std::shared_ptr<AutoUpdateService>(AutoUpdateService::create()), add);
    addAs<IDVRestClient>(std::make_shared<DVRestClient>(), add);
    addAs<WSAgentInterface>(std::make_shared<WSAgentInterface>(basePath), add);
    addAs<SystemCommandUserController>(std::make_shared<SystemCommandUserController>(), add);
    addAs<IAppTransferEventBroker>(std::make_shared<TransferZELKEventBus>(), add);
    addAs<TaskScheduler>(std::make_shared<TaskScheduler>(), add);
    addAs<MsgProvider>(std::make_shared<MsgProvider>(), add);
    addAs<UserAppStateMachine>(std::make_shared<UserAppStateMachine>(), add);
    addAs<ITransferEventDelegator>(std::make_shared<TransferEventDelegator>(), add);
    addAs<IApiTransferAdapter>(createApiTransferAdapter(), add);
    addAs<AutoDeliveryAdapter>(std::make_shared<AutoDeliveryAdapter>(), add);
    addAs<ManifestQueue>(std::make_shared<ManifestQueue>(), add);
    addAs<ISessionController>(std::make_shared<SessionController>(), add);
    addAs<WSBrowserListener>(std::make_shared<WSBrowserListener>(), add);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to create modules: ", e.what());
    return 1;
  } catch (...) {
    // Catches what does not derive from std::exception, so a failed constructor still ends in the
    // result 1.
    if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to create modules");
    return 1;
  }
  return 0;
}
