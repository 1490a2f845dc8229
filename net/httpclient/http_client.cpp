/*
 * Sends REST calls, blocking or with a callback, and hands each outcome back as a RestResponse; a
 * call that fails on a standard exception gives one whose body holds the error text. Both ways run
 * through prepare, which looks up the proxy, takes a request from the shared client and adds retry
 * policy, headers and body. The request is then tracked, the stop flag is looked at once more, and
 * only then is it sent. Callers share the client, guarded by mutex_, the tracker and the flag.
 * Shutdown is stop, which cancels what is tracked, then cleanup, which drops the client.
 */
#include "net/httpclient/http_client.h"

#include <json/writer.h>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <exception>
#include <stdexcept>
#include <vector>

#include "foundation/format/secret_masker.h"
#include "foundation/logging/secret_names.h"
#include "foundation/module/ioc_container.h"
#include "net/httpclient/rest_call_types.h"
#include "net/proxy/proxy_service.h"

namespace {

constexpr std::uint32_t kPoolThreadsPerCore = 2;
constexpr std::uint32_t kPoolSize = 10;

// The flags are tried in order and Delete is what remains when none is set. An asynchronous call
// is either Post or Get, so there only `post` counts.
const char* failureText(bool async, bool get, bool post, bool put) {
  if (async) return post ? "sending async Post message failed" : "sending async Get message failed";
  if (get) return "sending Get message failed";
  if (post) return "sending Post message failed";
  if (put) return "sending Put message failed";
  return "sending Delete message failed";
}

// Compact JSON and one line feed.
std::string compactJson(const Json::Value& value) {
  // An empty indentation makes the writer leave out blanks and line breaks: {"a":1} becomes 7
  // characters, 8 with the line feed, and the content length counts all 8.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// gzip (RFC 1952): best compression, deflate, window bits 15, memory level 8,
// no file name, no comment, time 0.
std::vector<char> gzip(const std::string& text) {
  namespace io = boost::iostreams;
  io::gzip_params params(io::gzip::best_compression, io::gzip::deflated, 15, 8, io::gzip::default_strategy);
  // A pulling chain: reading from `in` draws the text through the compressor. The source has to be
  // pushed last, as it completes the chain. It refers to `text` without copying it, which is
  // enough because the copy ends before this function returns.
  io::filtering_istream in;
  in.push(io::gzip_compressor(params, 4096));
  in.push(io::array_source(text.data(), text.size()));
  std::vector<char> bytes;
  io::copy(in, io::back_inserter(bytes), 4096);
  return bytes;
}

// Does nothing below DEBUG, so masking a long body costs nothing then. Both ends of 200 to 299
// count as success; a redirect such as 302 is logged as failed.
void logOutcome(logger::logger& log, const RestCallInfo& info, const RestResponse& response) {
  if (!log.isEnabled(logger::DEBUG)) return;
  const std::string name = rest_call_types::name(info.callType);
  const auto status = static_cast<std::uint32_t>(response.getStatusCode());
  if (status >= 200 && status <= 299) {
    log.debug(name, " REST call succeeded with ", status);
  } else {
    // An answer may echo what was sent, credentials included.
    log.debug(name, " REST call failed (", status, ") for URL: ", secrets::shownUrl(info.url),
              " with error: \"", secrets::maskJsonText(response.getBody()), "\"");
  }
}

// The caller's callback; what it throws stays here (it runs on a worker).
void invoke(logger::logger& log, const IHttpClientAdapter::Callback& callback, std::shared_ptr<RestResponse> response) {
  if (!callback) {
    if (log.isEnabled(logger::TRACE)) log.trace("no async callback specified");
    return;
  }
  try {
    callback(std::move(response));
  } catch (const std::exception& e) {
    if (log.isEnabled(logger::ERROR)) log.error("async callback failed: ", e.what());
  }
}

// One asynchronous call between its start and its final answer. It holds
// the request (the client does not keep it) until the final answer, and
// nothing of the module, so an answer after the module has gone is safe.
struct AsyncCall {
  std::shared_ptr<rest::http_request> request;
  std::weak_ptr<rest::http_request> weak;
  IHttpClientAdapter::Callback callback;
  RestCallInfo info;
  // The policy the request itself uses, so the retries left read here are those of this call.
  std::shared_ptr<rest::retry_policy> policy;
  std::shared_ptr<HttpRequestTracker> tracker;
  std::shared_ptr<logger::logger> log;
  // Set at the final answer, so the callback is invoked from here once at most.
  bool done = false;

  // May run once per attempt. With 2 or more retries left and a status the policy does not call
  // final, it returns and keeps the request for the next attempt; with 1 left, whatever status
  // comes ends the call.
  void onResponse(const std::shared_ptr<rest::http_response>& response) {
    if (done) return;
    // No answer counts as status 4294967295, so the policy is asked about that case too.
    const std::uint32_t status = response ? response->status_code() : static_cast<std::uint32_t>(-1);
    // The policy's count is what the request's retry loop goes by.
    if (policy->retries_left() >= 2 && !policy->is_final_status(status)) return;
    done = true;
    // Comes before the callback, so a stop waiting for tracked requests does not wait for the
    // caller's code as well.
    tracker->untrack(weak);
    // Made empty first, so the callback still gets an object, with the error as its body, when
    // reading the response throws.
    auto result = std::make_shared<RestResponse>();
    try {
      result = std::make_shared<RestResponse>(response);
    } catch (const std::exception& e) {
      result->setBody(e.what());
    }
    logOutcome(*log, info, *result);
    invoke(*log, callback, result);
    // Ends the cycle request → method → this callback → request.
    std::shared_ptr<rest::http_request> last = std::move(request);
  }
};

}  // namespace

HttpClient::HttpClient()
    : HttpClient(rest::http_client_pools(kPoolThreadsPerCore, kPoolSize), std::make_shared<HttpRequestTracker>()) {}

// Takes the tracker from outside, so its owner can follow or cancel the same requests.
HttpClient::HttpClient(const rest::http_client_pools& pools, std::shared_ptr<HttpRequestTracker> tracker)
    : httpClient_(std::make_shared<rest::http_client>(pools)),
      tracker_(std::move(tracker)),
      log_(logger::getLogger("HttpClient")) {}

HttpClient::~HttpClient() = default;

void HttpClient::initialize() {
  if (log_->isEnabled(logger::TRACE)) log_->trace("initializing");
}

// The flag goes up before the cancel, while senders track first and read the flag after. Whichever
// way the two interleave, either the cancel finds the request or the sender finds the flag.
void HttpClient::stop() {
  if (log_->isEnabled(logger::TRACE)) log_->trace("stopping HttpClient...");
  stopping_ = true;
  cancelAllRestCalls();
  if (log_->isEnabled(logger::TRACE)) log_->trace("HttpClient stopped.");
}

// Waits for the calls that are just taking a request, then leaves httpClient_ null: later calls
// fail in prepare and setTimeout does nothing. A second run finds null and has no effect.
void HttpClient::cleanup() {
  std::shared_ptr<rest::http_client> client;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    client.swap(httpClient_);
  }
  // Its workers finish the answers still queued, outside the lock.
  client.reset();
}

