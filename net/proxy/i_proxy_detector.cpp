/*
 * Wraps the platform's detect: getProxy calls it, completes the URL of a proxy it found and
 * returns that same object, or null when there is none.
 */
#include "net/proxy/i_proxy_detector.h"

namespace Proxy {

IProxyDetector::IProxyDetector() : log_(logger::getLogger("ProxyDetectorItf")) {}

IProxyDetector::~IProxyDetector() = default;

std::shared_ptr<Proxy> IProxyDetector::getProxy(const std::string& targetUrl) {
  std::shared_ptr<Proxy> proxy = detect(targetUrl);
  if (proxy) {
    // Done before logging, so the log line shows the full URL.
    proxy->normalizeUrl();
    if (log_->isEnabled(logger::DEBUG)) {
      log_->debug("Detected proxy setting: ", proxy->getTypeName(), " with url: ", proxy->getUrl());
    }
  } else if (log_->isEnabled(logger::DEBUG)) {
    log_->debug("No proxy detected");
  }
  return proxy;
}

}  // namespace Proxy
