/*
 * Gates each telemetry post on the portal domain that the configuration names at that moment, then
 * wraps head and body into one JSON object and passes it on with an empty callback.
 */
#include "client/dv_transfer_perf_rest_call.h"

#include <algorithm>
#include <cctype>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "net/httpclient/i_http_client_adapter.h"
#include "net/httpclient/outbound_endpoint.h"

namespace {


}  // namespace

DVTransferPerfRestCall::DVTransferPerfRestCall() : logger_(logger::getLogger("DVTransferPerfRestCall")) {}

Json::Value DVTransferPerfRestCall::getHead() const {
  Json::Value head(Json::objectValue);
  head["Accept"] = "application/json";
  return head;
}

bool DVTransferPerfRestCall::isAllowedEndpoint(const std::string& url, const std::string& portalDomain) {
  return outbound_endpoint::isAllowed(url, portalDomain);
}

bool DVTransferPerfRestCall::post(const std::string& url, const Json::Value& document) {
  const std::string domain = ioc::Container::get<IJsonConfig>()->getRestServer();
  // Checked before anything is built, so a refused URL reaches neither callInfo_ nor the HTTP
  // client.
  if (!isAllowedEndpoint(url, domain)) {
    logger_->warn("Telemetry not posted: the endpoint is not an https address in the portal domain " + domain);
    return false;
  }
  Json::Value headAndBody(Json::objectValue);
  headAndBody["head"] = getHead();
  headAndBody["body"] = document;
  // callInfo_ is a member, so each accepted post overwrites the type, content and URL of the one
  // before.
  callInfo_.callType = RestCallType::postTelemetry;
  callInfo_.headAndBody = headAndBody;
  callInfo_.url = url;
  ioc::Container::get<IHttpClientAdapter>()->sendAsyncPostMsg(callInfo_, IHttpClientAdapter::Callback());
  return true;
}
