#pragma once
// The system proxy settings a test runs under, as environment variables the
// proxy detector reads. Starts from none at all: every proxy variable and the
// desktop variables that would make libproxy read a desktop's settings
// instead are removed, and all are put back afterwards.
//
//   ProxySettings settings;
//   settings.set("https_proxy", "http://proxy.test:3128");

#include <chrono>
#include <memory>
#include <string>

#include "foundation/module/ioc_container.h"
#include "foundation/config/json_config.h"
#include "net/proxy/linux_proxy_detector.h"
#include "net/proxy/proxy_service.h"
#include "tests/support/temp_dir.h"

namespace net_test {

class ProxySettings {
 public:
  ProxySettings() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                             "all_proxy", "ALL_PROXY", "ftp_proxy", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "PX_CONFIG_ORDER"}) {
      env_.unset(name);
    }
  }
  void set(const std::string& name, const std::string& value) { env_.set(name, value); }
  void unset(const std::string& name) { env_.unset(name); }

 private:
  brevanto::test::ScopedEnv env_;
};

// Registers a configuration whose portal is "portal.test", so the proxy
// service looks up https://api.portal.test.
inline void register_portal_config(const brevanto::test::TempHome& home) {
  home.dir().write("config.json", R"({"rest-server": "portal.test"})");
  auto config = std::make_shared<JsonConfig>((home.path() / "config.json").string());
  config->load();
  ioc::Container::add<IJsonConfig>(config);
}

// The configuration above and a proxy service over the real detector, both
// registered; the service has detected nothing yet.
inline std::shared_ptr<ProxyService> register_proxy_service(const brevanto::test::TempHome& home) {
  register_portal_config(home);
  auto service = std::make_shared<ProxyService>(
      std::make_shared<LinuxProxyDetector>(BREVANTO_PROXY_QUERY_PROGRAM, std::chrono::seconds(10)));
  ioc::Container::add<ProxyService>(service);
  return service;
}

}  // namespace net_test
