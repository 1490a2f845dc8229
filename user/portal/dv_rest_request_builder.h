#pragma once
// What every request to the portal's REST API shares: the header set that
// names the user's session and the application, the request document that
// carries it to the HTTP client ({"head": headers, "body": ...}), and the
// complete requests of the three account calls (validate a session token,
// read a subscription's configuration, end a session). Describes requests
// only; the HTTP client module sends them.
//
// Stateless after construction: the configuration and the version are read
// anew for every request, from any thread.

#include <json/value.h>

#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "net/httpclient/rest_call_info.h"
#include "platform/os_config_interface.h"
#include "requests/subscription/dv_user_subscription.h"

class DVRestRequestBuilder {
 public:
  // Over this machine.
  DVRestRequestBuilder();
  explicit DVRestRequestBuilder(std::shared_ptr<OSConfigInterface> osConfig);
  virtual ~DVRestRequestBuilder() = default;

  // GET "session/refresh" on the account host; call type 7.
  virtual RestCallInfo buildValidateTokenRequest(
      const std::shared_ptr<DVUserSubscription>& subscription);
  // GET "app/config/" + the auto-delivery id; call type 6.
  virtual RestCallInfo buildReadConfigurationRequest(
      const std::shared_ptr<DVUserSubscription>& subscription);
  // DELETE "auth/session"; call type 5.
  virtual RestCallInfo buildInvalidateTokenRequest(
      const std::shared_ptr<DVUserSubscription>& subscription);
  // {"head": buildHeaders(token)}.
  virtual Json::Value buildHeadObject(const std::string& token);
  virtual std::string getAppVersion();

  // "Authorization" ("DovraneSvc authToken=" + token), "User-Agent" ("Brevanto
  // Desktop App/" + version + " (" + system + " / " + architecture + ")") and
  // "Accept" ("application/json"). A token with CR, LF or NUL throws
  // PortalRequestRefused.
  Json::Value buildHeaders(const std::string& token);

  // "Linux " + the system's name and version from os-release, or the
  // kernel's name and release when it has none.
  std::string getOsText() const;

 private:
  RestCallInfo accountRequest(const std::shared_ptr<DVUserSubscription>& subscription,
                              RestCallType callType);

  std::shared_ptr<OSConfigInterface> osConfig_;
  std::shared_ptr<logger::logger> logger_;
};
