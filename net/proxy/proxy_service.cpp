/*
 * Holds one detected proxy behind a mutex and replaces it when the network changes. Initialisation
 * fills it, start subscribes to the bus, and the bus callback leads back into the same detection.
 * Detection must find the configuration already registered.
 */
#include "net/proxy/proxy_service.h"

#include <exception>

#include "foundation/module/i_event_notifier.h"
#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "foundation/config/json_config_keys.h"
#include "net/proxy/linux_proxy_detector.h"

ProxyService::ProxyService() : ProxyService(std::make_shared<LinuxProxyDetector>()) {}

ProxyService::ProxyService(std::shared_ptr<Proxy::IProxyDetector> detector)
    : detector_(std::move(detector)), log_(logger::getLogger("ProxyService")) {}

void ProxyService::initialize() { detectProxy(); }

void ProxyService::start() {
  bus_ = ioc::Container::get<IEventNotifier>();
  std::weak_ptr<ProxyService> self = weak_from_this();
  subscriptionId_ = bus_->subscribe(UserCommandType::NETWORK_IP_CHANGED, [self](const UserCommandMessage& message) {
    if (auto service = self.lock()) service->onNetworkChanged(message);
  });
}

void ProxyService::stop() {
  // Set before unsubscribing, so a notice that arrives in between is already ignored.
  stopped_ = true;
  // The bus it subscribed to, even when the registry has been emptied since.
  if (!bus_) return;
  bus_->unsubscribe(subscriptionId_);
  bus_.reset();
}

std::shared_ptr<Proxy::Proxy> ProxyService::getProxy() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied under the lock, so a caller can change its copy without touching the stored one.
  return proxy_ ? std::make_shared<Proxy::Proxy>(*proxy_) : nullptr;
}

void ProxyService::detectProxy() {
  // Built before the lock is taken, so callers of getProxy never wait for the configuration
  // look-up.
  const std::string target = std::string("https://") + config_defaults::kPortalHostLabel + "." +
                             ioc::Container::get<IJsonConfig>()->getRestServer();
  std::lock_guard<std::mutex> lock(mutex_);
  proxy_ = detector_->getProxy(target);
}

void ProxyService::onNetworkChanged(const UserCommandMessage&) {
  // A notice already queued when stop unsubscribed still arrives.
  if (stopped_) return;
  if (log_->isEnabled(logger::INFO)) log_->info("Network changed. Re-detecting proxy");
  // When the detector throws, the previous proxy stays in place, because proxy_ is assigned only
  // after the detector has returned.
  try {
    detectProxy();
  } catch (const std::exception& e) {
    if (log_->isEnabled(logger::ERROR)) log_->error("Proxy detection failed: ", e.what());
  }
}
