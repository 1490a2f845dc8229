/*
 * Turns the HTTP client's callback into a blocking call. A send first judges the manifest's
 * endpoint and token, and answers by itself without posting if either is refused. Otherwise it
 * lists an Exchange, hands the request to the client and sleeps until the callback stores an
 * answer or cancel raises the flag. The sender and the callback own the Exchange; the list holds
 * weak references, just enough for cancel to reach sends still waiting. One mutex guards the list,
 * and each Exchange has its own for its result.
 */
#include "user/portal/manifest_rest_call.h"

#include <algorithm>
#include <condition_variable>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "foundation/format/json_forms.h"
#include "foundation/logging/secret_names.h"
#include "foundation/format/secret_masker.h"
#include "net/httpclient/i_http_client_adapter.h"
#include "net/httpclient/outbound_endpoint.h"
#include "user/portal/portal_rest_words.h"
#include "user/portal/portal_url.h"

namespace {

std::string stringMember(const Json::Value& document, const char* key) {
  if (!document.isObject()) return {};
  // The const lookup gives a null value for an absent key and adds nothing to the document, so
  // absent and non-string members both end as the empty text.
  const Json::Value& member = document[key];
  return member.isString() ? member.asString() : std::string();
}

}  // namespace

// One post under way: its answer, or the cancel that ended the wait first.
// Shared with the HTTP client's callback, which may come after the send has
// returned.
struct ManifestRestCall::Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  // Null until the callback has run; the wait relies on that.
  std::shared_ptr<RestResponse> answer;
  bool cancelled = false;
};

ManifestRestCall::ManifestRestCall() : logger_(logger::getLogger("ManifestRestCall")) {}

std::string ManifestRestCall::endpointOf(const Json::Value& manifest) {
  return stringMember(manifest, portal_rest::kManifestEndpoint);
}

std::shared_ptr<RestResponse> ManifestRestCall::send(const Json::Value& manifest) {
  const std::string endpoint = endpointOf(manifest);
  const std::string domain = ioc::Container::get<IJsonConfig>()->getRestServer();
  std::string refusal;
  if (!outbound_endpoint::isAllowed(endpoint, domain)) {
    refusal = "Refused manifest endpoint: not an https address in the portal domain " + domain;
  } else {
    try {
      checkHeaderValue("manifest token", stringMember(manifest, portal_rest::kManifestToken));
    } catch (const std::invalid_argument& e) {
      // The reason names the character problem, not the token itself, so it can go into the log
      // and the body.
      refusal = std::string("Refused manifest token: ") + e.what();
    }
  }
  if (!refusal.empty()) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error(refusal, ": ", secrets::shownUrl(endpoint));
    auto response = std::make_shared<RestResponse>();
    response->setBody(refusal);
    return response;
  }
  auto exchange = std::make_shared<Exchange>();
  {
    std::lock_guard<std::mutex> lock(exchangesMutex_);
    // Finished sends leave expired entries behind; dropping them here keeps the list from growing
    // with each post.
    std::erase_if(exchanges_, [](const std::weak_ptr<Exchange>& e) { return e.expired(); });
    // Listed before the post starts, so a cancel arriving before the wait below still sets the
    // flag, and the wait then ends at once.
    exchanges_.push_back(exchange);
  }
  // No lock is held here, so the callback may run at any moment, even before this call returns. It
  // captures the Exchange by value, which keeps the mutex alive for an answer that comes after a
  // cancel.
  ioc::Container::get<IHttpClientAdapter>()->sendAsyncPostMsg(
      buildRequest(manifest), [exchange](std::shared_ptr<RestResponse> answer) {
        std::lock_guard<std::mutex> lock(exchange->mutex);
        // A null answer becomes an empty response, because the wait takes null for "not yet" and
        // would go on sleeping.
        exchange->answer = answer ? std::move(answer) : std::make_shared<RestResponse>();
        exchange->changed.notify_all();
      });
  std::shared_ptr<RestResponse> response;
  {
    std::unique_lock<std::mutex> lock(exchange->mutex);
    exchange->changed.wait(lock, [&] { return exchange->answer || exchange->cancelled; });
    // When an answer and a cancel have both arrived, the answer wins.
    response = exchange->answer;
  }
  if (!response) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("manifest post cancelled");
    response = std::make_shared<RestResponse>();
    response->setBody("Cancelled");
    return response;
  }
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("manifest response msg: ", secrets::maskJsonText(response->getBody()));
  }
  return response;
}

std::shared_ptr<RestResponse> ManifestRestCall::send(
    const std::shared_ptr<ManifestObject>& manifest) {
  return send(manifest->getManifest());
}

// Reaches the sends listed so far; one that is listed after this lock is released runs normally.
// Locks are taken list first, then Exchange; send never holds both, so the two cannot deadlock.
void ManifestRestCall::cancel() {
  std::lock_guard<std::mutex> lock(exchangesMutex_);
  for (const auto& weak : exchanges_) {
    if (auto exchange = weak.lock()) {
      std::lock_guard<std::mutex> exchangeLock(exchange->mutex);
      exchange->cancelled = true;
      exchange->changed.notify_all();
    }
  }
  exchanges_.clear();
}

// Checks nothing itself: send has judged the endpoint and token before it calls this.
RestCallInfo ManifestRestCall::buildRequest(const Json::Value& manifest) {
  RestCallInfo info;
  info.callType = RestCallType::transferManifest;
  info.headAndBody = buildHeadAndBody(manifest);
  info.url = endpointOf(manifest);
  info.compressBody = true;
  return info;
}

Json::Value ManifestRestCall::buildHeadAndBody(const Json::Value& manifest) {
  Json::Value head(Json::objectValue);
  // A token "abc" gives "Bearer abc"; without a token just the prefix remains.
  head[portal_rest::kAuthorization] =
      portal_rest::kBearerPrefix + stringMember(manifest, portal_rest::kManifestToken);
  Json::Value document(Json::objectValue);
  document[portal_rest::kHead] = head;
  document[portal_rest::kBody] = manifest;
  // The level is tested first to spare formatting the whole document. The text goes through the
  // masker because it holds the token twice, in the head and in the manifest.
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Transfer manifest rest call: ",
                   secrets::maskJsonText(json_forms::styled(document)));
  }
  return document;
}
