/*
 * Joins the session service to the two sources of page connections and to the command bus.
 * Initialization gives the service its host policy and callbacks before start opens the sources,
 * whose payloads and connections are then handed to the service to become sessions. Page requests
 * come back through wrapped handlers that note the originator before the subscriber runs; when a
 * page is lost, those notes go into a session timeout command and the session is closed. Callbacks
 * held by the service reach the provider through a shared relay, which the destructor cuts.
 */
#include "user/messaging/msg_provider.h"

#include <exception>
#include <stdexcept>

#include "foundation/config/i_json_config.h"
#include "foundation/format/json_forms.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "foundation/module/user_command_message.h"
#include "requests/messaging/provider_settings.h"
#include "user/messaging/page_links.h"
#include "user/messaging/service_config.h"

namespace {

// The module registered under T, or empty when there is none.
template <typename T>
std::shared_ptr<T> findModule() {
  try {
    return ioc::Container::get<T>();
  } catch (const std::out_of_range&) {
    // Only this exception counts as absence; anything else thrown by the lookup reaches the
    // caller.
    return nullptr;
  }
}

}  // namespace

MsgProvider::MsgProvider()
    : MsgProvider(std::make_shared<MessagingService::MessagingSessionService>()) {}

// The way back from the sessions' threads to the provider: sessions (and
// deliveries already queued on their channels) may outlive it.
struct MsgProvider::Relay {
  std::mutex mutex;
  // Guarded by the mutex; null from the provider's destructor on, which turns later calls into
  // no-ops.
  MsgProvider* provider = nullptr;

  template <typename F>
  void call(F f) {
    // Held for the whole of f, so the destructor waits for a running call and the provider stays
    // valid inside it. The mutex is not recursive: f must not enter call() again on the same
    // thread.
    std::lock_guard<std::mutex> lock(mutex);
    if (provider) f(*provider);
  }
};

MsgProvider::MsgProvider(std::shared_ptr<MessagingService::MessagingSessionService> service)
    : service(std::move(service)),
      logger(logger::getLogger("MsgProvider")),
      relay(std::make_shared<Relay>()) {
  relay->provider = this;
}

MsgProvider::~MsgProvider() {
  std::lock_guard<std::mutex> lock(relay->mutex);
  relay->provider = nullptr;
}

void MsgProvider::initialize() {
  // Without a configuration module the service keeps the policy it already has.
  if (auto config = findModule<IJsonConfig>()) {
    messaging::service_host_policy policy;
    policy.domains = config->getMessagingServiceHosts();
    service->setServiceHostPolicy(policy);
  }
  registerPresenceHandler();
  registerErrorHandler();
}

void MsgProvider::start() { registerConnectionHandlers(); }

void MsgProvider::stop() {
  // The sources go first, so that they start no new session while the service is stopping.
  unregisterConnectionHandlers();
  service->stop();
}

void MsgProvider::subscribe(const std::string& context, const Handler& handler) {
  if (!handler) throw std::invalid_argument("empty message handler");
  // The lambda owns the relay and a copy of the handler, never a plain pointer to the provider.
  // The handler runs after relay->call has returned, so it may take long or publish without
  // holding the relay's lock, and it still runs when the provider is gone; only the note is
  // skipped then.
  service->subscribe(context, [relay = relay, handler](const SessionMessage& m) {
    relay->call([&](MsgProvider& provider) {
      std::lock_guard<std::mutex> lock(provider.mutex);
      // The first request creates the entry and repeats add nothing: requests from "a", "b" and
      // "a" leave {a, b}.
      provider.sessionOriginators[m.sessionId].insert(m.originator);
    });
    handler(m);
  });
}

void MsgProvider::unsubscribe(const std::string& context) { service->unsubscribe(context); }

void MsgProvider::publish(const SessionMessage& m) {
  try {
    service->publish(m);
  } catch (const std::exception& e) {
    if (logger->isEnabled(logger::ERROR))
      logger->error("could not publish in session id: ", m.sessionId);
  }
}

void MsgProvider::leaveAllSessions() { service->leaveAllSessions(); }

void MsgProvider::registerErrorHandler() {
  service->onError([relay = relay](const messaging::messaging_error& e, const std::string& id) {
    relay->call([&](MsgProvider& provider) { provider.onError(e, id); });
  });
}

void MsgProvider::registerPresenceHandler() {
  service->setPresenceCallback(
      [relay = relay](const messaging::presence_event& e, const std::string& id) {
        relay->call([&](MsgProvider& provider) { provider.onPresenceEvent(e, id); });
      });
}

void MsgProvider::onError(const messaging::messaging_error& error, const std::string& sessionId) {
  // A service that cannot be reached is worth a warning: it is what the user
  // sees as a page that no longer answers.
  if (error.type == messaging::connection) {
    if (logger->isEnabled(logger::WARN)) {
      logger->warn("Error occurred in channel, error type: ", error.type,
                   ", error msg: ", error.message, ", session: ", sessionId);
    }
  } else if (logger->isEnabled(logger::ERROR)) {
    logger->error("Error occurred in channel, error type: ", error.type,
                  ", error msg: ", error.message, ", session: ", sessionId);
  }
}

