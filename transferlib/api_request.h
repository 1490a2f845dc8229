#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "transferlib/http_helper.h"
#include "transferlib/transfer_stats_generator.h"

namespace Brevanto::Dvt {

// One REST request of the library, sent through an HttpHelper with retries.
// A request that cannot get through must never hold up the transfer that sends
// it: its waits and a running attempt end at once when it is stopped, and the
// whole send ends when its time bound runs out.
class APIRequest {
 public:
  // Waits `delay` unless `stop` is requested first; false when stopped.
  using Sleeper = std::function<bool(std::chrono::milliseconds delay, std::stop_token stop)>;

  static constexpr uint8_t kRetries = 6;
  static constexpr std::chrono::milliseconds kDefaultTimeBound{120000};

  // `proxyUrl`: the proxy requests go through, empty for none.
  APIRequest(std::shared_ptr<HttpHelper> helper, std::string proxyUrl);
  virtual ~APIRequest();
  APIRequest(const APIRequest&) = delete;
  APIRequest& operator=(const APIRequest&) = delete;

  // Milliseconds to wait after failed attempt `attempt` (counted from 1).
  virtual uint64_t retryDelay(unsigned attempt) const = 0;
  virtual void addHeaders(HttpRequest& request) const = 0;
  virtual std::string getBody() const;
  virtual std::string getUrl() const;
  // 1 for POST; anything else is GET.
  virtual int getMethod() const = 0;
  virtual void publish(const std::string& url, const std::string& body) = 0;

  // Up to 1 + kRetries attempts while the answer is 408 or 500 or the helper
  // throws; any other answer is returned as it is. Throws MalformedUrlException
  // for a URL that does not parse, before any attempt.
  HttpResponse send();

  // Ends the waits and the running attempt once `stop` is requested.
  void setStopToken(std::stop_token stop);
  // How long a whole send may take, waits and attempts together.
  void setTimeBound(std::chrono::milliseconds bound);
  // Replaces the wait between attempts (tests keep their own time).
  void setSleeper(Sleeper sleeper);

 protected:
  // Lower-cases name and value; replaces a header of the same name.
  static void addHeader(HttpRequest& request, const std::string& name, const std::string& value);

  std::string url_;
  std::string body_;

 private:
  HttpRequest buildRequest() const;

  std::shared_ptr<HttpHelper> helper_;
  std::string proxyUrl_;
  uint8_t retries_ = kRetries;
  std::stop_token stop_;
  std::chrono::milliseconds timeBound_ = kDefaultTimeBound;
  Sleeper sleeper_;
};

// A JSON POST that must be answered 200.
class APIRequestPublishStats : public APIRequest {
 public:
  using APIRequest::APIRequest;

  // (2^attempt + attempt) seconds, at most 30 seconds.
  uint64_t retryDelay(unsigned attempt) const override;
  void addHeaders(HttpRequest& request) const override;
  int getMethod() const override;
  // Throws std::runtime_error with the response's message unless it is 200.
  void publish(const std::string& url, const std::string& body) override;
};

// The statistics post of one transfer run; the document's user agent goes
// along as a header.
class APIRequestPublishStatsDetailed : public APIRequestPublishStats {
 public:
  using APIRequestPublishStats::APIRequestPublishStats;

  void addHeaders(HttpRequest& request) const override;
  // Throws as publish does; the generator is kept until the request goes.
  void publishStats(const std::string& url, std::shared_ptr<TransferStatsGenerator> generator);

 private:
  std::shared_ptr<TransferStatsGenerator> generator_;
};

}  // namespace Brevanto::Dvt
