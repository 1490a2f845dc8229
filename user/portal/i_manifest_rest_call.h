#pragma once
// The manifest REST call as the manifest queue uses it: posts one completed
// manifest to the endpoint the manifest names, authorised by the token it
// carries, and judges nothing; the queue decides from the answer what
// becomes of the file.

#include <memory>

#include "net/httpclient/rest_response.h"
#include "user/portal/manifest_object.h"

class IManifestRestCall {
 public:
  virtual ~IManifestRestCall() = default;

  // Blocks until the exchange ends: the answer, whatever its status; status
  // -1 when none came (refused, silent, cancelled). Never throws for a
  // failed exchange.
  virtual std::shared_ptr<RestResponse> send(const std::shared_ptr<ManifestObject>& manifest) = 0;
  // From another thread: the sends under way end soon, answering -1. A send
  // that begins afterwards runs normally.
  virtual void cancel() = 0;
};
