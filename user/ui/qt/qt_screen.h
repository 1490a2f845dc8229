#pragma once
// The screen layer on Qt 6 Widgets: the tray item (QSystemTrayIcon with a
// QMenu rendered from the menu model), alerts (QMessageBox), the custom
// dialog (QDialog), the open panel (QFileDialog), drop zones, the drop-down
// and main windows, and the main loop on Qt's event loop. This header shows no Qt, so the program's
// start-up includes it without the toolkit.
//
// Where the desktop has no tray (no StatusNotifierItem or XEmbed host) the
// item is not shown and one line says so; everything else works.

#include <memory>

#include "user/ui/screen.h"

namespace ui {

class QtScreen : public Screen {
 public:
  // Makes the toolkit's application on the display of the environment (or
  // the platform QT_QPA_PLATFORM names), unless one exists; `argc` and
  // `argv` must outlive it.
  QtScreen(int& argc, char** argv);
  ~QtScreen() override;

  MainLoop& mainLoop() override;
  bool isHeadless() const override { return false; }
  std::shared_ptr<StatusItem> createStatusItem() override;
  AlertResponse runAlert(const AlertSpec& spec) override;
  std::shared_ptr<CustomDialog> createCustomDialog() override;
  SelectionResult runOpenPanel(const OpenPanelSpec& spec) override;
  void abortOpenPanel() override;
  std::shared_ptr<DropZone> createDropZone() override;
  std::shared_ptr<DropDownWindow> createDropDownWindow() override;
  std::shared_ptr<MainWindow> createMainWindow() override;
  bool openLocation(const std::string& location) override;

  // Whether the desktop has a tray for the item.
  bool hasTray() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the environment names a display the toolkit can open: DISPLAY,
// WAYLAND_DISPLAY, or an explicit QT_QPA_PLATFORM.
bool displayAvailable();

}  // namespace ui
