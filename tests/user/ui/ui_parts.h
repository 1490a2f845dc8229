#pragma once
// What the interface's tests put around the part under test: an opener and a
// page responder that record what they were handed, from any thread.

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/wait.h"
#include "user/ui/browser_transfer_api.h"
#include "user/ui/desktop_opener.h"

namespace brevanto::test {

class RecordingOpener : public ui::DesktopOpener {
 public:
  bool open(const std::string& location) override {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.push_back(location);
    return true;
  }
  std::vector<std::string> opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class RecordingResponder : public ui::PageResponder {
 public:
  void publishResponse(const ui::SessionMessage& response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_.push_back(response);
  }
  std::vector<ui::SessionMessage> responses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
  }
  bool waitFor(std::size_t count) {
    return wait_until([&] { return responses().size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ui::SessionMessage> responses_;
};

}  // namespace brevanto::test
