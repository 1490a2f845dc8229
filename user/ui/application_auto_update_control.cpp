/*
 * Shows the update steps to the user: the install prompt, the result of a check, errors and the
 * menu entry's text. Bus callbacks do no window work themselves but pass it through onMain to the
 * main thread. The install prompt and the results share one InstallDialog, so each use sets its
 * button callbacks anew before showing it. The update menu entry is disabled when a check or
 * prompt begins and enabled again when a dialog is answered or closed.
 */
#include "user/ui/application_auto_update_control.h"

#include "user/ui/gui_texts.h"

namespace ui {

// Subscribing waits until the shared_ptr exists, because the callbacks are made from
// weak_from_this().
std::shared_ptr<ApplicationAutoUpdateControl> ApplicationAutoUpdateControl::create(
    std::shared_ptr<IEventNotifier> bus, BrevantoUIControl& ui, Screen& screen) {
  std::shared_ptr<ApplicationAutoUpdateControl> control(
      new ApplicationAutoUpdateControl(std::move(bus), ui, screen));
  control->subscribe();
  return control;
}

ApplicationAutoUpdateControl::ApplicationAutoUpdateControl(std::shared_ptr<IEventNotifier> bus,
                                                           BrevantoUIControl& ui, Screen& screen)
    : bus_(std::move(bus)),
      ui_(ui),
      screen_(screen),
      logger_(logger::getLogger("ApplicationAutoUpdateControl")) {}

void ApplicationAutoUpdateControl::subscribe() {
  using Handler = void (ApplicationAutoUpdateControl::*)(const UserCommandMessage&);
  const std::pair<UserCommandType, Handler> table[] = {
      {UserCommandType::GUI_SHOW_INSTALL_PROMPT,
       &ApplicationAutoUpdateControl::handleInstallPrompt},
      {UserCommandType::SHOW_INSTALL_ALERT, &ApplicationAutoUpdateControl::handleInstallAlert},
      {UserCommandType::CHECK_FOR_UPDATE_REQUEST,
       &ApplicationAutoUpdateControl::handleCheckForUpdateRequest},
      {UserCommandType::GUI_TRAY_CHECK_FOR_UPDATE_EVENT,
       &ApplicationAutoUpdateControl::handleUpdateDownloading},
      {UserCommandType::UPDATE_APP_ERROR, &ApplicationAutoUpdateControl::handleUpdateError},
  };
  std::weak_ptr<ApplicationAutoUpdateControl> weak = weak_from_this();
  for (const auto& row : table) {
    // Copied so that the callback holds the member pointer by value; the table is gone once
    // subscribe() returns.
    const Handler handler = row.second;
    subscriptions_.push_back(
        bus_->subscribe(row.first, [weak, handler](const UserCommandMessage& m) {
          if (auto self = weak.lock()) ((*self).*handler)(m);
        }));
  }
}

// Ends each subscription made by subscribe(). Replies and posted work still under way find the
// weak pointer expired and do nothing.
ApplicationAutoUpdateControl::~ApplicationAutoUpdateControl() {
  for (const std::uint64_t id : subscriptions_) bus_->unsubscribe(id);
}

// `work` runs after the caller has returned, so it must capture by value; it is dropped if the
// control is gone by then. It gets the control as an argument, which stays alive while it runs.
void ApplicationAutoUpdateControl::onMain(std::function<void(ApplicationAutoUpdateControl&)> work) {
  std::weak_ptr<ApplicationAutoUpdateControl> weak = weak_from_this();
  screen_.mainLoop().post([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void ApplicationAutoUpdateControl::handleInstallPrompt(const UserCommandMessage& message) {
  onMain([message](ApplicationAutoUpdateControl& self) {
    self.ui_.disableUpdateMenu();
    const std::shared_ptr<InstallDialog>& dialog = self.ui_.getInstallDialog();
    if (!dialog) return;
    std::weak_ptr<ApplicationAutoUpdateControl> weak = self.weak_from_this();
    // Shared by both buttons. It captures the whole message because the reply must keep the
    // request's id and its parent id parameter, from which InstallDialogMsgHandler finds the
    // prompt to answer.
    auto answer = [weak, message](const char* result) {
      auto held = weak.lock();
      if (!held) return;
      held->ui_.enableUpdateMenu();
      UserCommandMessage reply = message;
      reply.setParam(user_command_params::kInstallDialogResult, result);
      held->bus_->reply(reply);
    };
    // Set before the dialog is shown, replacing those of its last use. Install now answers kYes;
    // the other callback answers kCancel.
    dialog->setButtonCallbacks([answer] { answer(user_command_params::kYes); },
                               [answer] { answer(user_command_params::kCancel); });
    if (MenuBarController* bar = self.ui_.getMenuBarController())
      bar->modifyCheckForUpdateMenuText(menu_texts::kUpdateDownloaded);
    dialog->showWithMessageLabelText(message.getParam(gui_texts::kDialogText),
                                     update_texts::kInstallNow,
                                     std::string(update_texts::kRemindMeLater),
                                     message.getParam(gui_texts::kReleaseNotesTextKey),
                                     message.getParam(gui_texts::kReleaseNotesUrl),
                                     message.getBoolParam(gui_texts::kDisplayWarningIcon));
  });
}

void ApplicationAutoUpdateControl::handleInstallAlert(const UserCommandMessage&) {
  onMain([](ApplicationAutoUpdateControl& self) {
    AlertSpec alert;
    alert.message = update_texts::kInstalledLater;
    alert.buttons = {update_texts::kOk};
    alert.icon = AlertSpec::Icon::caution;
    self.screen_.runAlert(alert);
  });
}

// The disabling is posted before the request is sent, so a quick reply cannot have its dialog
// posted ahead of it. When an update is available no reply comes: the entry stays disabled until
// the install prompt that follows is answered or an error is shown and closed.
void ApplicationAutoUpdateControl::handleCheckForUpdateRequest(const UserCommandMessage&) {
  onMain([](ApplicationAutoUpdateControl& self) { self.ui_.disableUpdateMenu(); });
  std::weak_ptr<ApplicationAutoUpdateControl> weak = weak_from_this();
  bus_->request(UserCommandMessage(UserCommandType::GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE),
                [weak](const UserCommandMessage& reply) {
                  if (auto self = weak.lock()) self->handleCheckForUpdateResponse(reply);
                });
}

// Goes through onMain because the reply arrives on whatever thread the bus uses. Failed checks
// come this way too, with the link and icon set by the adapter.
void ApplicationAutoUpdateControl::handleCheckForUpdateResponse(const UserCommandMessage& reply) {
  onMain([reply](ApplicationAutoUpdateControl& self) { self.showResult(reply, true); });
}

void ApplicationAutoUpdateControl::handleUpdateDownloading(const UserCommandMessage&) {
  onMain([](ApplicationAutoUpdateControl& self) {
    if (MenuBarController* bar = self.ui_.getMenuBarController())
      bar->modifyCheckForUpdateMenuText(menu_texts::kDownloadingUpdate);
  });
}

// For errors that arrive as a command of their own, not as the reply to a check: shown without a
// link.
void ApplicationAutoUpdateControl::handleUpdateError(const UserCommandMessage& message) {
  onMain([message](ApplicationAutoUpdateControl& self) { self.showResult(message, false); });
}

// Must run on the main thread; both callers come through onMain. `withLink` says whether the
// message's link and icon parameters are used.
void ApplicationAutoUpdateControl::showResult(const UserCommandMessage& message, bool withLink) {
  const std::shared_ptr<InstallDialog>& dialog = ui_.getInstallDialog();
  if (!dialog) return;
  // Closing the window without its button still enables the entry again.
  std::weak_ptr<ApplicationAutoUpdateControl> weak = weak_from_this();
  auto enable = [weak] {
    if (auto held = weak.lock()) held->ui_.enableUpdateMenu();
  };
  // Both callbacks are the same, since the dialog has one button and closing the window counts as
  // the other choice.
  dialog->setButtonCallbacks(enable, enable);
  // std::nullopt leaves out the second button. Without a link both link strings are empty and the
  // warning icon is forced on, whatever the message says; a "latest" reply, with a link, shows its
  // own icon value, false.
  dialog->showWithMessageLabelText(
      message.getParam(gui_texts::kDialogText), update_texts::kOk, std::nullopt,
      withLink ? message.getParam(gui_texts::kReleaseNotesTextKey) : std::string(),
      withLink ? message.getParam(gui_texts::kReleaseNotesUrl) : std::string(),
      withLink ? message.getBoolParam(gui_texts::kDisplayWarningIcon) : true);
}

}  // namespace ui
