#pragma once
// The interface's end of the update flow, on the command bus only: it shows
// the install prompt (22, answered by reply with "installdialogresult"), the
// result of a check for update (the reply to its own 23), update errors
// (25), the alert that the update waits for the transfers (7), and keeps the
// menu's update entry in step (20 the click, 45 the download). The update
// service and the GUI adapter are reached only through these messages.
//
// Handlers run on the bus's thread; every window work goes to the main
// thread. Every dialog shown here ends with the update entry enabled again,
// whichever way it is closed.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/logging/logger.h"
#include "foundation/module/i_event_notifier.h"
#include "user/ui/brevanto_ui_control.h"

namespace ui {

namespace update_texts {
// clang-format off
inline constexpr char kInstallNow[]     = "Install now";
inline constexpr char kRemindMeLater[]  = "Remind me later";
inline constexpr char kOk[]             = "OK";
inline constexpr char kInstalledLater[] =
    "The update to the Brevanto App will be installed when there are no transfers in progress.";
// clang-format on
}  // namespace update_texts

class ApplicationAutoUpdateControl
    : public std::enable_shared_from_this<ApplicationAutoUpdateControl> {
 public:
  // Subscribes at once (22, 7, 20, 45, 25); the bus must be there.
  static std::shared_ptr<ApplicationAutoUpdateControl> create(std::shared_ptr<IEventNotifier> bus,
                                                              BrevantoUIControl& ui,
                                                              Screen& screen);
  ~ApplicationAutoUpdateControl();

  void handleInstallPrompt(const UserCommandMessage& message);
  void handleInstallAlert(const UserCommandMessage& message);
  void handleCheckForUpdateRequest(const UserCommandMessage& message);
  void handleCheckForUpdateResponse(const UserCommandMessage& reply);
  void handleUpdateDownloading(const UserCommandMessage& message);
  void handleUpdateError(const UserCommandMessage& message);

 private:
  ApplicationAutoUpdateControl(std::shared_ptr<IEventNotifier> bus, BrevantoUIControl& ui,
                               Screen& screen);
  void subscribe();
  void onMain(std::function<void(ApplicationAutoUpdateControl&)> work);
  void showResult(const UserCommandMessage& message, bool withLink);

  std::shared_ptr<IEventNotifier> bus_;
  BrevantoUIControl& ui_;
  Screen& screen_;
  std::shared_ptr<logger::logger> logger_;
  std::vector<std::uint64_t> subscriptions_;
};

}  // namespace ui
