#pragma once
// What the method and request tests share: a recorder for the responses a
// callback receives, quick retry policies and requests made with them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/rest/http_response.h"
#include "net/rest/http_task.h"
#include "net/rest/retry/retry_policy.h"
#include "net/rest/url.h"

namespace net_test {

// The status of a response without one (-1).
constexpr std::uint32_t kError = 4294967295u;

// A policy of `attempts` attempts whose back-off costs no time.
inline std::shared_ptr<rest::retry_policy> quick_policy(std::uint32_t attempts = 3) {
  auto policy = std::make_shared<rest::retry_policy>();
  policy->set_retries(attempts);
  policy->set_initial_delay(1);
  return policy;
}

template <typename Request>
std::shared_ptr<Request> request_for(const std::string& url_text,
                                     std::shared_ptr<rest::http_task_pool> pool = nullptr) {
  auto request = std::make_shared<Request>(rest::url(url_text), pool);
  request->set_retry_policy(quick_policy());
  return request;
}

// Keeps status, reason and body of every response, reading the body on the
// thread that delivers it (the body of a final answer is still on the connection).
class ResponseLog {
 public:
  struct Entry {
    std::uint32_t status;
    std::string reason;
    std::string body;
  };

  std::function<void(std::shared_ptr<rest::http_response>)> callback() {
    return [this](std::shared_ptr<rest::http_response> response) {
      Entry entry{response->status_code(), response->reason(), response->body()};
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(entry);
    };
  }

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<std::uint32_t> statuses() const {
    std::vector<std::uint32_t> result;
    for (const Entry& entry : entries()) result.push_back(entry.status);
    return result;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace net_test
