/*
 * Answers each proxy question afresh for the fixed target_: no proxy gives null, one without a URL
 * throws, and the rest are wrapped for the REST library.
 */
#include "launcher/update/launcher_http_client.h"

#include <stdexcept>

#include "net/proxy/linux_proxy_detector.h"

namespace {

// The user waits for the product while the launcher asks the update server.
constexpr std::uint32_t kTimeoutSeconds = 20;

}  // namespace

LauncherHttpClient::LauncherHttpClient(std::string target) : target_(std::move(target)) {
  setTimeout(kTimeoutSeconds);
}

// Both calls run here because target_ and this getProxyUrl are gone once a base destructor runs.
LauncherHttpClient::~LauncherHttpClient() {
  stop();
  cleanup();
}

std::shared_ptr<rest::http_proxy> LauncherHttpClient::getProxyUrl() {
  std::shared_ptr<Proxy::Proxy> proxy = LinuxProxyDetector().getProxy(target_);
  if (!proxy) return nullptr;
  if (proxy->getUrl().empty()) {
    throw std::runtime_error("the system proxy is of a kind this client cannot use (" +
                             proxy->getTypeName() + ")");
  }
  return std::make_shared<rest::http_proxy>(rest::url(proxy->getUrl()));
}
