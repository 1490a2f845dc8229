#include "net/httpclient/http_request_tracker.h"

#include <atomic>
#include <future>
#include <vector>

HttpRequestTracker::HttpRequestTracker(std::chrono::milliseconds cancelBound) : cancelBound_(cancelBound) {}

HttpRequestTracker::~HttpRequestTracker() = default;

void HttpRequestTracker::track(std::weak_ptr<rest::http_request> request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(request));
}

void HttpRequestTracker::untrack(std::weak_ptr<rest::http_request> request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<rest::http_request> target = request.lock();
  requests_.remove_if([&target](const std::weak_ptr<rest::http_request>& entry) {
    const std::shared_ptr<rest::http_request> tracked = entry.lock();
    return !tracked || (target && tracked == target);
  });
  if (requests_.empty() && completion_) completion_();
}

bool HttpRequestTracker::cancelAllRestCalls() {
  const auto deadline = std::chrono::steady_clock::now() + cancelBound_;
  auto signal = std::make_shared<std::promise<void>>();
  std::future<void> ended = signal->get_future();
  // The list may empty more than once while the completion is stored; the
  // signal is fulfilled the first time only.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<rest::http_request>> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completion_ = [signal, fired] {
      if (!fired->exchange(true)) signal->set_value();
    };
    // Requests that no longer exist were never untracked (their send threw):
    // no one will untrack them now, so they do not hold up the shutdown.
    requests_.remove_if([](const std::weak_ptr<rest::http_request>& entry) { return entry.expired(); });
    if (requests_.empty()) completion_();
    for (const auto& entry : requests_) {
      if (auto request = entry.lock()) running.push_back(std::move(request));
    }
  }
  // Cancelled outside the lock: a request's cancel may wait for a sender that
  // is about to untrack.
  for (const auto& request : running) request->cancel();
  running.clear();
  const bool done = ended.wait_until(deadline) == std::future_status::ready;
  std::lock_guard<std::mutex> lock(mutex_);
  completion_ = nullptr;
  return done;
}
