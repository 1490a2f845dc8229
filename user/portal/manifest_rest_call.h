#pragma once
// Posts the manifest of a finished transfer to the endpoint the manifest
// itself names ("manifestEndpoint"), authorised by the bearer token it
// carries ("manifestToken"): the whole document, gzip-compressed. The
// manifest queue is its one user; it judges the answer, which comes back
// whatever its status.
//
// The endpoint comes from outside (the transfer's configuration): it is used
// only when it is https and names a host of the configured portal domain.
// Any other endpoint is refused unsent, with an ERROR line: the answer then
// has status -1 and a body beginning "Refused manifest endpoint".

#include <json/value.h>

#include <memory>

#include "foundation/logging/logger.h"
#include "net/httpclient/rest_call_info.h"
#include "net/httpclient/rest_response.h"

class ManifestRestCall {
 public:
  ManifestRestCall();
  virtual ~ManifestRestCall() = default;

  // `manifest` is the whole manifest document, endpoint and token included.
  // Throws std::out_of_range when no HTTP client module is registered.
  std::shared_ptr<RestResponse> send(const Json::Value& manifest);
  // POST, call type 10, compressed body, to the endpoint (the empty text
  // when it is no JSON string).
  RestCallInfo buildRequest(const Json::Value& manifest);
  // {"head": {"Authorization": "Bearer " + the token}, "body": manifest}.
  Json::Value buildHeadAndBody(const Json::Value& manifest);

  // The endpoint of a manifest: its "manifestEndpoint" when that is a JSON
  // string, else the empty text.
  static std::string endpointOf(const Json::Value& manifest);

 private:
  std::shared_ptr<logger::logger> logger_;
};
