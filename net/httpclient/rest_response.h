#pragma once
// RestResponse: the outcome of a REST call as the application code sees it:
// status code, body text and response headers. Status -1 means no HTTP
// response was received; the body then says why. Filled once, then shared
// read-only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/rest/http_response.h"

class RestResponse {
 public:
  // Empty body, status -1, no headers.
  RestResponse();
  // From the response of a request (empty: as the default).
  explicit RestResponse(const std::shared_ptr<rest::http_response>& response);
  virtual ~RestResponse();

  // Status, body (the failure text for status -1, else the response's body,
  // at most rest::http_response::retained_body_limit() bytes) and headers (a
  // repeated name keeps its last value). An error of the body extractor,
  // rest::body_too_large among them, passes to the caller.
  void convertInternalRestResponse(const std::shared_ptr<rest::http_response>& response);

  std::string getBody() const { return body_; }
  std::int32_t getStatusCode() const { return statusCode_; }
  const std::map<std::string, std::string>& getHeaders() const { return headers_; }
  void setBody(const std::string& body) { body_ = body; }

 private:
  std::string body_;
  std::int32_t statusCode_ = -1;
  std::map<std::string, std::string> headers_;
};
