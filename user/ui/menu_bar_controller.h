#pragma once
// The program's item in the desktop's tray and the menu that drops from it:
// the version line, "Check for update" (its text follows the update flow),
// the auto-delivery lines that other parts insert, fill and remove, four
// debug entries that show only while Alt (the Option key of the design) is
// held alone, and Quit. Menu choices go out as command-bus messages; Quit
// goes to the quit control, which asks the system-command controller over
// the bus. Main thread, except where said.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/module/i_event_notifier.h"
#include "user/ui/background_queue.h"
#include "user/ui/desktop_opener.h"
#include "user/ui/drag_and_drop_presenter.h"
#include "user/ui/menu_model.h"
#include "user/ui/menubar_item_animator.h"
#include "user/ui/notification_center.h"
#include "user/ui/screen.h"
#include "user/ui/user_interface_configuration.h"

class UserApplicationControl;

namespace ui {

namespace menu_tags {
// clang-format off
inline constexpr int kVersion           = 0;
inline constexpr int kCheckForUpdate    = 1;
inline constexpr int kTopSeparator      = 2;
inline constexpr int kAdBottomSeparator = 3;
inline constexpr int kDebugMode         = 4;
inline constexpr int kClearLogs         = 5;
inline constexpr int kSaveLogs          = 6;
inline constexpr int kViewLogs          = 7;
inline constexpr int kDebugSeparator    = 8;
inline constexpr int kQuit              = 9;
inline constexpr int kNotice            = 10;  // shown only while there is one
// clang-format on
}  // namespace menu_tags

namespace menu_texts {
// clang-format off
inline constexpr char kVersionPrefix[]     = "Version ";
inline constexpr char kCheckForUpdate[]    = "Check for update";
inline constexpr char kCheckingForUpdate[] = "Checking for update...";
inline constexpr char kDownloadingUpdate[] = "Downloading update...";
inline constexpr char kUpdateDownloaded[]  = "Update downloaded...";
inline constexpr char kDebugMode[]         = "Debug mode";
inline constexpr char kClearLogs[]         = "Clear logs";
inline constexpr char kSaveLogs[]          = "Save logs";
inline constexpr char kViewLogs[]          = "View logs";
inline constexpr char kQuit[]              = "Quit Brevanto App";
inline constexpr char kPaused[]            = "Paused";
inline constexpr char kConnecting[]        = "Connecting...";
// Notices of the notification center.
inline constexpr char kIconClickNotification[] = "IconClickNotification";
inline constexpr char kErrorEventNotification[] = "ErrorEventNotification";
// clang-format on
}  // namespace menu_texts

// Longer auto-delivery lines show their first 10 and last 30 characters.
inline constexpr std::size_t kMaxMenuLineLength = 43;

class MenuBarController {
 public:
  struct Parts {
    Screen* screen = nullptr;                              // must outlive the controller
    NotificationCenter* center = nullptr;                  // may be null
    std::function<std::shared_ptr<IEventNotifier>()> bus;  // at each use; may throw
    std::shared_ptr<DesktopOpener> opener;
    std::string logFolder;              // what Save and View logs open
    std::function<bool()> debugModeOn;  // the check mark of "Debug mode"
    std::string version;
    Executor background;  // the drop zones' answers
  };

  explicit MenuBarController(Parts parts);
  ~MenuBarController();
  MenuBarController(const MenuBarController&) = delete;
  MenuBarController& operator=(const MenuBarController&) = delete;

  // A second set is ignored.
  void setUserApplicationControl(std::shared_ptr<UserApplicationControl> control);
  void setExecutionConfiguration(const ExecutionConfiguration* configuration) {
    executionConfiguration_ = configuration;
  }

  // Shows the item with its menu (the first time as built so far, later a
  // fresh one); nothing when it is shown.
  void runMenuBarItem();
  void hideMenuBarItem();
  std::shared_ptr<StatusItem> getStatusItemView() const { return statusItem_; }
  // Made on first use; its zones hang below the item while it is shown
  // and are refused while it is hidden.
  std::shared_ptr<DragAndDropPresenter> dragAndDropPresenter();

  void displayIdleState();
  void displayPausedState();
  void displayConnectingState();
  void handleError();

  void disableCheckForUpdateMenu();
  void enableCheckForUpdateMenu();
  void modifyCheckForUpdateMenuText(const std::string& text);

  // A line under "Check for update" that tells the user of a problem
  // (shown disabled, `detail` as its tooltip); a second call replaces it.
  void showNotice(const std::string& line, const std::string& detail);

  // Keys are line numbers as decimal text, from 0. A line named by a
  // kConfirmFolderKey key (auto_delivery_gui_adapter.h) calls
  // `confirmFolder` with its subscription's id when clicked; the others do
  // nothing.
  using ConfirmFolder = std::function<void(const std::string& autoDeliveryId)>;
  void showAutoDeliveryMenus(const std::map<std::string, std::string>& lines,
                             ConfirmFolder confirmFolder = nullptr);
  void updateAutoDeliveryMenus(const std::map<std::string, std::string>& lines,
                               ConfirmFolder confirmFolder = nullptr);
  void removeAutoDeliveryMenus();

  // Just before the menu shows, with the modifier flags held.
  void menuWillOpen(std::uint32_t modifierFlags);

  const std::shared_ptr<MenuModel>& menu() const { return menu_; }
  std::int64_t numTopDefaultMenuItems() const { return numTop_; }
  std::int64_t numTotalDefaultMenuItems() const { return numTotal_; }
  std::int64_t autoDeliveryLineCount() const;

 private:
  void initAllMenuItems();
  void setMenuBarImage(const std::string& name, bool isTemplate);
  void publish(UserCommandType type);
  void openLogFolder();
  void setDebugItemsHidden(bool hidden);
  void quit();

  Parts parts_;
  std::shared_ptr<logger::logger> logger_;
  const ExecutionConfiguration* executionConfiguration_ = nullptr;
  std::shared_ptr<UserApplicationControl> userApplicationControl_;
  std::shared_ptr<StatusItem> statusItem_;
  std::shared_ptr<MenuModel> menu_;
  std::shared_ptr<DragAndDropPresenter> presenter_;
  // Held idle: nothing configures or starts it.
  MenubarItemAnimator menubarItemAnimator_;
  bool menuShown_ = false;  // an item has carried the menu
  std::optional<MenuItem> notice_;
  std::int64_t numTop_ = 0;
  std::int64_t numTotal_ = 0;
  NotificationCenter::Token errorObserver_ = 0;
  // Tells queued image changes that the controller is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Where a refused auto-delivery key lands: the text of its ERROR line, or
// empty when the key names line `index` (0 <= index < lineCount).
struct MenuKey {
  bool valid = false;
  std::int64_t index = 0;
  std::string error;
};
MenuKey parseMenuKey(const std::string& key, const std::string& value, std::int64_t lineCount);

// What a line shows, and its tooltip when the title is cut (none: the
// tooltip stays).
std::pair<std::string, std::optional<std::string>> menuLineTitle(const std::string& value);

}  // namespace ui