void MsgProvider::onPresenceEvent(const messaging::presence_event& event,
                                  const std::string& sessionId) {
  if (logger->isEnabled(logger::TRACE)) {
    logger->trace("onPresenceEvent event: ", event.action, ", session: ", sessionId);
  }
  // Only these two actions mean a lost page; any other, such as "join", ends here after the trace.
  if (event.action != "timeout" && event.action != "leave") return;
  if (!service->hasSession(sessionId)) {
    // A second notice of the same loss (a leave, then its timeout).
    removeSessionOriginators(sessionId);
    return;
  }
  if (logger->isEnabled(logger::DEBUG))
    logger->debug("Handling presence timeout event for session: ", sessionId);
  // Must precede the removal below, because it reads the originators: erased first, the command
  // would carry an empty list.
  notifySessionTimeout(sessionId);
  removeSessionOriginators(sessionId);
  service->closeSession(sessionId);
}

void MsgProvider::notifySessionTimeout(const std::string& sessionId) {
  std::string joined;
  // Iterates over a copy in the set's sorted order, so "b" and "a" give "a,b". With no originators
  // the parameter is empty and the command still goes out.
  for (const auto& originator : getSessionOriginators(sessionId)) {
    if (!joined.empty()) joined += ",";
    joined += originator;
  }
  UserCommandMessage command(UserCommandType::SESSION_TIMEOUT);
  command.setParam("originatorset", joined);
  command.setParam("sessionid", sessionId);
  if (auto notifier = findModule<IEventNotifier>()) {
    notifier->notify(command);
  } else if (logger->isEnabled(logger::WARN)) {
    logger->warn("No command bus for the timeout of session: ", sessionId);
  }
}

void MsgProvider::removeSessionOriginators(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex);
  sessionOriginators.erase(sessionId);
}

std::set<std::string> MsgProvider::getSessionOriginators(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = sessionOriginators.find(sessionId);
  // Returns a copy made under the lock, so that callers can walk it while deliveries add
  // originators.
  return found == sessionOriginators.end() ? std::set<std::string>{} : found->second;
}

void MsgProvider::registerConnectionHandlers() {
  if (auto source = findModule<IInteractiveRequestSource>()) {
    // Both handlers hold plain this, not the relay, so stop() has to remove them before the
    // provider is destroyed.
    source->setInteractiveRequestHandler(
        [this](const std::string& payload) { onInteractiveRequest(payload); });
  }
  if (auto endpoint = findModule<IBrowserEndpoint>()) {
    endpoint->setNewConnectionHandler(
        [this](const std::shared_ptr<MessagingService::PageConnection>& c) {
          onBrowserConnection(c);
        });
  }
}

void MsgProvider::unregisterConnectionHandlers() {
  if (auto source = findModule<IInteractiveRequestSource>())
    source->removeInteractiveRequestHandler();
  if (auto endpoint = findModule<IBrowserEndpoint>()) endpoint->clearNewConnectionHandler();
}

void MsgProvider::onInteractiveRequest(const std::string& payload) {
  // A link's request is the page's input: what it holds that cannot be used
  // is a warning with its cause, not a fault of the program.
  Json::Value document;
  json_forms::read(payload, document);
  // An empty reason means the document is usable. Otherwise nothing of the payload is applied,
  // neither the listener's settings nor a session.
  if (const std::string why = messaging::whyRequestUnreadable(document); !why.empty()) {
    if (logger->isEnabled(logger::WARN)) logger->warn("Refused: ", why);
    return;
  }
  try {
    // Catches standard exceptions itself, so a bad websocket part does not keep the push-service
    // session below from being made.
    processWebsocketInfo(payload);
    service->createPubNubSession(payload);
  } catch (const messaging::request_refused& e) {
    if (logger->isEnabled(logger::WARN)) logger->warn("Refused a link's session: ", e.what());
  } catch (const std::exception& e) {
    if (logger->isEnabled(logger::ERROR)) logger->error("Error creating new session: ", e.what());
  }
}

void MsgProvider::onBrowserConnection(
    const std::shared_ptr<MessagingService::PageConnection>& connection) {
  try {
    service->createWebSocketSession(connection);
  } catch (const std::exception& e) {
    if (logger->isEnabled(logger::ERROR))
      logger->error("Error creating new ws session: ", e.what());
  }
}

void MsgProvider::processWebsocketInfo(const std::string& payload) {
  if (logger->isEnabled(logger::DEBUG))
    logger->debug("Processing websocket info from interactive request");
  try {
    MessagingService::ServiceConfigParser parser;
    parser.parse(payload);
    auto config = parser.getConfig("websocket");
    // A request without a "websocket" provider leaves the listener's settings alone.
    if (!config) return;
    const Json::Value info = config->getProviderInfo();
    if (info.isNull()) return;
    auto endpoint = findModule<IBrowserEndpoint>();
    if (!endpoint) return;
    // isObject() comes first because jsoncpp's isMember() fails on an array or a string. Either
    // key is enough for an offer, and the endpoint gets the whole object to judge. Its answer is
    // not needed here: after a refusal the service URL below is still handled.
    if (info.isObject() && (info.isMember("range") || info.isMember("ports"))) {
      endpoint->offerPortRange(info);
    }
    // Independent of the port offer; a "serviceurl" that is not a string, such as the number 5, is
    // passed over.
    if (info.isObject() && info.isMember("serviceurl") && info["serviceurl"].isString()) {
      endpoint->updateServiceUrl(info["serviceurl"].asString());
      if (logger->isEnabled(logger::DEBUG))
        logger->debug("Processing new serviceurl: ", info["serviceurl"].asString());
    }
  } catch (const std::exception& e) {
    if (logger->isEnabled(logger::ERROR)) {
      logger->error("Error processing websocket info from interactive request: ", e.what());
    }
  }
}
