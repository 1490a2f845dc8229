#pragma once
// Proxy::IProxyDetector: finds the proxy that the system settings give for a
// target URL. getProxy asks the platform's detect, puts the protocol before
// the URL it found and logs the outcome; an empty result means no proxy.

#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "net/proxy/proxy.h"

namespace Proxy {

class IProxyDetector {
 public:
  IProxyDetector();
  virtual ~IProxyDetector();
  IProxyDetector(const IProxyDetector&) = delete;
  IProxyDetector& operator=(const IProxyDetector&) = delete;

  virtual std::shared_ptr<Proxy> getProxy(const std::string& targetUrl);
  virtual std::shared_ptr<Proxy> detect(const std::string& targetUrl) = 0;

 protected:
  std::shared_ptr<logger::logger> log_;
};

}  // namespace Proxy