// Asked anew for each call, so a changed system proxy applies from the next request on. Null means
// a direct connection; a throw ends up as the failure answer of the call.
std::shared_ptr<rest::http_proxy> HttpClient::getProxyUrl() {
  std::shared_ptr<Proxy::Proxy> proxy = ioc::Container::get<ProxyService>()->getProxy();
  if (!proxy) return nullptr;
  // A kind this client cannot speak (SOCKS) has no URL; going direct instead
  // would bypass what the user set up.
  if (proxy->getUrl().empty()) {
    throw std::runtime_error("the system proxy is of a kind this client cannot use (" + proxy->getTypeName() + ")");
  }
  return std::make_shared<rest::http_proxy>(rest::url(proxy->getUrl()));
}

bool HttpClient::cancelAllRestCalls() { return tracker_->cancelAllRestCalls(); }

void HttpClient::setTimeout(std::uint32_t seconds) {
  // Alone: calls read the setting under the shared lock.
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (httpClient_) httpClient_->set_timeout(seconds);
}

std::shared_ptr<RestResponse> HttpClient::sendGetMsg(const RestCallInfo& info) { return send(Kind::Get, info); }
std::shared_ptr<RestResponse> HttpClient::sendPostMsg(const RestCallInfo& info) { return send(Kind::Post, info); }
std::shared_ptr<RestResponse> HttpClient::sendPutMsg(const RestCallInfo& info) { return send(Kind::Put, info); }
std::shared_ptr<RestResponse> HttpClient::sendDeleteMsg(const RestCallInfo& info) {
  return send(Kind::Delete, info);
}

