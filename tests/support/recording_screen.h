#pragma once
// A screen for the user interface's logic tests: nothing is drawn, every
// alert, dialog, chooser and drop zone is recorded, and each question gets
// the answer the test set (by default that of a closed window). Its main
// loop is the headless one; the test runs it, or drains it with runFor.
// Header only, so only tests that link `user_ui` pay for it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "user/ui/main_loop.h"
#include "user/ui/screen.h"

namespace brevanto::test {

class RecordingScreen : public ui::Screen {
 public:
  ui::MainLoop& mainLoop() override { return loop_; }
  bool isHeadless() const override { return true; }

  std::shared_ptr<ui::StatusItem> createStatusItem() override { return std::make_shared<Item>(); }

  ui::AlertResponse runAlert(const ui::AlertSpec& spec) override {
    std::lock_guard<std::mutex> lock(mutex_);
    alerts_.push_back(spec);
    alertThreads_.push_back(std::this_thread::get_id());
    return alertAnswer;
  }

  std::shared_ptr<ui::CustomDialog> createCustomDialog() override { return nullptr; }

  SelectionResult runOpenPanel(const ui::OpenPanelSpec&) override {
    SelectionResult result;
    result.result = SelectionResult::kCancelled;
    return result;
  }

  std::shared_ptr<ui::DropZone> createDropZone() override { return nullptr; }
  bool openLocation(const std::string&) override { return false; }

  std::vector<ui::AlertSpec> alerts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts_;
  }
  std::vector<std::thread::id> alertThreads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alertThreads_;
  }

  // Runs the main loop on the calling thread until `done` holds (checked
  // after each posted piece of work) or the bound passes; whether it held.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kWaitBound) {
    std::thread stopper([this, done, bound] {
      wait_until(done, bound);
      loop_.terminate();
    });
    loop_.run();
    stopper.join();
    return done();
  }

  ui::AlertResponse alertAnswer = ui::AlertResponse::closed;

 private:
  class Item : public ui::StatusItem {
   public:
    void setImage(const std::string&, bool) override {}
    void setToolTip(const std::string&) override {}
    void setMenu(std::shared_ptr<ui::MenuModel>) override {}
    void setClickAction(std::function<void()>) override {}
    bool isShown() const override { return false; }
  };

  ui::HeadlessMainLoop loop_;
  mutable std::mutex mutex_;
  std::vector<ui::AlertSpec> alerts_;
  std::vector<std::thread::id> alertThreads_;
};

}  // namespace brevanto::test
