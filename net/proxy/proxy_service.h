#pragma once
// ProxyService: the module that knows which proxy the process's requests go
// through. It detects the proxy for the portal's API host while the modules
// initialise and again whenever the command bus reports that the machine's
// network address changed ("Network ip changed"), and hands out copies of it.
//
// Registered under "12ProxyService"; needs "11IJsonConfig" for the portal
// host and, from start on, "14IEventNotifier". Must be owned by a shared
// pointer: the bus holds only a weak reference to it.
//
//   auto proxy = ioc::Container::get<ProxyService>()->getProxy();
//   if (proxy) ... proxy->getUrl() ...   // "http://host:port"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/module/i_event_notifier.h"
#include "foundation/module/i_process_module.h"
#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "net/proxy/i_proxy_detector.h"

class ProxyService : public IProcessModule, public std::enable_shared_from_this<ProxyService> {
 public:
  // A LinuxProxyDetector.
  ProxyService();
  explicit ProxyService(std::shared_ptr<Proxy::IProxyDetector> detector);

  std::string getName() const override { return "ProxyService"; }
  // Detects; a missing configuration module fails the initialisation.
  void initialize() override;
  void start() override;
  // From here on no command starts a detection.
  void stop() override;
  void cleanup() override {}

  // A copy of the current proxy, empty when there is none. A caller waits
  // while a detection runs (at most the detector's bound).
  virtual std::shared_ptr<Proxy::Proxy> getProxy();
  // Detects again and replaces the current proxy (no proxy clears it).
  virtual void detectProxy();

 private:
  void onNetworkChanged(const UserCommandMessage& message);

  std::shared_ptr<Proxy::IProxyDetector> detector_;
  std::shared_ptr<Proxy::Proxy> proxy_;
  std::mutex mutex_;
  std::uint64_t subscriptionId_ = 0;
  std::shared_ptr<IEventNotifier> bus_;  // from start to stop
  std::atomic<bool> stopped_{false};
  std::shared_ptr<logger::logger> log_;
};
