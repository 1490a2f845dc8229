#include "net/analytics/ga_reporter_impl.h"

#include <json/writer.h>

#include <array>
#include <exception>
#include <stdexcept>

#include "foundation/config/json_config_keys.h"
#include "foundation/module/ioc_container.h"
#include "net/proxy/proxy_service.h"
#include "platform/linux_config_checker.h"

namespace {

constexpr std::uint32_t kPoolThreadsPerCore = 2;
constexpr std::uint32_t kPoolSize = 4;
constexpr std::uint32_t kWorkers = 5;
constexpr char kProductName[] = "BrevantoApp";

// The action of an update event, by its code.
// clang-format off
constexpr std::array<const char*, 12> UpdateEventNames = {
    "update-start",                  // 0
    "update-fail",                   // 1
    "update-cancel",                 // 2
    "update-success",                // 3
    "install-start",                 // 4
    "install-fail",                  // 5
    "install-cancel",                // 6
    "install-success",               // 7
    "uninstall-success",             // 8
    "update-downloaded-automatic",   // 9
    "update-downloaded-menu-click",  // 10
    "download-update-external-trigger",  // 11
};
// clang-format on

// Members in alphabetical order, three blanks per level, a nested object's
// brace on its member's line, a final line break: the styled writer's form,
// which the stream writers do not produce.
std::string styled(const Json::Value& hit) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return Json::StyledWriter().write(hit);
#pragma GCC diagnostic pop
}

// One hit between its send and its answer. It holds the request (nothing
// else does) until the answer, and nothing of the reporter.
struct HitCall {
  std::shared_ptr<rest::http_request> request;
  std::weak_ptr<rest::http_request> weak;
  std::shared_ptr<HttpRequestTracker> tracker;
  std::shared_ptr<logger::logger> log;
  std::shared_ptr<GAReporterImpl::Outstanding> outstanding;

  void onResponse(const std::shared_ptr<rest::http_response>& response) {
    if (response && log->isEnabled(logger::TRACE)) {
      log->trace("Google Analytics response status: ", response->status_code(), ", message: \"", response->reason(),
                 "\"");
    }
    // Best effort: a hit that did not arrive is told, not treated as a fault.
    const bool delivered =
        response && response->status_code() >= 200 && response->status_code() <= 299;
    if (!delivered && log->isEnabled(logger::DEBUG)) {
      log->debug("Google Analytics hit not delivered: ",
                 response ? response->reason() : std::string("no answer"));
    }
    tracker->untrack(weak);
    outstanding->done();
    // Ends the cycle request → method → this callback → request.
    std::shared_ptr<rest::http_request> last = std::move(request);
  }
};

}  // namespace

GAReporterImpl::GAReporterImpl(const std::string& url, const std::string& loggerName)
    : log_(logger::getLogger(loggerName)),
      url_(url.empty() ? config_defaults::kAnalyticsEndpoint : url),
      osConfig_(LinuxConfigChecker::create()),
      httpClient_(std::make_shared<rest::http_client>(rest::http_client_pools(kPoolThreadsPerCore, kPoolSize))),
      tracker_(std::make_shared<HttpRequestTracker>()),
      taskPool_(kWorkers) {}

GAReporterImpl::~GAReporterImpl() { cancelAllRequests(); }

void GAReporterImpl::sendUpdateEvent(std::int32_t code, const std::string& label) {
  Json::Value hit;
  hit["ec"] = "BrevantoAppInstall";
  hit["ea"] = code >= 0 && static_cast<std::size_t>(code) < UpdateEventNames.size()
                  ? UpdateEventNames[static_cast<std::size_t>(code)]
                  : "Unknown";
  hit["el"] = label;
  sendData(styled(addCustomDimensions(hit)));
}

void GAReporterImpl::sendHit(const Json::Value& hit) { sendData(styled(addCustomDimensions(hit))); }

void GAReporterImpl::sendEvent(const std::string& category, const std::string& action, const std::string& label,
                               std::uint32_t value) {
  Json::Value hit;
  hit["ec"] = category;
  hit["ea"] = action;
  hit["el"] = label.empty() ? "none" : label;
  if (value != kNoValue) hit["ev"] = Json::UInt(value);
  sendHit(hit);
}

void GAReporterImpl::cancelAllRequests() {
  // First: a queued hit that a worker takes up from here on is dropped, and
  // one made while the cancel ran is cancelled by its sender.
  stopped_ = true;
  const bool ended = tracker_->cancelAllRestCalls();
  if (log_->isEnabled(logger::TRACE)) {
    log_->trace("cancelling all Google Analytics requests is finished with status: ", ended ? 1 : 0);
  }
  taskPool_.stop();
  std::shared_ptr<rest::http_client> client;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    client.swap(httpClient_);
  }
  // Joined outside the lock: its workers finish the answers still queued.
  client.reset();
}

