/*
 * Turns bus commands and page requests about automatic deliveries into work on the main thread:
 * menu lines, folder choosers and alerts. A chooser starts either from a page or link request or
 * from a click on a held delivery's menu line; both paths open the consent gate first and then
 * share showFolderChooser. The base class judges the pick, through answerFolderChoice or
 * answerFolderConfirmation. Posted work and callbacks hold the handler weakly and copy what they
 * need, since they run after the call that made them has returned.
 */
#include "user/ui/app_auto_delivery_ui_handler.h"

#include "foundation/module/ioc_container.h"
#include "user/autodelivery/auto_delivery_adapter.h"
#include "user/messaging/message_formatter.h"

namespace ui {

// Built in two steps because subscribe() calls weak_from_this(), which yields nothing until a
// shared_ptr owns the object, so the constructor cannot subscribe. The constructor is private,
// hence the plain new.
std::shared_ptr<AppAutoDeliveryUIHandler> AppAutoDeliveryUIHandler::create(
    std::shared_ptr<PageResponder> responder, std::shared_ptr<IEventNotifier> bus,
    BrevantoUIControl& ui, Screen& screen, std::shared_ptr<ConsentGate> gate) {
  std::shared_ptr<AppAutoDeliveryUIHandler> handler(new AppAutoDeliveryUIHandler(
      std::move(responder), std::move(bus), ui, screen, std::move(gate)));
  handler->subscribe();
  return handler;
}

// With a null gate the handler makes its own, and its questions then exclude only one another, not
// those of other askers.
AppAutoDeliveryUIHandler::AppAutoDeliveryUIHandler(std::shared_ptr<PageResponder> responder,
                                                   std::shared_ptr<IEventNotifier> bus,
                                                   BrevantoUIControl& ui, Screen& screen,
                                                   std::shared_ptr<ConsentGate> gate)
    : responder_(std::move(responder)),
      bus_(std::move(bus)),
      ui_(ui),
      screen_(screen),
      gate_(gate ? std::move(gate) : std::make_shared<ConsentGate>()),
      logger_(logger::getLogger("AppAutoDeliveryUIHandler")) {}

void AppAutoDeliveryUIHandler::subscribe() {
  using Handler = void (AppAutoDeliveryUIHandler::*)(const UserCommandMessage&);
  const std::pair<UserCommandType, Handler> table[] = {
      {UserCommandType::AUTO_DELIVERY_FOLDER_SELECT,
       &AppAutoDeliveryUIHandler::handleFolderSelectCommand},
      {UserCommandType::GUI_UPDATE_AUTO_DELIVERY,
       &AppAutoDeliveryUIHandler::handleUpdateAutoDeliveryEvent},
      {UserCommandType::GUI_UPDATE_AUTO_DELIVERY_PROGRESS,
       &AppAutoDeliveryUIHandler::handleUpdateAutoDeliveryProgressEvent},
      {UserCommandType::GUI_HIDE_AUTO_DELIVERY_MENU,
       &AppAutoDeliveryUIHandler::handleHideAutoDeliveryMenuEvent},
  };
  // A strong pointer here would let the bus's callbacks keep the handler alive, and the destructor
  // that ends the subscriptions would not run.
  std::weak_ptr<AppAutoDeliveryUIHandler> weak = weak_from_this();
  for (const auto& row : table) {
    const Handler handler = row.second;
    subscriptions_.push_back(
        bus_->subscribe(row.first, [weak, handler](const UserCommandMessage& m) {
          if (auto self = weak.lock()) ((*self).*handler)(m);
        }));
  }
}

// A callback that is running holds a strong pointer, so destruction waits for it; one that comes
// later finds the weak pointer expired and does nothing.
AppAutoDeliveryUIHandler::~AppAutoDeliveryUIHandler() {
  for (const std::uint64_t id : subscriptions_) bus_->unsubscribe(id);
}

void AppAutoDeliveryUIHandler::publishResponse(const Request& response) {
  // The level is tested first so that the masked JSON is built only when it will be logged.
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("PUBLISH response message for: ", response.context, " ",
                   MessageFormatter().toMaskedJsonString(response));
  }
  // Without a responder the answer is dropped.
  if (responder_) responder_->publishResponse(response);
}

