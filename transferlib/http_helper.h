#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "transferlib/url.h"

namespace Brevanto::Dvt {

class HttpException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct HttpRequest {
  explicit HttpRequest(const std::string& urlText) : url(urlText) {}
  virtual ~HttpRequest() = default;
  HttpRequest(const HttpRequest&) = default;
  HttpRequest& operator=(const HttpRequest&) = default;

  Url url;
  Url proxy;  // empty when no proxy is used
  std::map<std::string, std::string> headers;
  std::string body;
  // Ends a send that is still waiting (connect, TLS, reads) from another thread.
  std::stop_token cancel;
};

struct HttpResponse {
  HttpResponse() = default;
  virtual ~HttpResponse() = default;
  HttpResponse(const HttpResponse&) = default;
  HttpResponse& operator=(const HttpResponse&) = default;

  int16_t status = 0;
  std::string body;
  std::string message;                         // reason text or error text
  std::map<std::string, std::string> headers;  // names and values lower-cased
};

// How the library sends its few REST requests; the transfer client service
// installs one that goes through the process's HTTP client module.
class HttpHelper {
 public:
  virtual ~HttpHelper();
  virtual HttpResponse get(const std::string& url) = 0;
  // An empty response (status 0) unless a helper sends requests.
  virtual HttpResponse get(const HttpRequest& request);
  virtual HttpResponse post(const HttpRequest& request);

  std::string proxyUrl;
};

// The HTTP/1.1 text the built-in helper sends for a request. Throws
// HttpException "Unsupported protocol: <scheme>" for anything but https, and
// refuses line breaks and NULs in the path, host and headers, which would
// let outside text add lines of its own.
std::string httpRequestText(const HttpRequest& request, const std::string& method);

}  // namespace Brevanto::Dvt
