#pragma once
// HttpRequestTracker: the requests under way of one owner (the HTTP client
// module, the analytics reporter), so that all of them can be cancelled
// together at shutdown. It holds weak references only: a request that is gone
// is dropped at the next untrack.
//
//   tracker->track(request);
//   ... send, take the final response ...
//   tracker->untrack(request);
//
// cancelAllRestCalls cancels every tracked request and waits until the last
// one has been untracked, within a bound (30 seconds). Entries of requests
// that are gone are dropped first: they cannot hold up a shutdown.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "net/rest/http_request.h"

class HttpRequestTracker {
 public:
  explicit HttpRequestTracker(std::chrono::milliseconds cancelBound = std::chrono::seconds(30));
  virtual ~HttpRequestTracker();
  HttpRequestTracker(const HttpRequestTracker&) = delete;
  HttpRequestTracker& operator=(const HttpRequestTracker&) = delete;

  // True when every tracked request was untracked within the bound; requests
  // that have not ended by then stay tracked and keep running.
  virtual bool cancelAllRestCalls();
  // No test for duplicates: a request tracked twice is untracked at once.
  virtual void track(std::weak_ptr<rest::http_request> request);
  // Drops the request and every request that no longer exists.
  virtual void untrack(std::weak_ptr<rest::http_request> request);

 private:
  const std::chrono::milliseconds cancelBound_;
  std::mutex mutex_;
  std::list<std::weak_ptr<rest::http_request>> requests_;
  // Set only while cancelAllRestCalls waits; run when the list empties.
  std::function<void()> completion_;
};