// Returns without waiting for the answer. If the call cannot be started, the callback runs on the
// caller's own thread before this returns, so the caller should hold no lock that the callback
// needs.
void HttpClient::sendAsyncGetMsg(const RestCallInfo& info, Callback callback) {
  sendAsync(Kind::Get, info, std::move(callback));
}

void HttpClient::sendAsyncPostMsg(const RestCallInfo& info, Callback callback) {
  sendAsync(Kind::Post, info, std::move(callback));
}

// Gives back a request that is complete but neither tracked nor sent; both are up to the sender.
// Problems are thrown, and send and sendAsync turn them into a failure answer.
std::shared_ptr<rest::http_request> HttpClient::prepare(Kind kind, const RestCallInfo& info) {
  std::shared_ptr<rest::http_proxy> proxy = getProxyUrl();
  if (log_->isEnabled(logger::DEBUG)) {
    const std::string via =
        proxy ? "via proxy: " + proxy->protocol() + "://" + proxy->location() : std::string("(no proxy)");
    log_->debug("Sending ", rest_call_types::name(info.callType), " REST call with URL: ",
                secrets::shownUrl(info.url), ", ", via);
  }
  if (stopping_) throw std::runtime_error("App is stopping. Will not send requests");
  const rest::url target(info.url);

  std::shared_ptr<rest::http_request> request;
  // The same object as `request` for Post and Put, null for Get and Delete, whose "body" is
  // therefore ignored.
  std::shared_ptr<rest::http_stream_request> stream;
  {
    // Shared: a call waiting for a free request of its kind holds up only
    // calls of that kind, and cleanup until it has one.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!httpClient_)
      throw std::runtime_error("_httpClient is nullptr because App is shutting down");
    switch (kind) {
      case Kind::Get: request = httpClient_->get(target, proxy); break;
      case Kind::Delete: request = httpClient_->del(target, proxy); break;
      case Kind::Post: request = stream = httpClient_->post(target, proxy); break;
      case Kind::Put: request = stream = httpClient_->put(target, proxy); break;
    }
  }

  // Without a custom policy the request keeps its own. sendAsync reads the policy back after
  // prepare, so it has to be set here.
  if (info.customRetryPolicy) {
    if (log_->isEnabled(logger::TRACE)) {
      log_->trace("set custom retry policy for request: ", secrets::shownUrl(request->get_url().to_string()));
    }
    request->set_retry_policy(info.customRetryPolicy);
  }

  const Json::Value& call = info.headAndBody;
  // Without "head" no header is set here, not even the content type; an empty object still gives
  // content type and cache control. Of its members only the three below are read, and "Accept"
  // counts by its presence, not its value.
  if (call.isObject() && call.isMember("head")) {
    const Json::Value head = call["head"];
    // A null "head" is also refused, whereas a null "body" just means no body.
    if (!head.isObject()) throw std::invalid_argument("\"head\" is no object");
    auto headers = request->headers();
    if (head.isMember("Authorization")) headers->set("Authorization", head["Authorization"].asString());
    if (head.isMember("User-Agent")) headers->set("User-Agent", head["User-Agent"].asString());
    if (head.isMember("Accept")) headers->set("accept", "application/json");
    headers->set("content-type", "application/json");
    headers->set("cache-control", "no-cache");
  }
  if (stream) jsonToBodyConverter(info, stream);
  return request;
}

