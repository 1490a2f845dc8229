#pragma once
// A process as the portal's REST calls meet it: a configuration whose portal
// domain ("rest-server") is the stand-in's, a proxy service that knows no
// proxy, the real HTTP client module, and the stand-in of the outside
// services, which the portal's host names reach through the connect-to
// override. Everything is registered in the module registry, which is
// emptied again at the end.
//
//   PortalProcess process;
//   RestCallInfo info;
//   info.url = process.standin().url("portals", "/REST/v4.0/session/refresh");
//   info.headAndBody["head"]["Authorization"] = "DovraneSvc authToken=t-1";
//   auto answer = process.http().sendGetMsg(info);

#include <memory>
#include <string>

#include "foundation/module/ioc_container.h"
#include "net/httpclient/http_client.h"
#include "net/proxy/proxy_service.h"
#include "tests/support/registered_config.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace brevanto::test {

class PortalProcess {
 public:
  explicit PortalProcess(StandinOptions options = {}) : standin_(std::move(options)) {
    registerJsonConfig(home_.dir(), R"({"rest-server": ")" + standin_.domain() + "\"}");
    ioc::Container::add<ProxyService>(std::make_shared<ProxyService>());
    ioc::Container::add<IHttpClientAdapter>(client_);
  }
  ~PortalProcess() {
    client_->stop();
    client_->cleanup();
    ioc::Container::clear();
  }
  PortalProcess(const PortalProcess&) = delete;
  PortalProcess& operator=(const PortalProcess&) = delete;

  Standin& standin() { return standin_; }
  const TempHome& home() const { return home_; }
  IHttpClientAdapter& http() { return *client_; }

 private:
  TempHome home_;
  Standin standin_;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>(
      rest::http_client_pools(1, 4), std::make_shared<HttpRequestTracker>());
};

}  // namespace brevanto::test
