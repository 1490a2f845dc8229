#pragma once
// A process as the telemetry post meets it: a configuration whose portal
// domain is "localhost" (and a recording level), a proxy service that knows
// no proxy, the real HTTP client module, and the tests' own HTTPS server for
// "localhost" answering every request with 200. Everything is registered in
// the module registry, which is emptied again at the end.

#include <memory>
#include <string>

#include "foundation/module/ioc_container.h"
#include "net/httpclient/http_client.h"
#include "net/proxy/proxy_service.h"
#include "tests/support/registered_config.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trusted_ca.h"

namespace brevanto::test {

class TelemetryPortal {
 public:
  explicit TelemetryPortal(const std::string& recordLevel = "off") {
    registerJsonConfig(home_.dir(),
                       R"({"rest-server": "localhost", "record-transfer-events": ")" + recordLevel + "\"}");
    ioc::Container::add<ProxyService>(std::make_shared<ProxyService>());
    ioc::Container::add<IHttpClientAdapter>(client_);
    server_.set_default(answering(1, http_response(200, "")));
  }
  ~TelemetryPortal() {
    client_->stop();
    client_->cleanup();
    ioc::Container::clear();
  }
  TelemetryPortal(const TelemetryPortal&) = delete;
  TelemetryPortal& operator=(const TelemetryPortal&) = delete;

  const TempHome& home() const { return home_; }
  ScriptedHttpServer& server() { return server_; }
  // An https URL of the server under the portal domain.
  std::string url(const std::string& path) const { return server_.url(path, "localhost"); }

 private:
  TestCredential credential_ = trusted_ca().leaf("portal", {"localhost"});
  ScriptedHttpServer server_{&credential_};
  TempHome home_;
  std::shared_ptr<HttpClient> client_ =
      std::make_shared<HttpClient>(rest::http_client_pools(1, 4), std::make_shared<HttpRequestTracker>());
};

}  // namespace brevanto::test
