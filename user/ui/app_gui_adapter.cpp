/*
 * Translates update messages between two sides of the bus that do not know each other's requests.
 * Each incoming request leads to a new one with an id of its own, so the first id travels along as
 * the kParentEventId parameter and becomes the id of the final reply. This works only if whoever
 * answers the inner request returns that parameter. AppGuiAdapter owns the three handlers and ties
 * each to one command; a handler waiting for a reply is kept alive by its callback.
 */
#include "user/ui/app_gui_adapter.h"

#include "foundation/module/i_event_notifier.h"
#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "net/analytics/ga_reporter_impl.h"
#include "user/ui/gui_texts.h"

namespace {

std::shared_ptr<IEventNotifier> bus() { return ioc::Container::get<IEventNotifier>(); }

const char* boolText(bool value) {
  return value ? user_command_params::kTrue : user_command_params::kFalse;
}

// `message` with every parameter, as the answer of request `id` of `type`.
UserCommandMessage copyAs(const UserCommandMessage& message, UserCommandType type,
                          const std::string& id) {
  // The copy keeps the payload and parameters; the new id is what ties the answer to the request
  // that is waiting.
  UserCommandMessage copy = message;
  copy.setType(type);
  copy.setId(id);
  return copy;
}

}  // namespace

// The dialog text is the minimum version reason if the message has one, else the general update
// text. The payload is taken as the release notes address.
void InstallDialogMsgHandler::handleMessage(const UserCommandMessage& message) {
  using namespace gui_texts;
  UserCommandMessage dialog(UserCommandType::GUI_SHOW_INSTALL_PROMPT);
  const std::string reason = message.getParam(user_command_params::kMinimumVersionReason);
  dialog.setParam(kDialogText, reason.empty() ? kUpdateAvailableText : reason);
  dialog.setParam(kDisplayWarningIcon,
                  boolText(message.getBoolParam(user_command_params::kDisplayWarningIcon)));
  // Kept as a parameter because the dialog request has its own id. The interface replies with a
  // copy of the whole request, so the value comes back.
  dialog.setParam(kParentEventId, message.getId());
  // Without an address neither link parameter is set, so the dialog gets no link text either.
  if (!message.getPayload().empty()) {
    dialog.setParam(kReleaseNotesUrl, message.getPayload());
    dialog.setParam(kReleaseNotesTextKey, kLearnMore);
  }
  bus()->request(dialog, [self = shared_from_this()](const UserCommandMessage& reply) {
    self->onInstallDialogReply(reply);
  });
}

// For a prompt with id "p1", the dialog's reply carries kParentEventId "p1", and the answer goes
// out with id "p1" and the prompt's type.
void InstallDialogMsgHandler::onInstallDialogReply(const UserCommandMessage& reply) {
  UserCommandMessage answer = copyAs(reply, UserCommandType::SHOW_INSTALL_PROMPT,
                                     reply.getParam(gui_texts::kParentEventId));
  bus()->reply(answer);
}

void CheckUpdateDialogMsgHandler::handleMessage(const UserCommandMessage& message) {
  UserCommandMessage check(UserCommandType::CHECK_FOR_UPDATE);
  check.setParam(gui_texts::kParentEventId, message.getId());
  bus()->request(check, [self = shared_from_this()](const UserCommandMessage& reply) {
    self->onCheckForUpdateReply(reply);
  });
}

// Needs the parent id in the reply, as it is the only trace of the request being answered. The
// message is built afresh, so status and address are copied over by hand.
void CheckUpdateDialogMsgHandler::onCheckForUpdateReply(const UserCommandMessage& reply) {
  using namespace gui_texts;
  const std::string status = reply.getParam(kCheckForUpdateStatus);
  const std::string url = reply.getParam(kReleaseNotesUrl);
  // Returns without a reply: the notification only changes what the interface shows while the
  // update is fetched.
  if (status == kUpdateAvailable) {
    bus()->notify(UserCommandMessage(UserCommandType::GUI_TRAY_CHECK_FOR_UPDATE_EVENT));
    return;
  }
  UserCommandMessage built = buildResultMessage(status);
  // What the user can act on: which server, and what went wrong with it.
  const std::string cause = reply.getParam(kCheckForUpdateCause);
  // The cause goes under the general text after a blank line, and is left out for the latest
  // version, where nothing went wrong.
  if (status != kLatest && !cause.empty())
    built.setParam(kDialogText, built.getParam(kDialogText) + "\n\n" + cause);
  built.setParam(kReleaseNotesTextKey, kReleaseNotes);
  built.setParam(kCheckForUpdateStatus, status);
  built.setParam(kReleaseNotesUrl, url);
  bus()->reply(copyAs(built, built.getType(), reply.getParam(kParentEventId)));
}

