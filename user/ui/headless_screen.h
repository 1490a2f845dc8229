#pragma once
// The screen of a machine without a display (or of a session nobody sees):
// nothing is shown, the state shows in the log, and every question gets the
// answer of a closed window: alerts `closed`, the custom dialog and drop
// zones their cancel, choosers "cancelled". The drop-down and main windows
// keep their state (where they are, whether they are up) for whoever asks,
// on a screen of 1024 by 768. Its main loop runs only the work posted to it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/logging/logger.h"
#include "user/ui/main_loop.h"
#include "user/ui/screen.h"

namespace ui {

class HeadlessDropDownWindow : public DropDownWindow {
 public:
  static constexpr int kWidth = 300;
  static constexpr int kHeight = 200;

  ScreenRect frame() const override { return frame_; }
  ScreenRect availableArea() const override { return {0, 0, 1024, 768}; }
  void setTopLeft(int x, int y) override;
  void setArrowX(std::int64_t x) override { arrowX_ = x; }
  std::int64_t arrowX() const override { return arrowX_; }
  void orderFront(bool key) override;
  void activateApplication() override { ++activations_; }
  void close() override { visible_ = key_ = false; }
  bool isVisible() const override { return visible_; }
  void watchFocus(std::function<void(bool)> left) override;
  void unwatchFocus() override { watch_ = {}; }

  // What the desktop would tell it: the keyboard focus went elsewhere.
  void loseFocus(bool toOwnWindow);
  bool isKey() const { return key_; }
  bool watched() const { return static_cast<bool>(watch_); }
  int watchesInstalled() const { return watchesInstalled_; }
  int activations() const { return activations_; }

 private:
  ScreenRect frame_{0, 0, kWidth, kHeight};
  std::int64_t arrowX_ = kWidth / 2;
  bool visible_ = false;
  bool key_ = false;
  int activations_ = 0;
  int watchesInstalled_ = 0;
  std::function<void(bool)> watch_;
};

class HeadlessMainWindow : public MainWindow {
 public:
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 300;

  void load(Events events) override;
  bool isLoaded() const override { return loaded_; }
  ScreenRect frame() const override { return frame_; }
  ScreenRect screenFrame() const override { return screen_; }
  void setTopLeft(int x, int y) override;
  void setButtonImages(const std::string& hover, const std::string& idle) override;
  void showLoadingMask() override { mask_ = true; }
  bool showsLoadingMask() const override { return mask_; }
  void startAnimation(const FrameAnimation& animation) override;
  void stopAnimation() override { animation_.reset(); }
  bool isAnimating() const override { return animation_.has_value(); }
  void makeKeyAndOrderFront() override { visible_ = true; }
  void close() override;
  bool isVisible() const override { return visible_; }

  // Where it would lie: the screen its frame is centred on.
  void setScreenFrame(const ScreenRect& screen) { screen_ = screen; }
  // The user's part: the buttons and the close box.
  const Events& events() const { return events_; }
  const std::string& hoverImage() const { return hoverImage_; }
  const std::string& idleImage() const { return idleImage_; }
  const std::optional<FrameAnimation>& animation() const { return animation_; }

 private:
  Events events_;
  bool loaded_ = false;
  ScreenRect frame_{0, 0, kWidth, kHeight};
  ScreenRect screen_{0, 0, 1024, 768};
  std::string hoverImage_;
  std::string idleImage_;
  bool mask_ = false;
  std::optional<FrameAnimation> animation_;
  bool visible_ = false;
};

class HeadlessScreen : public Screen {
 public:
  MainLoop& mainLoop() override { return loop_; }
  bool isHeadless() const override { return true; }
  std::shared_ptr<StatusItem> createStatusItem() override;
  AlertResponse runAlert(const AlertSpec& spec) override;
  std::shared_ptr<CustomDialog> createCustomDialog() override;
  SelectionResult runOpenPanel(const OpenPanelSpec& spec) override;
  void abortOpenPanel() override;
  std::shared_ptr<DropZone> createDropZone() override;
  std::shared_ptr<DropDownWindow> createDropDownWindow() override;
  std::shared_ptr<MainWindow> createMainWindow() override;
  bool openLocation(const std::string& location) override;

 private:
  // Fetched at each use: the screen is made before logging starts.
  static std::shared_ptr<logger::logger> log() { return logger::getLogger("HeadlessScreen"); }

  HeadlessMainLoop loop_;
};

}  // namespace ui
