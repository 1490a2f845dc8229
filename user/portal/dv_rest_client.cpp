/*
 * Runs three subscription requests through one shared path. Each public method names a builder
 * method and an HTTP verb, and call builds the request, turns a refusal into a response, or sends
 * it and returns the answer as it came. Apart from that, the process-wide signal setup is kept
 * here.
 */
#include "user/portal/dv_rest_client.h"

#include <signal.h>

#include "foundation/module/ioc_container.h"
#include "net/httpclient/i_http_client_adapter.h"
#include "user/portal/portal_request_refused.h"

namespace {

using Build = RestCallInfo (DVRestRequestBuilder::*)(const std::shared_ptr<DVUserSubscription>&);
using Send = std::shared_ptr<RestResponse> (IHttpClientAdapter::*)(const RestCallInfo&);

// `build` and `send` are member pointers, so the refusal handling exists once for all three
// requests. A new request needs only a builder method and a client method of these signatures.
std::shared_ptr<RestResponse> call(DVRestRequestBuilder& builder, Build build, Send send,
                                   const std::shared_ptr<DVUserSubscription>& subscription,
                                   logger::logger& log) {
  RestCallInfo info;
  try {
    info = (builder.*build)(subscription);
  } catch (const PortalRequestRefused& e) {
    // Returns before the registry is asked for the HTTP client, so a refused request gets its
    // response even when that module is missing.
    return refusedResponse(e, log);
  }
  std::shared_ptr<IHttpClientAdapter> http = ioc::Container::get<IHttpClientAdapter>();
  return ((*http).*send)(info);
}

}  // namespace

DVRestClient::DVRestClient() : DVRestClient(std::make_shared<DVRestRequestBuilder>()) {}

// The builder must not be null: every request dereferences it. It is shared by all calls on this
// object.
DVRestClient::DVRestClient(std::shared_ptr<DVRestRequestBuilder> requestBuilder)
    : requestBuilder_(std::move(requestBuilder)), logger_(logger::getLogger("DVRestClient")) {}

std::shared_ptr<RestResponse> DVRestClient::validateToken(
    std::shared_ptr<DVUserSubscription> subscription) {
  return call(*requestBuilder_, &DVRestRequestBuilder::buildValidateTokenRequest,
              &IHttpClientAdapter::sendGetMsg, subscription, *logger_);
}

std::shared_ptr<RestResponse> DVRestClient::readConfiguration(
    std::shared_ptr<DVUserSubscription> subscription) {
  return call(*requestBuilder_, &DVRestRequestBuilder::buildReadConfigurationRequest,
              &IHttpClientAdapter::sendGetMsg, subscription, *logger_);
}

std::shared_ptr<RestResponse> DVRestClient::invalidateToken(
    std::shared_ptr<DVUserSubscription> subscription) {
  return call(*requestBuilder_, &DVRestRequestBuilder::buildInvalidateTokenRequest,
              &IHttpClientAdapter::sendDeleteMsg, subscription, *logger_);
}

// Signal dispositions belong to the whole process, and ignored ones are inherited by child
// processes and stay ignored across exec.
void ignorePipeAndHangupSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // From here on, a write to a closed pipe or socket fails with EPIPE, which the writing code has
  // to handle.
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}
