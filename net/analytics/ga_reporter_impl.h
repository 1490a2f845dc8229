#pragma once
// GAReporterImpl: turns each report into a hit, a small JSON document with
// event fields ("ec" category, "ea" action, "el" label, "ev" value) and the
// custom dimensions "cdMap", and posts it over HTTPS to the portal's
// analytics path, one request per hit, through the proxy ProxyService knows
// at that moment. Hits are prepared on a pool of five workers; nothing is
// batched, stored or retried.
//
//   GAReporterImpl reporter(config->getAnalyticsUrl());
//   reporter.sendEvent("Brevanto App", "send-manifest-success", "");
//
// cancelAllRequests (also run by the destructor) ends the reporter for good:
// hits still queued are dropped, the hits under way are cancelled and waited
// for (30 seconds at most).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/qsk/qsk_task_pool.h"
#include "net/analytics/i_ga_reporter.h"
#include "net/httpclient/http_request_tracker.h"
#include "net/proxy/proxy.h"
#include "net/rest/http_client.h"
#include "platform/os_config_interface.h"

class ProxyService;

class GAReporterImpl : public IGAReporter {
 public:
  // An empty `url` is the built-in endpoint.
  explicit GAReporterImpl(const std::string& url, const std::string& loggerName = "GAReporterImpl");
  ~GAReporterImpl() override;
  GAReporterImpl(const GAReporterImpl&) = delete;
  GAReporterImpl& operator=(const GAReporterImpl&) = delete;

  void sendUpdateEvent(std::int32_t code, const std::string& label) override;
  void sendHit(const Json::Value& hit) override;
  void sendEvent(const std::string& category, const std::string& action, const std::string& label,
                 std::uint32_t value = kNoValue) override;
  void cancelAllRequests() override;
  // Waits at most `bound` until every hit reported so far was answered, or
  // failed; true when none is left. A short-lived program calls it before it
  // ends, since ending cancels what is left.
  bool waitUntilSent(std::chrono::milliseconds bound);

  const std::string& getUrl() const { return url_; }

  // The hits reported and not yet answered or dropped.
  class Outstanding {
   public:
    void add();
    void done();
    bool waitForNone(std::chrono::milliseconds bound);

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
  };

 protected:
  // Queues one post of `payload`.
  virtual void sendData(const std::string& payload);
  virtual std::string getAppVersion();
  // Posts one hit; runs on a worker of the pool.
  virtual void sendRequest(const std::string& payload);
  virtual std::shared_ptr<ProxyService> getProxyService();
  // The proxy of later hits; empty: direct.
  virtual void setProxy(const std::shared_ptr<Proxy::Proxy>& proxy);
  // setProxy with what the proxy service knows now.
  virtual void refreshProxy();

  std::shared_ptr<logger::logger> log_;

 private:
  Json::Value addCustomDimensions(const Json::Value& hit);
  // Waits while every request of the client's pool is out.
  std::shared_ptr<rest::http_stream_request> createRequest(std::shared_ptr<rest::http_proxy> proxy);
  std::shared_ptr<rest::http_proxy> currentProxy();
  void fillRequest(const std::shared_ptr<rest::http_stream_request>& request, const std::string& payload);

  const std::string url_;
  std::shared_ptr<OSConfigInterface> osConfig_;
  std::shared_ptr<rest::http_client> httpClient_;
  std::shared_ptr<HttpRequestTracker> tracker_;
  std::shared_mutex mutex_;  // guards httpClient_
  std::mutex proxyMutex_;
  std::shared_ptr<rest::http_proxy> proxy_;  // guarded by proxyMutex_
  std::atomic<bool> stopped_{false};
  std::shared_ptr<Outstanding> outstanding_ = std::make_shared<Outstanding>();
  // Last, so it is stopped first and its workers find the rest whole.
  bv::qsk::task_pool<std::function<void()>> taskPool_;
};
