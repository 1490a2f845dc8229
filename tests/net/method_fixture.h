#pragma once
// What the method and request tests share: a recorder for the responses a
// callback receives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/rest/http_response.h"

namespace net_test {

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