void GAReporterImpl::sendData(const std::string& payload) {
  outstanding_->add();
  taskPool_.push([this, payload] { sendRequest(payload); });
}

void GAReporterImpl::Outstanding::add() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
}

void GAReporterImpl::Outstanding::done() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ > 0) --count_;
  changed_.notify_all();
}

bool GAReporterImpl::Outstanding::waitForNone(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return count_ == 0; });
}

bool GAReporterImpl::waitUntilSent(std::chrono::milliseconds bound) {
  return outstanding_->waitForNone(bound);
}

std::string GAReporterImpl::getAppVersion() { return BREVANTO_VERSION; }

std::shared_ptr<ProxyService> GAReporterImpl::getProxyService() { return ioc::Container::get<ProxyService>(); }

void GAReporterImpl::setProxy(const std::shared_ptr<Proxy::Proxy>& proxy) {
  const std::string address = proxy ? proxy->getUrl() : std::string();
  // A proxy of a kind the client cannot speak has no address: refused below
  // rather than bypassed.
  if (proxy && address.empty()) throw std::runtime_error("the system proxy is of a kind this client cannot use");
  std::lock_guard<std::mutex> lock(proxyMutex_);
  proxy_ = proxy ? std::make_shared<rest::http_proxy>(rest::url(address)) : nullptr;
  if (log_->isEnabled(logger::TRACE)) log_->trace("setting the proxy to the httpClient to ", address);
}

void GAReporterImpl::refreshProxy() { setProxy(getProxyService()->getProxy()); }

std::shared_ptr<rest::http_proxy> GAReporterImpl::currentProxy() {
  std::lock_guard<std::mutex> lock(proxyMutex_);
  return proxy_;
}

Json::Value GAReporterImpl::addCustomDimensions(const Json::Value& hit) {
  Json::Value copy = hit;
  Json::Value dimensions(Json::objectValue);
  for (const char* name : {"cd1", "cd2", "cd3", "cd4"}) dimensions[name] = kProductName;
  dimensions["cd5"] = getAppVersion();
  copy["cdMap"] = dimensions;
  return copy;
}

std::shared_ptr<rest::http_stream_request> GAReporterImpl::createRequest(
    std::shared_ptr<rest::http_proxy> proxy) {
  const rest::url target(url_);
  // Shared: a worker waiting for a free request holds up only cancelAllRequests.
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (!httpClient_) throw std::runtime_error("_httpClient is nullptr");
  return httpClient_->post(target, std::move(proxy));
}

void GAReporterImpl::fillRequest(const std::shared_ptr<rest::http_stream_request>& request,
                                 const std::string& payload) {
  request->set_retry_policy(std::make_shared<rest::no_retry_policy>());
  auto headers = request->headers();
  headers->set("User-Agent", std::string("Brevanto Desktop App/") + " (" + osConfig_->getOsVersion() + " / " +
                                 osConfig_->getArchitecture() + ")");
  headers->set("content-type", "application/json");
  if (!payload.empty()) {
    headers->set("content-length", std::to_string(payload.size()));
    request->set_body_writer([payload](std::ostream& out) { out << payload; });
  }
}

void GAReporterImpl::sendRequest(const std::string& payload) {
  if (stopped_) {
    if (log_->isEnabled(logger::TRACE))
      log_->trace("Google Analytics hit dropped, the reporter has stopped");
    outstanding_->done();
    return;
  }
  if (log_->isEnabled(logger::TRACE)) log_->trace("_Sending GA data: ", payload);
  try {
    // The proxy of the moment applies to the request made next.
    refreshProxy();
    auto request = createRequest(currentProxy());
    fillRequest(request, payload);
    auto call = std::make_shared<HitCall>();
    call->request = request;
    call->weak = request;
    call->tracker = tracker_;
    call->log = log_;
    call->outstanding = outstanding_;
    tracker_->track(call->weak);
    // A cancel that began before the request was tracked did not see it.
    if (stopped_) {
      tracker_->untrack(call->weak);
      if (log_->isEnabled(logger::TRACE))
        log_->trace("Google Analytics hit dropped, the reporter has stopped");
      outstanding_->done();
      return;
    }
    request->send_async([call](std::shared_ptr<rest::http_response> response) { call->onResponse(response); });
  } catch (const std::exception& e) {
    if (log_->isEnabled(logger::TRACE)) log_->trace("Google Analytics message failed to send: ", e.what());
    outstanding_->done();
  }
}