// Every status other than kLatest, an empty one included, gives the error type, the
// could-not-connect text and the warning icon.
UserCommandMessage CheckUpdateDialogMsgHandler::buildResultMessage(const std::string& status) {
  using namespace gui_texts;
  const bool latest = status == kLatest;
  UserCommandMessage result(latest ? UserCommandType::GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE
                                   : UserCommandType::UPDATE_APP_ERROR);
  result.setParam(kDialogText, latest ? kUpToDate : kCouldNotConnect);
  result.setParam(kDisplayWarningIcon, boolText(!latest));
  return result;
}

ClickLearnMoreLinkMsgHandler::ClickLearnMoreLinkMsgHandler(ReporterFactory factory)
    : factory_(std::move(factory)) {
  if (!factory_) {
    // The configuration is read when the factory first runs, not here, so the handler can be made
    // before the configuration is registered.
    factory_ = [] {
      return std::make_shared<GAReporterImpl>(
          ioc::Container::get<IJsonConfig>()->getAnalyticsUrl());
    };
  }
}

void ClickLearnMoreLinkMsgHandler::handleMessage(const UserCommandMessage&) {
  getReporter()->sendEvent("BrevantoAppInstall", "update-learn-more-click", "");
}

// The lock covers both the test and the making, so two clicks on different threads share one
// reporter. A factory must not call getReporter() itself: the mutex is not recursive.
std::shared_ptr<IGAReporter> ClickLearnMoreLinkMsgHandler::getReporter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reporter_) reporter_ = factory_();
  return reporter_;
}

// The handlers must be held by shared_ptr, as the two dialog handlers call shared_from_this() for
// their requests.
AppGuiAdapter::AppGuiAdapter(ClickLearnMoreLinkMsgHandler::ReporterFactory reporterFactory)
    : installDialogHandler_(std::make_shared<InstallDialogMsgHandler>()),
      checkUpdateDialogHandler_(std::make_shared<CheckUpdateDialogMsgHandler>()),
      learnMoreHandler_(
          std::make_shared<ClickLearnMoreLinkMsgHandler>(std::move(reporterFactory))) {}

// Call it once per unsubscribe(): a second call overwrites the stored ids, and the earlier
// subscriptions could no longer be ended. The callbacks capture the handlers, not the adapter.
void AppGuiAdapter::subscribe() {
  std::shared_ptr<IEventNotifier> notifier = bus();
  installSubscription_ =
      notifier->subscribe(UserCommandType::SHOW_INSTALL_PROMPT,
                          [handler = installDialogHandler_](const UserCommandMessage& m) {
                            handler->handleMessage(m);
                          });
  checkUpdateSubscription_ =
      notifier->subscribe(UserCommandType::GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE,
                          [handler = checkUpdateDialogHandler_](const UserCommandMessage& m) {
                            handler->handleMessage(m);
                          });
  learnMoreSubscription_ = notifier->subscribe(
      UserCommandType::GUI_LEARN_MORE_CLICK_EVENT,
      [handler = learnMoreHandler_](const UserCommandMessage& m) { handler->handleMessage(m); });
}

void AppGuiAdapter::unsubscribe() {
  std::shared_ptr<IEventNotifier> notifier = bus();
  notifier->unsubscribe(installSubscription_);
  notifier->unsubscribe(checkUpdateSubscription_);
  notifier->unsubscribe(learnMoreSubscription_);
}
