#pragma once
// The interface's side of auto-delivery. On the page's request for the
// local folder of a subscription (33, the request as JSON text) it shows the
// folder chooser, a question of the consent gate (refused at once while
// another question or chooser is open, the page told why; a folder never
// allowed is no pick); the answer, with whether the folder has what the
// subscription's direction needs, is the auto-delivery handler's it derives
// from. It also hands the auto-delivery lines of the menu to the menu bar:
// 40 shows the block, 39 changes lines, 41 removes them; a held
// subscription's "Confirm its folder..." line opens the chooser at its
// folder, as a question of the consent gate (consent_gate.h).
//
// Handlers run on the bus's thread; the menu changes and the chooser go to
// the main thread, the answer goes out from a background worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/logging/logger.h"
#include "foundation/module/i_event_notifier.h"
#include "user/autodelivery/auto_delivery_ui_handler.h"
#include "user/ui/brevanto_ui_control.h"
#include "user/ui/browser_transfer_api.h"
#include "user/ui/consent_gate.h"

namespace ui {

class AppAutoDeliveryUIHandler : public AutoDeliveryUIHandler,
                                 public std::enable_shared_from_this<AppAutoDeliveryUIHandler> {
 public:
  // Subscribes at once to 33, 40, 39 and 41. The confirmation passes
  // `gate` (one of its own when null).
  static std::shared_ptr<AppAutoDeliveryUIHandler> create(
      std::shared_ptr<PageResponder> responder, std::shared_ptr<IEventNotifier> bus,
      BrevantoUIControl& ui, Screen& screen, std::shared_ptr<ConsentGate> gate = nullptr);
  ~AppAutoDeliveryUIHandler() override;

  void handleFolderSelect(const Request& request) override;
  // To the page through the responder.
  void publishResponse(const Request& response) override;

  void handleUpdateAutoDeliveryEvent(const UserCommandMessage& message);
  // The menu line of a held subscription was clicked: the folder chooser
  // opens at the subscription's folder, titled with what its folder was
  // agreed for when that was another direction or none, and what the pick
  // allows; the folder the user picks there is kept for that subscription
  // and the direction the title named (answerFolderConfirmation); a pick
  // that does not start it is answered
  // by an alert saying why. A question of the gate: not while another is
  // open, Enter cancels, and no key or click is taken at first.
  void confirmFolder(const std::string& autoDeliveryId);
  void handleUpdateAutoDeliveryProgressEvent(const UserCommandMessage& message);
  void handleHideAutoDeliveryMenuEvent(const UserCommandMessage& message);

 private:
  AppAutoDeliveryUIHandler(std::shared_ptr<PageResponder> responder,
                           std::shared_ptr<IEventNotifier> bus, BrevantoUIControl& ui,
                           Screen& screen, std::shared_ptr<ConsentGate> gate);
  void subscribe();
  // On the main thread, after closing open choosers; `directory` where it
  // opens, empty for the toolkit's choice; `title` its title, empty for the
  // toolkit's; `question` as the manager takes it.
  void showFolderChooser(const std::string& directory, FileChooserCompletion completion,
                         const std::string& title = {},
                         FileSystemChooserManager::Question question = {});
  // An alert: the pick in its menu line's chooser did not start it, and why.
  void tellStillHeld(const std::string& autoDeliveryId, const std::string& why);
  void onMenuBar(std::function<void(MenuBarController&)> work);

  std::shared_ptr<PageResponder> responder_;
  std::shared_ptr<IEventNotifier> bus_;
  BrevantoUIControl& ui_;
  Screen& screen_;
  std::shared_ptr<ConsentGate> gate_;
  std::vector<std::uint64_t> subscriptions_;
  std::shared_ptr<logger::logger> logger_;
};

}  // namespace ui
