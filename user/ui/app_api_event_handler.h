#pragma once
// The interface's side of the browser transfer API: the page's file and
// folder choices, its drop zones and its "open this folder". Each request is
// acknowledged at once; the chooser or zone it asked for is shown and
// answered when the user is done. A chooser is a question of the consent
// gate (a pick lets files move or allows a folder): while another question
// or chooser is open it is refused at once, the page told why, and it
// aborts none; a drop zone opens only while no question is open,
// and every choice is announced on the command bus (5 files, 6 folders) so
// the transfer API can later refuse paths the user did not choose. It also
// answers the transfer API's injection warnings (2, 3) and its questions
// for a link's transfers and set-ups and a page's end of a subscription
// (46), each through the consent gate (consent_gate.h), and shows browser
// links (42), each in an alert on the main thread.
//
// Requests run on the thread that delivers them; answers go out from the
// background workers the choosers and zones answer on.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "foundation/module/i_event_notifier.h"
#include "user/browser/api_event_handler.h"
#include "user/browser/page_folders.h"
#include "user/ui/brevanto_ui_control.h"
#include "user/ui/browser_transfer_api.h"
#include "user/ui/consent_gate.h"

namespace ui {

namespace api_texts {
// clang-format off
inline constexpr char kYes[]          = "Yes";
inline constexpr char kNo[]           = "No";
inline constexpr char kOk[]           = "OK";
inline constexpr char kCancel[]       = "Cancel";
inline constexpr char kActivateApp[]  = "Activate App";
inline constexpr char kCouldNotOpen[] = "Could not open dialog";
// clang-format on
}  // namespace api_texts

class AppApiEventHandler : public ::ApiEventHandler,
                           public std::enable_shared_from_this<AppApiEventHandler> {
 public:
  // Subscribes at once to 2, 3, 42 and 46. "openfolder" opens only a folder
  // `pages` holds for the asking page (the registry's when null): one the
  // user picked for it here, or one its downloads wrote into. The questions
  // pass `gate` (one of its own when null), which the program shares with
  // every other asker.
  static std::shared_ptr<AppApiEventHandler> create(std::shared_ptr<PageResponder> responder,
                                                    std::shared_ptr<IEventNotifier> bus,
                                                    BrevantoUIControl& ui, Screen& screen,
                                                    std::shared_ptr<DesktopOpener> opener,
                                                    std::shared_ptr<PageFolders> pages = nullptr,
                                                    std::shared_ptr<ConsentGate> gate = nullptr);
  ~AppApiEventHandler() override;

  // A context without a handler is ignored.
  void handleSessionMessage(const SessionMessage& request) override;
  // Through the responder given.
  void publishResponse(const SessionMessage& response) override;

  // `why` the error's message of a "fail"; empty: "Could not open dialog".
  void sendAckResponse(const SessionMessage& request, const std::string& status,
                       const std::string& why = {});
  void notifySelectEvent(const SessionMessage& response, const std::vector<std::string>& paths,
                         UserCommandType type);

  void processFileSelectEvent(const SessionMessage& request);
  void processFolderSelectEvent(const SessionMessage& request);
  void processOpenFileSelectBubbleEvent(const SessionMessage& request);
  void processOpenDragBubbleEvent(const SessionMessage& request);
  void processOpenFolderEvent(const SessionMessage& request);
  void processFileInjectionDetectedEvent(const UserCommandMessage& message);
  void processFolderInjectionDetectedEvent(const UserCommandMessage& message);
  void processBrowserLinkEvent(const UserCommandMessage& message);
  // The title of the file chooser `asker` opens: what a pick allows.
  static std::string fileChooserTitle(const ConsentGate::Asker& asker);
  // What a link's session, or a page about what another site set up, asks
  // for (46): "yes" only for its first button. It, and the warnings above,
  // pass the consent gate: one question at a time, whoever asks; another
  // that comes while one is open or waiting is answered "no" at once, with
  // its reason, and so is a request put to the user before and one of an
  // asker the user keeps refusing (link_question_keys.h).
  void processLinkTransferQuestion(const UserCommandMessage& message);

 private:
  AppApiEventHandler(std::shared_ptr<PageResponder> responder, std::shared_ptr<IEventNotifier> bus,
                     BrevantoUIControl& ui, Screen& screen, std::shared_ptr<DesktopOpener> opener,
                     std::shared_ptr<PageFolders> pages, std::shared_ptr<ConsentGate> gate);
  void subscribe();
  void answerDrop(const SessionMessage& request, const DropPaths& paths, std::int64_t action,
                  bool prompt);
  void answerFiles(const SessionMessage& request, const SelectionResult& result);
  // The gate opened for the chooser `request` asks for, held by `asker`;
  // false when refused, the page answered why.
  bool openChooser(const SessionMessage& request, ConsentGate::Asker& asker);
  // A drop zone refused while a question is open, the page answered why.
  bool refuseDropZone(const SessionMessage& request);
  // Through the gate: `alert` asks `message`'s question once the gate lets
  // it open, or the reply says at once why it did not.
  void ask(const UserCommandMessage& message, AlertSpec alert);

  std::shared_ptr<PageResponder> responder_;
  std::map<std::string, void (AppApiEventHandler::*)(const SessionMessage&)> handlers_;
  std::shared_ptr<IEventNotifier> bus_;
  BrevantoUIControl& ui_;
  Screen& screen_;
  std::shared_ptr<DesktopOpener> opener_;
  std::shared_ptr<PageFolders> pages();
  std::shared_ptr<PageFolders> pages_;  // fixed at creation, else the registry's
  std::vector<std::uint64_t> subscriptions_;
  std::shared_ptr<ConsentGate> gate_;
  // Its own: the base's logger bears the adapter's name.
  std::shared_ptr<logger::logger> appLogger_;
};

}  // namespace ui
