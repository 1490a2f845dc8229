#pragma once
// The Qt views behind the screen layer, for the view tests and the picture
// test: they look at the widgets themselves. Only Qt code includes this.

#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "user/ui/main_loop.h"
#include "user/ui/screen.h"
#include "user/ui/view_controls.h"

namespace ui {

// The main loop on Qt's event loop: posted work runs as queued calls, so it
// also runs inside a modal window's own loop; default-mode work waits for
// the window (MainQueue).
class QtMainLoop : public MainLoop {
 public:
  void run() override;
  void terminate() override;

 protected:
  void wake() override;

 private:
  std::atomic<bool> wakePosted_{false};
  std::atomic<bool> terminating_{false};
  // What the queued drains run on: they go with the loop, never after it.
  QObject context_;
};

// The tray item with its menu, which follows the model's changes (an open
// menu once the work that changes it ends): entries change in place while
// the model keeps their number and kinds, so an open menu stays open; any
// other change rebuilds the menu, and waits while it is open until it
// closes. A click on an entry runs the action the entry had as shown, after
// the click's own event has been handled, so an action may change the menu.
class QtStatusItem : public StatusItem {
 public:
  explicit QtStatusItem(bool trayAvailable);
  ~QtStatusItem() override;

  void setImage(const std::string& name, bool isTemplate) override;
  void setToolTip(const std::string& text) override;
  void setMenu(std::shared_ptr<MenuModel> menu) override;
  void setClickAction(std::function<void()> action) override;
  bool isShown() const override;
  Place place() const override;

  QMenu* menu() { return menu_.get(); }
  const std::string& imageName() const { return imageName_; }
  const QString& toolTip() const { return toolTip_; }

 private:
  void render();
  void sync();
  void fill(QAction& action, const MenuItem& item, std::size_t index);

  // Before the menu: its signals may still come while it goes.
  // What each entry of the menu as shown runs, by position.
  std::vector<std::function<void()>> shownActions_;
  // The model changed shape while the menu was open.
  bool rebuildOwed_ = false;
  // A sync of the open menu waits for the changes in hand to end.
  bool syncPosted_ = false;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::shared_ptr<MenuModel> model_;
  std::function<void()> clickAction_;
  std::string imageName_;
  QString toolTip_;
};

// Holds the input of `window` (a question's) until the keyboard and the
// pointer have been still for `pause`: every key or click that comes
// meanwhile, to the question or any other window of the program, starts the
// pause again, and none reaches the question (nor a popup of it); its
// buttons are held too. So typing meant for another window that goes on as
// the question appears cannot answer it. Then its buttons answer again, the
// refusal with the focus, and `taken` runs. Owned by the window.
class InputPause : public QObject {
 public:
  InputPause(QWidget& window, std::chrono::milliseconds pause, std::function<void()> taken = {});

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void start();
  void end();

  QPointer<QWidget> window_;
  std::chrono::milliseconds pause_;
  std::function<void()> taken_;
  std::vector<QPointer<QAbstractButton>> held_;
  QTimer timer_;
  bool started_ = false;
  bool taking_ = false;
};

// Enter in `panel` never picks (OpenPanelSpec::refuseOnEnter): with nothing
// typed it cancels; with a name typed it goes into that folder, if it is
// one, and otherwise does nothing; a button the user moved to answers as
// it says. Owned by the panel.
class RefuseOnEnter : public QObject {
 public:
  explicit RefuseOnEnter(QFileDialog& panel);
  ~RefuseOnEnter() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QFileDialog> panel_;
};

// The message box an alert shows, filled from its AlertSpec; its result maps to
// the response with alertResponseOf. Exposed for the view tests.
std::unique_ptr<QMessageBox> makeAlertBox(const AlertSpec& spec);
AlertResponse alertResponseOf(QMessageBox& box);

// The open panel's settings, and how its answer reads (1 chosen, 2
// cancelled, anything else aborted: 0).
inline constexpr int kOpenPanelAborted = 2;
void configureOpenPanel(QFileDialog& panel, const OpenPanelSpec& spec);
std::uint32_t openPanelResult(int answer);

// The custom dialog and the drop zone as the screen makes them, with their
// windows for the view tests.
std::shared_ptr<CustomDialog> makeQtCustomDialog();
QWidget* customDialogWindow(CustomDialog& dialog);
std::shared_ptr<DropZone> makeQtDropZone();
QWidget* dropZoneWindow(DropZone& zone);

// The program's status images, drawn ("active_01", "paused", "error"; any
// other name: the active image).
QIcon statusImage(const std::string& name);

// The windows' artwork by name: "border", "border_hover", "close",
// "close_hovered", "mask", "maskHover", "portalHover" and the logo frames
// "brevantologo0" ... ; any other name: a transparent picture.
QPixmap controlImage(const std::string& name, const QSize& size);

// A button with an idle and a hover image and a title that darkens while the
// pointer is over it (HoverButtonState); a press darkens the image.
class QtHoverButton : public QPushButton {
 public:
  explicit QtHoverButton(const QString& title, QWidget* parent = nullptr);
  void setHoverImage(const std::string& name);
  void setIdleImage(const std::string& name);
  const HoverButtonState& state() const { return state_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  HoverButtonState state_;
};

// A portal's line in a table: logo, name and a small portal image, with a
// mask and highlight that follow the pointer (HoverCellState). Shown under
// the pointer, it is drawn hovered at once.
class QtHoverTableCell : public QWidget {
 public:
  static constexpr int kWidth = 280;
  static constexpr int kHeight = 48;

  explicit QtHoverTableCell(QWidget* parent = nullptr);
  // Takes the pointer's place now; hovered when it lies inside.
  void createTrackingArea();
  const HoverCellState& state() const { return state_; }

  QLabel* logo;
  QLabel* mask;
  QLabel* highlight;
  QLabel* portalImage;
  QLabel* portalNameTextField;

 protected:
  void showEvent(QShowEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void render();

  HoverCellState state_;
};

// An image view that plays a FrameAnimation on a Qt timer until stopped;
// stopping clears the picture.
class QtFrameAnimationView : public QLabel {
 public:
  explicit QtFrameAnimationView(QWidget* parent = nullptr);
  void start(const FrameAnimation& animation);
  void stop();
  bool isAnimating() const { return timer_.isActive(); }
  // The frame up now (0 when stopped).
  std::size_t currentFrame() const { return frame_; }

 private:
  void showFrame();

  std::optional<FrameAnimation> animation_;
  QTimer timer_;
  QElapsedTimer clock_;
  std::size_t frame_ = 0;
};

// The drop-down and main windows as the screen makes them, with their
// widgets for the view tests.
std::shared_ptr<DropDownWindow> makeQtDropDownWindow();
QWidget* dropDownWidget(DropDownWindow& window);
std::shared_ptr<MainWindow> makeQtMainWindow();
struct MainWindowWidgets {
  QWidget* window = nullptr;
  QtHoverButton* upload = nullptr;
  QtHoverButton* download = nullptr;
  QWidget* loadingMask = nullptr;
  QtFrameAnimationView* loadingMaskImageView = nullptr;
};
MainWindowWidgets mainWindowWidgets(MainWindow& window);

}  // namespace ui
