#pragma once
// What the interface's tests put around the part under test: an opener and a
// page responder that record what they were handed, from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "framework/process_control/linux_process_finder.h"
#include "tests/support/recording_screen.h"
#include "tests/support/stub_processes.h"
#include "tests/support/stub_product.h"
#include "tests/support/wait.h"
#include "user/ui/application_manager.h"
#include "user/ui/browser_transfer_api.h"
#include "user/ui/desktop_opener.h"

namespace brevanto::test {

// Makes the test's thread the main thread while `scenario` runs on another
// (the callers and the user); true when the scenario ended in time.
inline bool play(RecordingScreen& screen, const std::function<void()>& scenario) {
  std::atomic<bool> done{false};
  std::thread player([&] {
    scenario();
    done = true;
  });
  bool finished = false;
  try {
    finished = screen.runUntil([&] { return done.load(); });
  } catch (...) {
    player.join();  // its waits are bounded
    throw;
  }
  player.join();
  return finished;
}

// From the scenario's thread: runs `work` on the main thread and waits.
inline void onMain(RecordingScreen& screen, std::function<void()> work) {
  auto ran = std::make_shared<Latch>();
  screen.mainLoop().post([work = std::move(work), ran] {
    work();
    ran->open();
  });
  EXPECT_TRUE(ran->wait());
}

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

// What ending the program at the end of a session meets, inside a private
// PID namespace: a BrevantoClient and a BrevantoWatchdog stub, and the
// application manager that ends the client and counts this program's ends.
struct EndingProduct {
  StubProduct product;
  pid_t client = product.start("BrevantoClient");
  pid_t other = product.start("BrevantoWatchdog");
  std::atomic<int> ended{0};
  std::shared_ptr<ApplicationManager> manager = std::make_shared<ApplicationManager>(
      std::make_shared<LinuxProcessFinder>(product.prefix()), [this] { ++ended; });

  // This program asked to end once, the client asked politely, the
  // watchdog left alone.
  void expectEndedPolitely() {
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(wait_ended(client));
    EXPECT_EQ(ending_signal(client), SIGTERM);
    EXPECT_TRUE(is_running(other));
  }
};

}  // namespace brevanto::test