void HttpClient::jsonToBodyConverter(const RestCallInfo& info, const std::shared_ptr<rest::http_stream_request>& request) {
  const Json::Value& call = info.headAndBody;
  if (!call.isObject() || !call.isMember("body") || call["body"].isNull()) return;
  std::string text = compactJson(call["body"]);
  auto headers = request->headers();
  // The length is taken before the text is moved into the writer. The writer owns its bytes, since
  // it runs after this function has returned, and does not use them up, so it can write them
  // again.
  if (!info.compressBody) {
    headers->set("content-length", std::to_string(text.size()));
    request->set_body_writer([text = std::move(text)](std::ostream& out) { out << text; });
    return;
  }
  std::vector<char> bytes = gzip(text);
  if (log_->isEnabled(logger::INFO)) {
    log_->info("Compressed manifest. Original length: ", text.size(), ", Compressed length: ", bytes.size());
  }
  // Counts the bytes that travel, so the compressed size and not that of the JSON.
  headers->set("content-length", std::to_string(bytes.size()));
  headers->set("Content-Encoding", "gzip");
  request->set_body_writer([bytes = std::move(bytes)](std::ostream& out) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  });
}

// Joins both parts into the body, for example "sending Get message failed: App is stopping. Will
// not send requests", and logs the same line.
std::shared_ptr<RestResponse> HttpClient::failure(const std::string& text, const std::string& reason) const {
  const std::string line = text + ": " + reason;
  if (log_->isEnabled(logger::ERROR)) log_->error(line);
  auto response = std::make_shared<RestResponse>();
  response->setBody(line);
  return response;
}

std::shared_ptr<RestResponse> HttpClient::send(Kind kind, const RestCallInfo& info) {
  const char* text = failureText(false, kind == Kind::Get, kind == Kind::Post, kind == Kind::Put);
  try {
    std::shared_ptr<rest::http_request> request = prepare(kind, info);
    const std::weak_ptr<rest::http_request> weak = request;
    tracker_->track(weak);
    // Untracked however the send ends, so stop never waits for it in vain.
    struct Untrack {
      HttpRequestTracker& tracker;
      std::weak_ptr<rest::http_request> request;
      // Declared after `request` in send, so it is destroyed first and the weak pointer still
      // leads to a live request here.
      ~Untrack() { tracker.untrack(request); }
    } untrack{*tracker_, weak};
    // A stop that came after the check in prepare but before the request
    // was tracked did not cancel it.
    if (stopping_) throw std::runtime_error("App is stopping. Will not send requests");
    auto result = std::make_shared<RestResponse>(request->send());
    logOutcome(*log_, info, *result);
    return result;
  } catch (const std::exception& e) {
    return failure(text, e.what());
  }
}

// Everything the answer will need is put into `call`, which the response callback keeps alive
// after this function and even this object have gone.
void HttpClient::sendAsync(Kind kind, const RestCallInfo& info, Callback callback) {
  const char* text = failureText(true, kind == Kind::Get, kind == Kind::Post, false);
  auto call = std::make_shared<AsyncCall>();
  try {
    call->request = prepare(kind, info);
    call->weak = call->request;
    // Copied, not moved: the handler below still needs `callback` if a later step throws.
    call->callback = callback;
    call->info = info;
    call->policy = call->request->get_retry_policy();
    call->tracker = tracker_;
    call->log = log_;
    tracker_->track(call->weak);
    // Same check as in send, but untracked by hand: once the request is sent, onResponse does
    // that.
    if (stopping_) {
      tracker_->untrack(call->weak);
      throw std::runtime_error("App is stopping. Will not send requests");
    }
    // A second owner for the length of send_async, as an answer on a worker may already empty
    // call->request meanwhile.
    std::shared_ptr<rest::http_request> request = call->request;
    request->send_async([call](std::shared_ptr<rest::http_response> response) { call->onResponse(response); });
  } catch (const std::exception& e) {
    // No final answer will release the request after a failed start, so the cycle through `call`
    // is broken here.
    call->request.reset();
    invoke(*log_, callback, failure(text, e.what()));
  }
}
