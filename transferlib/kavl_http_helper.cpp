/*
 * Translates the library's HTTP requests into calls on the registered HTTP client adapter and its
 * answers back into HttpResponse. Both verbs take the same path: callInfo() builds the call, the
 * adapter sends it, fromRestResponse() maps the result. No state is kept between requests.
 */
#include "transferlib/kavl_http_helper.h"

#include <json/reader.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "foundation/format/json_forms.h"
#include "foundation/module/ioc_container.h"
#include "net/httpclient/i_http_client_adapter.h"

using Brevanto::Dvt::HttpRequest;
using Brevanto::Dvt::HttpResponse;

namespace {

// The module's name for the library's calls in its logs.

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A body that parses as JSON is sent as that value, other text as a JSON string. With failIfExtra,
// a valid object followed by stray text counts as text, so nothing after the object is lost.
Json::Value bodyValue(const std::string& body) {
  if (body.empty()) return Json::Value("");
  Json::Value parsed;
  if (json_forms::parse(body, parsed, {.failIfExtra = true})) return parsed;
  return Json::Value(body);
}

RestCallInfo callInfo(const HttpRequest& request) {
  RestCallInfo info;
  info.url = request.url.text;
  info.callType = RestCallType::kavl;
  // Without headers the member is left out: the module refuses a "head" that
  // is no object.
  for (const auto& [name, value] : request.headers) info.headAndBody["head"][name] = value;
  info.headAndBody["body"] = bodyValue(request.body);
  return info;
}

HttpResponse fromRestResponse(const std::shared_ptr<RestResponse>& rest) {
  HttpResponse response;
  if (!rest) {
    response.status = -1;
    return response;
  }
  response.status = static_cast<int16_t>(rest->getStatusCode());
  response.body = rest->getBody();
  // Outside 200 to 299 the body doubles as the error message: 404 copies it, 204 leaves the
  // message empty.
  if (response.status < 200 || response.status > 299) response.message = response.body;
  for (const auto& [name, value] : rest->getHeaders()) response.headers[lower(name)] = lower(value);
  return response;
}

}  // namespace

HttpResponse KavlHttpHelper::get(const std::string& url) { return get(HttpRequest(url)); }

HttpResponse KavlHttpHelper::get(const HttpRequest& request) {
  // Looked up for each request rather than held, so the helper can be created before the client
  // module is registered.
  auto client = ioc::Container::get<IHttpClientAdapter>();
  return fromRestResponse(client->sendGetMsg(callInfo(request)));
}

HttpResponse KavlHttpHelper::post(const HttpRequest& request) {
  auto client = ioc::Container::get<IHttpClientAdapter>();
  return fromRestResponse(client->sendPostMsg(callInfo(request)));
}
