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
//
// A send waits for its answer on the calling thread; cancel, from another
// thread, ends the sends under way at once with status -1 (their exchange
// finishes in the HTTP client, bounded by its time-out, and is dropped).

#include <json/value.h>

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/logging/logger.h"
#include "net/httpclient/rest_call_info.h"
#include "net/httpclient/rest_response.h"
#include "user/portal/i_manifest_rest_call.h"

class ManifestRestCall : public IManifestRestCall {
 public:
  ManifestRestCall();
  ~ManifestRestCall() override = default;

  std::shared_ptr<RestResponse> send(const std::shared_ptr<ManifestObject>& manifest) override;
  void cancel() override;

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
  struct Exchange;

  std::shared_ptr<logger::logger> logger_;
  std::mutex exchangesMutex_;
  std::vector<std::weak_ptr<Exchange>> exchanges_;
};
