#pragma once

#include <string>

#include "transferlib/http_helper.h"

// The helper the transfer client service installs in the library: requests
// go through the process's HTTP client module, with that module's proxy
// handling and trust store. The request's own proxy is not used.
class KavlHttpHelper : public Brevanto::Dvt::HttpHelper {
 public:
  Brevanto::Dvt::HttpResponse get(const std::string& url) override;
  // Throw std::out_of_range when no HTTP client module is registered; an
  // HTTP failure is a status (-1 without an answer) with the body as message.
  Brevanto::Dvt::HttpResponse get(const Brevanto::Dvt::HttpRequest& request) override;
  Brevanto::Dvt::HttpResponse post(const Brevanto::Dvt::HttpRequest& request) override;
};
