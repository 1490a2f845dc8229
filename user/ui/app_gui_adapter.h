#pragma once
// Relays the update dialogs between the update service and the user
// interface over the command bus; it never touches a window.
//   8  install prompt (update service, request) -> 22 dialog request to the
//      interface; the interface's answer goes back as the reply to the 8,
//      with every parameter of the dialog's reply ("installdialogresult").
//   23 check for update (interface, request) -> 21 request to the update
//      service; "updateavailable" notifies 45 and leaves the 23 unanswered
//      (the install prompt follows once the update is ready); "latest"
//      answers the 23 with type 23, any other status with type 25.
//   44 the install dialog's link was clicked -> one analytics event.
// The bus is looked up in the module registry at each use. The update
// service makes the adapter, subscribes it when it starts and unsubscribes
// it when it stops.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/module/user_command_message.h"
#include "net/analytics/i_ga_reporter.h"

class DialogMsgHandler {
 public:
  virtual ~DialogMsgHandler() = default;
};

class InstallDialogMsgHandler : public std::enable_shared_from_this<InstallDialogMsgHandler> {
 public:
  void handleMessage(const UserCommandMessage& message);
  void onInstallDialogReply(const UserCommandMessage& reply);
};

class CheckUpdateDialogMsgHandler
    : public std::enable_shared_from_this<CheckUpdateDialogMsgHandler> {
 public:
  void handleMessage(const UserCommandMessage& message);
  void onCheckForUpdateReply(const UserCommandMessage& reply);
  static UserCommandMessage buildResultMessage(const std::string& status);
};

class ClickLearnMoreLinkMsgHandler : public DialogMsgHandler {
 public:
  using ReporterFactory = std::function<std::shared_ptr<IGAReporter>()>;

  // Without a factory the reporter posts to the configured analytics address.
  explicit ClickLearnMoreLinkMsgHandler(ReporterFactory factory = {});
  void handleMessage(const UserCommandMessage& message);
  // Made on first use and kept.
  std::shared_ptr<IGAReporter> getReporter();

 private:
  ReporterFactory factory_;
  std::mutex mutex_;
  std::shared_ptr<IGAReporter> reporter_;  // guarded by mutex_
};

class AppGuiAdapter {
 public:
  explicit AppGuiAdapter(ClickLearnMoreLinkMsgHandler::ReporterFactory reporterFactory = {});
  // Does not unsubscribe.
  virtual ~AppGuiAdapter() = default;

  virtual void subscribe();
  virtual void unsubscribe();

 private:
  std::shared_ptr<InstallDialogMsgHandler> installDialogHandler_;
  std::shared_ptr<CheckUpdateDialogMsgHandler> checkUpdateDialogHandler_;
  std::shared_ptr<ClickLearnMoreLinkMsgHandler> learnMoreHandler_;
  std::uint64_t installSubscription_ = 0;
  std::uint64_t checkUpdateSubscription_ = 0;
  std::uint64_t learnMoreSubscription_ = 0;
};
