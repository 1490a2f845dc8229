#pragma once
// The Qt views behind the screen layer, for the view tests and the picture
// test: they look at the widgets themselves. Only Qt code includes this.

#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <atomic>
#include <functional>
#include <memory>

#include "foundation/logging/logger.h"
#include "user/ui/main_loop.h"
#include "user/ui/screen.h"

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
};

// The tray item with its menu. The menu is built from the model after every
// change; a click on an entry runs the model's action after the click's own
// event has been handled, so an action may change the menu.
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

  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::shared_ptr<MenuModel> model_;
  std::function<void()> clickAction_;
  std::string imageName_;
  QString toolTip_;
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

}  // namespace ui
