/*
 * Funnels the three public calls into send, which turns the request into text, picks a client by
 * whether the request has a proxy, and sends the text through it. Each call makes its own client
 * and destroys it on return, so calls share nothing but the timeouts.
 */
#include "transferlib/cpp_http_helper.h"

#include <memory>

namespace Brevanto::Dvt {

CppHttpHelper::CppHttpHelper(const HttpsClientTimeouts& timeouts) : timeouts_(timeouts) {}

HttpResponse CppHttpHelper::get(const std::string& url) { return get(HttpRequest(url)); }

HttpResponse CppHttpHelper::get(const HttpRequest& request) { return send(request, "GET"); }

HttpResponse CppHttpHelper::post(const HttpRequest& request) { return send(request, "POST"); }

HttpResponse CppHttpHelper::send(const HttpRequest& request, const std::string& method) {
  // Checked before any connection is made.
  const std::string text = httpRequestText(request, method);
  // Both kinds of client are held through one interface, so the call that sends the text does not
  // depend on the choice.
  std::unique_ptr<IHttpClientImpl> client;
  if (!request.proxy.text.empty()) {
    client = std::make_unique<BoostProxyHttpsClient>(request, timeouts_);
  } else {
    client = std::make_unique<BoostHttpsClientImpl>(request, timeouts_);
  }
  return client->sendRequest(text);
}

}  // namespace Brevanto::Dvt
