#pragma once

#include <string>

#include "transferlib/http_helper.h"
#include "transferlib/https_client.h"

namespace Brevanto::Dvt {

// The library's built-in helper: sends each request itself over HTTPS,
// through the request's proxy when it names one.
class CppHttpHelper : public HttpHelper {
 public:
  explicit CppHttpHelper(const HttpsClientTimeouts& timeouts = {});

  // Never through a proxy: the text carries none.
  HttpResponse get(const std::string& url) override;
  HttpResponse get(const HttpRequest& request) override;
  HttpResponse post(const HttpRequest& request) override;

 private:
  HttpResponse send(const HttpRequest& request, const std::string& method);

  HttpsClientTimeouts timeouts_;
};

}  // namespace Brevanto::Dvt
