#pragma once
// Thrown while a portal request is built when outside text (a portal label,
// an id, a token, an endpoint) would change what the request addresses or
// how it is framed: a label that is no host label, a path segment that would
// leave its place, a header value with a line break. The request is then not
// sent; the call reports the refusal as a call without an answer.

#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/logging/logger.h"
#include "net/httpclient/rest_response.h"

class PortalRequestRefused : public std::invalid_argument {
 public:
  explicit PortalRequestRefused(const std::string& reason) : std::invalid_argument(reason) {}
};

// The refusal as a call without an answer: status -1 and "Portal request
// refused: " + the reason as its body, which is also logged at ERROR.
std::shared_ptr<RestResponse> refusedResponse(const PortalRequestRefused& refusal,
                                              logger::logger& log);
