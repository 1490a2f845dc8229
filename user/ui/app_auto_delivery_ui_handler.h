#pragma once
// The interface's side of auto-delivery. It shows the folder chooser when the
// page asks the auto-delivery set-up for a local folder (33, the request as
// JSON text), and answers with the folder and whether it has the permission
// the subscription's direction needs: read for "UPLOAD", write otherwise,
// judged by the folder's mode bits in the class (owner, group, others) this
// user falls in. It also hands the auto-delivery lines of the menu to the
// menu bar: 40 shows the block, 39 changes lines, 41 removes them.
//
// Handlers run on the bus's thread; the menu changes and the chooser go to
// the main thread, the answer goes out from a background worker.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "foundation/module/i_event_notifier.h"
#include "user/ui/brevanto_ui_control.h"
#include "user/ui/browser_transfer_api.h"

namespace ui {

enum class FolderAccess { read, write };

// Whether this user may read (or write) the folder by its mode bits.
bool folderAllows(const std::string& folder, FolderAccess access);

class AppAutoDeliveryUIHandler : public std::enable_shared_from_this<AppAutoDeliveryUIHandler> {
 public:
  // Subscribes at once to 33, 40, 39 and 41.
  static std::shared_ptr<AppAutoDeliveryUIHandler> create(std::shared_ptr<PageResponder> responder,
                                                          std::shared_ptr<IEventNotifier> bus,
                                                          BrevantoUIControl& ui, Screen& screen);
  ~AppAutoDeliveryUIHandler();

  void onFolderSelectCommand(const UserCommandMessage& message);
  void handleFolderSelectRequest(const SessionMessage& request);
  void sendAckResponse(const SessionMessage& request);
  void publishResponse(const SessionMessage& response);
  bool checkFolderPermission(const SessionMessage& request, const SelectionResult& result);

  void handleUpdateAutoDeliveryEvent(const UserCommandMessage& message);
  void handleUpdateAutoDeliveryProgressEvent(const UserCommandMessage& message);
  void handleHideAutoDeliveryMenuEvent(const UserCommandMessage& message);

 private:
  AppAutoDeliveryUIHandler(std::shared_ptr<PageResponder> responder,
                           std::shared_ptr<IEventNotifier> bus, BrevantoUIControl& ui,
                           Screen& screen);
  void subscribe();
  void onMenuBar(std::function<void(MenuBarController&)> work);

  std::shared_ptr<PageResponder> responder_;
  std::shared_ptr<IEventNotifier> bus_;
  BrevantoUIControl& ui_;
  Screen& screen_;
  std::vector<std::uint64_t> subscriptions_;
  std::shared_ptr<logger::logger> logger_;
};

}  // namespace ui
