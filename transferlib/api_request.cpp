/*
 * Sends an HTTP request through a helper and repeats it after exceptions and after the statuses
 * 408 and 500, pausing between attempts, until it gets another answer, runs out of retries or
 * time, or is stopped. The statistics classes build on this: they store address and body, then
 * call send, which asks them for method, headers and pause. Because that data is kept in members,
 * it must be in place before send runs, and one object should serve one request at a time. send
 * reports these endings as a response; publish turns any status but 200 into an exception.
 */
#include "transferlib/api_request.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "transferlib/backoff_delay.h"

namespace Brevanto::Dvt {
namespace {

constexpr char kContentType[] = "content-type";
constexpr char kAccept[] = "accept";
constexpr char kUserAgent[] = "user-agent";
constexpr char kApplicationJson[] = "application/json";
constexpr uint64_t kMaxRetryDelayMs = 30000;
constexpr int kMethodPost = 1;

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Waits until `deadline` or until `stop` is requested; false when stopped.
bool waitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  // The mutex and condition are private to this call and the predicate stays false, so only the
  // deadline or the stop token ends the wait.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> lock(mutex);
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

// now + span, saturating: a bound of milliseconds::max() means no bound.
std::chrono::steady_clock::time_point after(std::chrono::milliseconds span) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // Compares before adding, because now + milliseconds::max() would overflow the clock's range.
  if (span >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + span;
}

bool sleepFor(std::chrono::milliseconds delay, std::stop_token stop) {
  return waitUntil(after(delay), stop);
}

HttpResponse failure(int16_t status, const std::string& message) {
  HttpResponse response;
  response.status = status;
  response.message = message;
  return response;
}

}  // namespace

APIRequest::APIRequest(std::shared_ptr<HttpHelper> helper, std::string proxyUrl)
    : helper_(std::move(helper)), proxyUrl_(std::move(proxyUrl)), sleeper_(sleepFor) {}

APIRequest::~APIRequest() = default;

std::string APIRequest::getBody() const { return body_; }

std::string APIRequest::getUrl() const { return url_; }

void APIRequest::setStopToken(std::stop_token stop) { stop_ = std::move(stop); }

void APIRequest::setTimeBound(std::chrono::milliseconds bound) { timeBound_ = bound; }

// An empty function restores the default, so send can call sleeper_ without a check.
void APIRequest::setSleeper(Sleeper sleeper) { sleeper_ = sleeper ? std::move(sleeper) : sleepFor; }

void APIRequest::addHeader(HttpRequest& request, const std::string& name,
                           const std::string& value) {
  // The value is put in lower case as well as the name, and a second header of the same name
  // replaces the first.
  request.headers[lowerCase(name)] = lowerCase(value);
}

HttpRequest APIRequest::buildRequest() const {
  HttpRequest request(getUrl());
  if (!proxyUrl_.empty()) request.proxy = Url(proxyUrl_);
  const std::string body = getBody();
  if (!body.empty()) request.body = body;
  addHeaders(request);
  return request;
}

HttpResponse APIRequest::send() {
  if (!helper_) return failure(500, "HTTP Helper object not found");
  HttpRequest request = buildRequest();

  // One stop for this send: the caller's stop, or the time bound running out,
  // which a watcher thread notices while an attempt is under way.
  const auto deadline = after(timeBound_);
  std::stop_source stop;
  std::stop_callback forward(stop_, [&stop] { stop.request_stop(); });
  // Declared after stop, so it is destroyed first: its destructor requests done and joins while
  // stop still exists. That request also wakes waitUntil, so send need not wait for the deadline.
  std::jthread watcher([&stop, deadline](std::stop_token done) {
    if (waitUntil(deadline, done)) stop.request_stop();
  });
  request.cancel = stop.get_token();
  auto ended = [&](const std::string& lastError) {
    // Both causes arrive through the same stop source; only the caller's own token tells them
    // apart.
    const bool timedOut = !stop_.stop_requested();
    return failure(408,
                   std::string(timedOut ? "Request timed out " : "Request stopped ") + lastError);
  };

  std::string lastError;
  HttpResponse response;
  for (unsigned attempt = 1;; ++attempt) {
    try {
      response = getMethod() == kMethodPost ? helper_->post(request) : helper_->get(request);
      // Other statuses, errors such as 404 included, go back to the caller without a retry.
      if (response.status != 408 && response.status != 500) return response;
    } catch (const std::exception& e) {
      lastError = e.what();
    }
    if (stop.stop_requested()) return ended(lastError);
    // The first attempt is not a retry: with retries_ at 3, attempts 1 to 4 are made and the
    // fourth failure ends here.
    if (attempt > retries_) {
      return failure(408, "Request failed, retry count exhausted " + lastError);
    }
    // Capped because the unsigned delay could exceed what the signed milliseconds count can hold.
    const std::chrono::milliseconds delay(
        std::min<uint64_t>(retryDelay(attempt), std::chrono::milliseconds::max().count()));
    // No attempt could follow a wait past the bound: end now rather than wait for nothing.
    if (after(delay) >= deadline) return ended(lastError);
    if (!sleeper_(delay, stop.get_token())) return ended(lastError);
  }
}

uint64_t APIRequestPublishStats::retryDelay(unsigned attempt) const {
  return std::min(backoffDelay(attempt, 0), kMaxRetryDelayMs);
}

void APIRequestPublishStats::addHeaders(HttpRequest& request) const {
  addHeader(request, kContentType, kApplicationJson);
  addHeader(request, kAccept, kApplicationJson);
}

int APIRequestPublishStats::getMethod() const { return kMethodPost; }

void APIRequestPublishStats::publish(const std::string& url, const std::string& body) {
  // Stored before send, which reads both while building the request.
  url_ = url;
  body_ = body;
  const HttpResponse response = send();
  if (response.status != 200) throw std::runtime_error(response.message);
}

void APIRequestPublishStatsDetailed::addHeaders(HttpRequest& request) const {
  APIRequestPublishStats::addHeaders(request);
  if (!generator_) return;
  const Json::Value userAgent = generator_->getValue("userAgent");
  if (!userAgent.isNull()) addHeader(request, kUserAgent, userAgent.asString());
}

void APIRequestPublishStatsDetailed::publishStats(
    const std::string& url, std::shared_ptr<TransferStatsGenerator> generator) {
  // Set before publish because addHeaders reads it during the send. The body is taken from the
  // member, as the parameter has been moved from; a null generator gives an empty body.
  generator_ = std::move(generator);
  publish(url, generator_ ? generator_->toJson() : std::string());
}

}  // namespace Brevanto::Dvt
