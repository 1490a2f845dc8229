#pragma once
// HttpClient: the module through which a process makes its REST calls. Each
// call becomes a request of the module's own rest::http_client (pools of 10
// requests of each kind, 2 workers per hardware thread) that goes through
// the proxy ProxyService currently knows ("12ProxyService"), carries the
// call's headers and JSON body (gzip-compressed when asked), and is tracked
// so that stop can cancel every call under way.
//
// stop cancels the running calls and waits for them (30 seconds at most);
// from then on every send fails at once with "App is stopping. Will not send
// requests". cleanup releases the client.
//
// Log lines name the call's kind and URL; passwords and secret query values
// in URLs are masked, header values are never logged.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/module/i_process_module.h"
#include "foundation/logging/logger.h"
#include "net/httpclient/http_request_tracker.h"
#include "net/httpclient/i_http_client_adapter.h"
#include "net/rest/http_client.h"
#include "net/rest/http_proxy.h"

class HttpClient : public IHttpClientAdapter, public IProcessModule {
 public:
  HttpClient();
  // Tests give other pools and a shorter bound for stop's wait.
  HttpClient(const rest::http_client_pools& pools, std::shared_ptr<HttpRequestTracker> tracker);
  ~HttpClient() override;

  void sendAsyncGetMsg(const RestCallInfo& info, Callback callback) override;
  std::shared_ptr<RestResponse> sendGetMsg(const RestCallInfo& info) override;
  std::shared_ptr<RestResponse> sendPostMsg(const RestCallInfo& info) override;
  void sendAsyncPostMsg(const RestCallInfo& info, Callback callback) override;
  std::shared_ptr<RestResponse> sendPutMsg(const RestCallInfo& info) override;
  std::shared_ptr<RestResponse> sendDeleteMsg(const RestCallInfo& info) override;

  std::string getName() const override { return "HttpClient"; }
  void initialize() override;
  void start() override {}
  void stop() override;
  void cleanup() override;

  // The proxy ProxyService knows now, empty for none. Throws when the
  // service is missing or its proxy is of a kind this client cannot speak.
  virtual std::shared_ptr<rest::http_proxy> getProxyUrl();
  // True when every tracked call ended within the bound.
  virtual bool cancelAllRestCalls();

  // Gives a POST or PUT request the call's body: compact JSON and a line
  // feed, gzip-compressed when the call asks for it, with "content-length".
  void jsonToBodyConverter(const RestCallInfo& info, const std::shared_ptr<rest::http_stream_request>& request);

 private:
  enum class Kind { Get, Post, Put, Delete };

  std::shared_ptr<RestResponse> send(Kind kind, const RestCallInfo& info);
  void sendAsync(Kind kind, const RestCallInfo& info, Callback callback);
  // Logs the start line and makes the request, headers, policy and body set.
  std::shared_ptr<rest::http_request> prepare(Kind kind, const RestCallInfo& info);
  std::shared_ptr<RestResponse> failure(const std::string& text, const std::string& reason) const;

  std::shared_ptr<rest::http_client> httpClient_;
  std::shared_ptr<HttpRequestTracker> tracker_;
  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<logger::logger> log_;
};
