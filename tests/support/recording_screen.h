#pragma once
// A screen for the user interface's logic tests: nothing is drawn, every
// alert, dialog, chooser, drop zone and window is recorded (the windows are
// the headless screen's, which keep their state), and each question gets
// the answer the test set (by default that of a closed window). Its main
// loop is the headless one; the test runs it, or drains it with runFor.
// Header only, so only tests that link `user_ui` pay for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "user/ui/headless_screen.h"
#include "user/ui/main_loop.h"
#include "user/ui/screen.h"

namespace brevanto::test {

class RecordingScreen : public ui::Screen {
 public:
  ui::MainLoop& mainLoop() override { return loop_; }
  // Nobody can see it unless the test plays a user who does: then a
  // question's "no" is the user's refusal.
  bool isHeadless() const override { return headless; }
  std::atomic<bool> headless{true};

  std::shared_ptr<ui::StatusItem> createStatusItem() override {
    auto item = std::make_shared<Item>();
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
    return item;
  }

  ui::AlertResponse runAlert(const ui::AlertSpec& spec) override {
    std::lock_guard<std::mutex> lock(mutex_);
    alerts_.push_back(spec);
    alertThreads_.push_back(std::this_thread::get_id());
    return alertAnswer;
  }

  std::shared_ptr<ui::CustomDialog> createCustomDialog() override {
    auto dialog = std::make_shared<Dialog>();
    std::lock_guard<std::mutex> lock(mutex_);
    dialogs_.push_back(dialog);
    return dialog;
  }

  // A panel answers at once with `panelAnswer` when one is set; otherwise it
  // stays open (as a modal window, holding the main loop) until answerPanel
  // or abortOpenPanel, or answers "cancelled" once the bound passes.
  SelectionResult runOpenPanel(const ui::OpenPanelSpec& spec) override {
    std::unique_lock<std::mutex> lock(mutex_);
    panels_.push_back(spec);
    if (panelAnswer) return *panelAnswer;
    ++openPanels_;
    changed_.notify_all();
    const bool answered = changed_.wait_for(lock, kWaitBound, [this] {
      return !answers_.empty() || aborts_ > 0;
    });
    --openPanels_;
    SelectionResult result;
    if (!answered) {
      result.result = SelectionResult::kCancelled;
    } else if (aborts_ > 0) {
      --aborts_;
      result.result = 0;
    } else {
      result = answers_.front();
      answers_.pop_front();
    }
    return result;
  }

  void abortOpenPanel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (openPanels_ == 0) return;
    ++aborts_;
    changed_.notify_all();
  }

