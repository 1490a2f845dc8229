#pragma once
// Posts a transfer's telemetry document to the performance endpoint its
// configuration names, through the HTTP client module, without waiting for
// or looking at the answer. The document carries the machine's OS, so it is
// only ever sent over https to a host of the configured portal domain.

#include <json/value.h>

#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "net/httpclient/rest_call_info.h"

class DVTransferPerfRestCall {
 public:
  DVTransferPerfRestCall();
  virtual ~DVTransferPerfRestCall() = default;

  // Hands the request to the HTTP client and returns at once; false (logged)
  // when the endpoint is refused. Throws when the HTTP client or the
  // configuration module is not registered.
  bool post(const std::string& url, const Json::Value& document);

  virtual Json::Value getHead() const;

  // True for "https://" (any case) followed by a host that is the portal
  // domain or one of its subdomains, with an optional port: no user part, no
  // IP literal and nothing that could make two parsers see different hosts.
  static bool isAllowedEndpoint(const std::string& url, const std::string& portalDomain);

 private:
  RestCallInfo callInfo_;
  std::shared_ptr<logger::logger> logger_;
};