// The order matters: gate, acknowledgement, chooser. A refused request gets the refusal in place
// of the acknowledgement, and nothing is shown.
void AppAutoDeliveryUIHandler::handleFolderSelect(const Request& request) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("processing Auto Delivery folder select event");
  // Its pick binds a folder to a subscription: a question of the gate.
  ConsentGate::Asker asker;
  const bool link = !request.linkHost.empty();
  asker.kind = link ? ConsentGate::Asker::Kind::link : ConsentGate::Asker::Kind::page;
  asker.site = link ? request.linkHost : request.pageOrigin;
  asker.session = MessagingService::pageKey(request);
  std::string refusal;
  if (!gate_->open(asker, {}, refusal)) {
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn("Not opening the chooser of autodeliveryfolderselect: ", refusal,
                    link ? " (push service " : " (page ", asker.site, ")");
    }
    refuseFolderSelect(request, refusal);
    return;
  }
  // Sent before the chooser is posted, so the acknowledgement goes out ahead of the answer to the
  // pick.
  sendAckResponse(request);
  std::weak_ptr<AppAutoDeliveryUIHandler> weak = weak_from_this();
  // The request is copied into the completion because the user answers long after this call. The
  // question is built only now that the gate is open, and carries the gate and the asker on to the
  // chooser.
  showFolderChooser(
      {},
      [weak, request](const SelectionResult& result) {
        if (auto held = weak.lock()) held->answerFolderChoice(request, result);
      },
      pickTitle(request),
      FileSystemChooserManager::gated(gate_, asker, screen_.isHeadless(),
                                      &FileSystemChooserManager::neverPicked));
}

// May be called from any thread, as the work is posted. The caller must have opened the gate for a
// gated question; its closed callback is run here only when the handler is gone, otherwise the
// question goes to the presenter.
void AppAutoDeliveryUIHandler::showFolderChooser(const std::string& directory,
                                                 FileChooserCompletion completion,
                                                 const std::string& title,
                                                 FileSystemChooserManager::Question question) {
  std::weak_ptr<AppAutoDeliveryUIHandler> weak = weak_from_this();
  screen_.mainLoop().post([weak, directory, title, completion = std::move(completion),
                           question = std::move(question)]() mutable {
    auto self = weak.lock();
    if (!self) {
      // Nothing was shown: what waits for its closing is freed all the same.
      if (question.closed) question.closed(SelectionResult{});
      return;
    }
    // No chooser is open (each holds the gate): only a page's drop zone
    // gives way.
    self->ui_.cancelAnydragAndDropPresentedView();
    // The question is moved out of the task, which is why the lambda is mutable and good for one
    // run only.
    self->ui_.fileSystemChooserPresenter()->showFolderChooser(completion, directory, title,
                                                              std::move(question));
  });
}

// Runs `work` on the main thread, and drops it silently if the handler is gone or there is no menu
// bar by then. `work` must own its data, so the callers capture copies of the message's lines.
void AppAutoDeliveryUIHandler::onMenuBar(std::function<void(MenuBarController&)> work) {
  std::weak_ptr<AppAutoDeliveryUIHandler> weak = weak_from_this();
  screen_.mainLoop().post([weak, work = std::move(work)] {
    auto self = weak.lock();
    if (!self) return;
    if (MenuBarController* bar = self->ui_.getMenuBarController()) work(*bar);
  });
}

