/*
 * Stands in for a desktop by answering each request itself. Alerts, choosers and locations to open
 * get their answer as the return value, while dialogs and drop zones post their closing callback
 * to the screen's loop, so that answer arrives only when the loop runs. The two windows draw
 * nothing and record what they are told. Dialogs and drop zones hold a reference to the loop
 * inside the screen, so the screen must outlive them.
 */
#include "user/ui/headless_screen.h"

#include <utility>

namespace ui {

namespace {

class HeadlessStatusItem : public StatusItem {
 public:
  explicit HeadlessStatusItem(std::shared_ptr<logger::logger> logger)
      : logger_(std::move(logger)) {}
  void setImage(const std::string& name, bool) override {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("menu-bar item image: ", name);
  }
  void setToolTip(const std::string& text) override {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("menu-bar item tooltip: \"", text, "\"");
  }
  // Shares ownership of the model until another menu replaces it or the item goes.
  void setMenu(std::shared_ptr<MenuModel> menu) override { menu_ = std::move(menu); }
  // Dropped: an item that is not shown gets no click.
  void setClickAction(std::function<void()>) override {}
  bool isShown() const override { return false; }

 private:
  std::shared_ptr<logger::logger> logger_;
  std::shared_ptr<MenuModel> menu_;
};

class HeadlessCustomDialog : public CustomDialog {
 public:
  HeadlessCustomDialog(MainLoop& loop, std::shared_ptr<logger::logger> logger)
      : loop_(loop), logger_(std::move(logger)) {}
  // The submit and link callbacks are dropped with the argument; without a cancel callback the
  // showing ends unanswered.
  void show(const CustomDialogSpec& spec, Callbacks callbacks) override {
    if (logger_->isEnabled(logger::INFO))
      logger_->info("no screen: \"", spec.message, "\" answered as closed");
    // As a click would: after the caller's own work, on the main thread.
    if (callbacks.cancel) loop_.post(std::move(callbacks.cancel));
  }
  void bringToFront() override {}
  void close() override {}
  // False even while the cancel still waits in the loop, so this does not tell whether an answer
  // is due.
  bool isOpen() const override { return false; }

 private:
  MainLoop& loop_;
  std::shared_ptr<logger::logger> logger_;
};

class HeadlessDropZone : public DropZone {
 public:
  explicit HeadlessDropZone(MainLoop& loop) : loop_(loop) {}
  void show(Kind, const StatusItem::Place&, Events events) override {
    if (events.closed) loop_.post(std::move(events.closed));
  }
  void render(const Look&) override {}
  void close() override {}

 private:
  MainLoop& loop_;
};

}  // namespace

void HeadlessDropDownWindow::setTopLeft(int x, int y) {
  frame_.x = x;
  frame_.y = y;
}

void HeadlessDropDownWindow::orderFront(bool key) {
  visible_ = true;
  key_ = key;
}

// Holds one watcher, a new one replacing the last. The counter is never lowered, so it counts
// installations, not live watchers.
void HeadlessDropDownWindow::watchFocus(std::function<void(bool)> left) {
  watch_ = std::move(left);
  ++watchesInstalled_;
}

void HeadlessDropDownWindow::loseFocus(bool toOwnWindow) {
  // Only a visible window with the focus can lose it, so a second loss to elsewhere goes
  // unreported until orderFront(true) gives the focus back.
  if (!visible_ || !key_) return;
  // Focus passing to the application's own window leaves key_ true, so a later loss to elsewhere
  // is still reported.
  key_ = toOwnWindow;
  // A copy: the watcher may remove itself.
  std::function<void(bool)> watch = watch_;
  if (watch) watch(toOwnWindow);
}

void HeadlessMainWindow::load(Events events) {
  events_ = std::move(events);
  loaded_ = true;
}

void HeadlessMainWindow::setTopLeft(int x, int y) {
  frame_.x = x;
  frame_.y = y;
}

void HeadlessMainWindow::setButtonImages(const std::string& hover, const std::string& idle) {
  hoverImage_ = hover;
  idleImage_ = idle;
}

void HeadlessMainWindow::startAnimation(const FrameAnimation& animation) { animation_ = animation; }

// Ends the animation but runs none of the events; the frame, images, loading mask and loaded state
// stay for the next time it is shown.
void HeadlessMainWindow::close() {
  visible_ = false;
  animation_.reset();
}

std::shared_ptr<StatusItem> HeadlessScreen::createStatusItem() {
  return std::make_shared<HeadlessStatusItem>(log());
}

AlertResponse HeadlessScreen::runAlert(const AlertSpec& spec) {
  auto logger = log();
  if (logger->isEnabled(logger::INFO))
    logger->info("no screen: alert \"", spec.message, "\" answered as closed");
  return AlertResponse::closed;
}

std::shared_ptr<CustomDialog> HeadlessScreen::createCustomDialog() {
  return std::make_shared<HeadlessCustomDialog>(loop_, log());
}

SelectionResult HeadlessScreen::runOpenPanel(const OpenPanelSpec& spec) {
  auto logger = log();
  if (logger->isEnabled(logger::INFO))
    logger->info("no screen: chooser \"", spec.title, "\" answered as closed");
  SelectionResult result;
  result.result = SelectionResult::kCancelled;
  return result;
}

// Nothing to end: runOpenPanel returns without waiting.
void HeadlessScreen::abortOpenPanel() {}

std::shared_ptr<DropZone> HeadlessScreen::createDropZone() {
  return std::make_shared<HeadlessDropZone>(loop_);
}

std::shared_ptr<DropDownWindow> HeadlessScreen::createDropDownWindow() {
  return std::make_shared<HeadlessDropDownWindow>();
}

std::shared_ptr<MainWindow> HeadlessScreen::createMainWindow() {
  return std::make_shared<HeadlessMainWindow>();
}

bool HeadlessScreen::openLocation(const std::string& location) {
  auto logger = log();
  if (logger->isEnabled(logger::INFO)) logger->info("no screen: ", location, " not opened");
  return false;
}

}  // namespace ui
