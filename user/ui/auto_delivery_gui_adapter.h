#pragma once
// The model of the menu's auto-delivery block: per portal (in address
// order) a line with its address, and per subscription of that portal (in
// id order) three lines: its direction, its status (waiting, the progress
// of the transfer running, or why it does not run: "held") and its local
// folder; a held subscription has a fourth, "Confirm its folder...",
// which the user clicks to pick its folder in the chooser (the block's
// message names it: kConfirmFolderKey and the line's number, the id). It
// turns the auto-delivery module's messages (34 progress, 36 transfer
// finished, 37 configured, 38 no longer configured) into the lines to show:
// 40 the whole block, 39 one status line, 41 none left. It never touches
// the menu itself.
//
// Handlers run on the bus's thread; the mutex guards the model, and each
// message goes out after the mutex is released.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/presence.h"

class DVUserSubscription;

namespace ui {

// The key prefix of a line that confirms a held subscription's folder.
inline constexpr char kConfirmFolderKey[] = "confirm-folder.";
inline constexpr char kConfirmFolderLine[] = "Confirm its folder...";

struct AutoDeliveryMenuItem {
  bool isConfigured = true;
  bool isTransferring = false;
  std::uint32_t statusLineIndex = 0;
  std::string directionLine;
  std::string statusLine;
  std::string folderLine;
  bool confirmsFolder = false;  // held: the user confirms its folder
};

struct AutoDeliveryPortalMenuInstance {
  std::map<std::string, AutoDeliveryMenuItem> menuItems;
};

class AutoDeliveryGuiAdapter {
 public:
  // The bus at each use (the module registry's, as a rule); may throw.
  using BusLookup = std::function<std::shared_ptr<IEventNotifier>()>;

  explicit AutoDeliveryGuiAdapter(BusLookup bus);
  // Unsubscribes what is still subscribed: no handler outlives the adapter.
  virtual ~AutoDeliveryGuiAdapter();

  virtual void subscribe();
  virtual void unsubscribe();

  void handleProgressEvent(const UserCommandMessage& message);
  void handlePostTransferEvent(const UserCommandMessage& message);
  void handleConfigured(const UserCommandMessage& message);
  void handleNotConfigured(const UserCommandMessage& message);

  // mutex held by the callers.
  UserCommandMessage buildMenuMessage();
  static std::string formatProgress(const UserCommandMessage& progress);
  static AutoDeliveryMenuItem makeMenuItem(const DVUserSubscription& subscription);

 private:
  void send(const UserCommandMessage& message);

  BusLookup bus_;
  std::map<std::string, std::shared_ptr<AutoDeliveryPortalMenuInstance>> portalMenus_;
  std::mutex menuMutex_;
  std::vector<std::uint64_t> subscriptions_;
  std::shared_ptr<logger::logger> logger_;
  // Deliveries queued before the unsubscription reach it only while it lives.
  Presence<AutoDeliveryGuiAdapter> presence_{this};
};

}  // namespace ui