void AppAutoDeliveryUIHandler::handleUpdateAutoDeliveryEvent(const UserCommandMessage& message) {
  std::weak_ptr<AppAutoDeliveryUIHandler> weak = weak_from_this();
  onMenuBar([lines = message.getParams(), weak](MenuBarController& bar) {
    // The menu keeps this click callback, so it too holds the handler weakly.
    bar.showAutoDeliveryMenus(lines, [weak](const std::string& id) {
      if (auto self = weak.lock()) self->confirmFolder(id);
    });
  });
}

// Looks up the subscription, opens the gate, then shows the chooser at the subscription's present
// folder. The lookup comes first so that an unknown id or an absent adapter returns with no
// question left open.
void AppAutoDeliveryUIHandler::confirmFolder(const std::string& autoDeliveryId) {
  const auto adapter = ioc::Container::find<AutoDeliveryAdapter>();
  const auto subscription = adapter ? adapter->getSubscription(autoDeliveryId) : nullptr;
  if (!subscription) return;
  const std::string folder = subscription->getPortalSubscription()->getFolder();
  // The pick is kept for the direction the chooser names, whatever the
  // portal says by the time it closes.
  const std::string direction = subscription->getPortalSubscription()->getTransferDirection();
  // The user's own question, one of the gate's: it lets files move.
  const ConsentGate::Asker asker{ConsentGate::Asker::Kind::user, {}, autoDeliveryId};
  std::string refusal;
  // A refusal is only logged: the click came from the menu, so there is no page to answer.
  if (!gate_->open(asker, {}, refusal)) {
    if (logger_->isEnabled(logger::WARN))
      logger_->warn("not confirming the folder of auto delivery ", autoDeliveryId, ": ", refusal);
    return;
  }
  if (logger_->isEnabled(logger::INFO))
    logger_->info("confirming the folder of auto delivery ", autoDeliveryId, ": ", folder);
  std::weak_ptr<AppAutoDeliveryUIHandler> weak = weak_from_this();
  FileSystemChooserManager::Question question = FileSystemChooserManager::gated(
      gate_, asker, screen_.isHeadless(), &FileSystemChooserManager::neverPicked);
  showFolderChooser(
      folder,
      [weak, autoDeliveryId, direction](const SelectionResult& result) {
        auto self = weak.lock();
        if (!self) return;
        const Confirmation confirmation =
            self->answerFolderConfirmation(autoDeliveryId, result, direction);
        // An empty `why` means there is nothing to tell the user.
        if (!confirmation.why.empty()) self->tellStillHeld(autoDeliveryId, confirmation.why);
      },
      confirmationTitle(autoDeliveryId, direction, adapter->heldReason(autoDeliveryId)),
      std::move(question));
}

// `why` is a clause without a full stop, as one is added: id "D7" and why "the folder is missing"
// read "Automatic delivery D7 stays held" and "It did not start: the folder is missing."
void AppAutoDeliveryUIHandler::tellStillHeld(const std::string& autoDeliveryId,
                                             const std::string& why) {
  AlertSpec alert;
  alert.message = "Automatic delivery " + autoDeliveryId + " stays held";
  alert.informativeText = "It did not start: " + why + ".";
  alert.buttons = {"OK"};
  alert.icon = AlertSpec::Icon::caution;
  std::weak_ptr<AppAutoDeliveryUIHandler> weak = weak_from_this();
  screen_.mainLoop().postDefaultMode([weak, alert] {
    if (auto self = weak.lock()) self->screen_.runAlert(alert);
  });
}

void AppAutoDeliveryUIHandler::handleUpdateAutoDeliveryProgressEvent(
    const UserCommandMessage& message) {
  // Only lines are passed: the click callback was handed over when handleUpdateAutoDeliveryEvent
  // showed the block.
  onMenuBar([lines = message.getParams()](MenuBarController& bar) {
    bar.updateAutoDeliveryMenus(lines);
  });
}

void AppAutoDeliveryUIHandler::handleHideAutoDeliveryMenuEvent(const UserCommandMessage&) {
  onMenuBar([](MenuBarController& bar) { bar.removeAutoDeliveryMenus(); });
}

}  // namespace ui
