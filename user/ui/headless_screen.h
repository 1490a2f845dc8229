#pragma once
// The screen of a machine without a display (or of a session nobody sees):
// nothing is shown, the state shows in the log, and every question gets the
// answer of a closed window: alerts `closed`, the custom dialog and drop
// zones their cancel, choosers "cancelled". Its main loop runs only the work
// posted to it.

#include <memory>

#include "foundation/logging/logger.h"
#include "user/ui/main_loop.h"
#include "user/ui/screen.h"

namespace ui {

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
  bool openLocation(const std::string& location) override;

 private:
  // Fetched at each use: the screen is made before logging starts.
  static std::shared_ptr<logger::logger> log() { return logger::getLogger("HeadlessScreen"); }

  HeadlessMainLoop loop_;
};

}  // namespace ui
