/*
 * Copies a rest::http_response into plain members, so that the outcome can be read without the
 * response.
 */
#include "net/httpclient/rest_response.h"

RestResponse::RestResponse() = default;

RestResponse::RestResponse(const std::shared_ptr<rest::http_response>& response) {
  if (response) convertInternalRestResponse(response);
}

RestResponse::~RestResponse() = default;

void RestResponse::convertInternalRestResponse(const std::shared_ptr<rest::http_response>& response) {
  statusCode_ = static_cast<std::int32_t>(response->status_code());
  if (statusCode_ == -1) {
    // body() is not called in this case, so its errors cannot arise.
    body_ = response->reason();
  } else {
    // Held in memory: within the client's limit, or rest::body_too_large.
    body_ = response->body();
  }
  if (auto headers = response->headers()) {
    // Names are compared exactly, so a look-up must match their case.
    headers->for_each([this](const std::string& name, const std::string& value) { headers_[name] = value; });
  }
}