  // Any thread: answers the open panel.
  void answerPanel(SelectionResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(std::move(result));
    changed_.notify_all();
  }
  // Waits (bounded) until `count` panels have been opened in all.
  bool waitForPanels(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitBound,
                             [&] { return panels_.size() >= count && openPanels_ > 0; });
  }
  std::vector<ui::OpenPanelSpec> panels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return panels_;
  }

  // A drop zone that records what it was told; the test plays the view's
  // part through its events, on the main loop.
  class Zone : public ui::DropZone {
   public:
    void show(Kind kind, const ui::StatusItem::Place& anchor, Events events) override {
      std::lock_guard<std::mutex> lock(mutex);
      shownKind = kind;
      shownAnchor = anchor;
      this->events = std::move(events);
      ++shows;
      open = true;
    }
    void render(const Look& look) override {
      std::lock_guard<std::mutex> lock(mutex);
      looks.push_back(look);
    }
    // Any thread.
    std::vector<Look> looksSeen() const {
      std::lock_guard<std::mutex> lock(mutex);
      return looks;
    }
    void close() override {
      std::function<void()> closed;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open) return;
        open = false;
        closed = events.closed;
      }
      if (closed) closed();
    }

    mutable std::mutex mutex;
    std::optional<Kind> shownKind;
    ui::StatusItem::Place shownAnchor;
    Events events;  // the main thread's
    std::atomic<int> shows{0};
    std::atomic<bool> open{false};
    std::vector<Look> looks;
  };

  std::shared_ptr<ui::DropZone> createDropZone() override {
    auto zone = std::make_shared<Zone>();
    std::lock_guard<std::mutex> lock(mutex_);
    zones_.push_back(zone);
    return zone;
  }
  std::vector<std::shared_ptr<Zone>> zones() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return zones_;
  }

  std::shared_ptr<ui::DropDownWindow> createDropDownWindow() override {
    auto window = std::make_shared<ui::HeadlessDropDownWindow>();
    std::lock_guard<std::mutex> lock(mutex_);
    dropDowns_.push_back(window);
    return window;
  }
  std::shared_ptr<ui::MainWindow> createMainWindow() override {
    auto window = std::make_shared<ui::HeadlessMainWindow>();
    std::lock_guard<std::mutex> lock(mutex_);
    mainWindows_.push_back(window);
    return window;
  }
  std::vector<std::shared_ptr<ui::HeadlessDropDownWindow>> dropDowns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropDowns_;
  }
  std::vector<std::shared_ptr<ui::HeadlessMainWindow>> mainWindows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mainWindows_;
  }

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
  // Once per screen: a loop that ended does not run again.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kWaitBound) {
    std::atomic<bool> abandoned{false};  // the thread is joined on every way out
    std::thread stopper([this, &done, bound, &abandoned] {
      wait_until([&] { return abandoned.load() || done(); }, bound);
      loop_.terminate();
    });
    try {
      loop_.run();
    } catch (...) {
      // A fault inside the loop is the test's to report, not a terminate
      // from a thread still running.
      abandoned = true;
      stopper.join();
      throw;
    }
    stopper.join();
    return done();
  }

  ui::AlertResponse alertAnswer = ui::AlertResponse::closed;
  std::optional<SelectionResult> panelAnswer;

  // The status item: what it was last given.
  class Item : public ui::StatusItem {
   public:
    void setImage(const std::string& name, bool isTemplate) override {
      std::lock_guard<std::mutex> lock(mutex);
      images.push_back(name);
      image = name;
      templateImage = isTemplate;
    }
    void setToolTip(const std::string& text) override { toolTip = text; }
    void setMenu(std::shared_ptr<ui::MenuModel> model) override { menu = std::move(model); }
    void setClickAction(std::function<void()> action) override { clickAction = std::move(action); }
    bool isShown() const override { return false; }
    Place place() const override { return {700, 0, 24, 24}; }
    std::vector<std::string> imagesShown() const {
      std::lock_guard<std::mutex> lock(mutex);
      return images;
    }

    mutable std::mutex mutex;
    std::vector<std::string> images;
    std::string image;
    bool templateImage = false;
    std::string toolTip;
    std::shared_ptr<ui::MenuModel> menu;
    std::function<void()> clickAction;
  };

  // The custom dialog: what it shows, with its callbacks to press.
  class Dialog : public ui::CustomDialog {
   public:
    void show(const ui::CustomDialogSpec& shown, Callbacks given) override {
      spec = shown;
      callbacks = std::move(given);
      ++shows;
      open = true;
    }
    void bringToFront() override { ++frontings; }
    void close() override { open = false; }
    bool isOpen() const override { return open; }

    ui::CustomDialogSpec spec;
    Callbacks callbacks;
    int shows = 0;
    int frontings = 0;
    bool open = false;
  };

  std::vector<std::shared_ptr<Item>> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  std::vector<std::shared_ptr<Dialog>> dialogs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dialogs_;
  }

 private:

  ui::HeadlessMainLoop loop_;
  mutable std::mutex mutex_;
  std::vector<ui::AlertSpec> alerts_;
  std::vector<std::thread::id> alertThreads_;
  std::condition_variable changed_;
  std::vector<ui::OpenPanelSpec> panels_;
  std::deque<SelectionResult> answers_;
  int openPanels_ = 0;
  int aborts_ = 0;
  std::vector<std::shared_ptr<Item>> items_;
  std::vector<std::shared_ptr<Dialog>> dialogs_;
  std::vector<std::shared_ptr<Zone>> zones_;
  std::vector<std::shared_ptr<ui::HeadlessDropDownWindow>> dropDowns_;
  std::vector<std::shared_ptr<ui::HeadlessMainWindow>> mainWindows_;
};

}  // namespace brevanto::test
