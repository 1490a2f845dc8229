#pragma once
// Keeps the product up to date: checks for an update after the last active
// transfer ends (when the last check is 12 hours old), on the menu's request
// (21, answered by a reply) and on the page's (19); has the update
// downloaded and verified (UpdateFileDownloader); offers it through the
// install prompt (8, answered with "installdialogresult"); and once the user
// accepts and no transfer runs, unloads the launch agent and starts the
// launcher, which installs the update. Registered as "17AutoUpdateService".
//
//   idle --update ready--> prompt open --"yes"--> accepted --applied--> idle
//                                      --anything else--> idle
//
// Any answer but "yes" (also "cancel", an empty or missing result, a closed
// dialog) returns to idle, so later checks happen; the answer to an older
// prompt than the one open is ignored. The count of active transfers never
// goes below 0. A last check stored more than 12 hours in the future counts
// as due.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/crypto/ssl_utils.h"
#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "foundation/module/presence.h"
#include "foundation/module/user_command_message.h"
#include "framework/process_control/auto_launch_registration.h"
#include "net/analytics/i_ga_reporter.h"
#include "user/lifecycle/update_checker.h"
#include "user/ui/app_gui_adapter.h"

class AutoUpdateService : public IProcessModule {
 public:
  enum State : std::int32_t { kIdle = 0, kPromptOpen = 1, kInstallAccepted = 2 };
  static constexpr std::int64_t kCheckPeriodSeconds = 43200;

  struct Options {
    std::shared_ptr<UpdateFileDownloader> checker;         // empty: one with the release key
    std::shared_ptr<AutoLaunchRegistration> registration;  // empty: the user's, made by initialize
    std::function<std::shared_ptr<IGAReporter>()>
        reporterFactory;                                         // empty: the configured collector
    std::function<std::string()> browserCertificatePem;          // empty: the expiry is unknown
    std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
  };

  // The update service of this platform; the caller owns it. The program
  // gives it the browser listener's certificate, the application's expiry.
  static AutoUpdateService* create();
  static AutoUpdateService* create(Options options);
  ~AutoUpdateService() override;

  std::string getName() const override { return "AutoUpdateService"; }
  void initialize() override;
  void start() override;
  void stop() override;
  void cleanup() override {}

  virtual void checkForUpdateIfDue();
  virtual void applyUpdate();
  virtual bool isLauncherRunning() = 0;
  virtual void launchLauncher() = 0;
  virtual void showInstallAlert();
  virtual void checkExpiry();
  virtual void installNow();
  virtual void installLater();

  void onActiveTransferAdded(const UserCommandMessage& message);
  void onActiveTransferRemoved(const UserCommandMessage& message);
  void handleUpdateRequest(const UserCommandMessage& message);
  void handleInstallPromptReply(const UserCommandMessage& reply, std::uint64_t prompt);
  bool isUpdateRequired();
  void notifyUpdateError(const std::string& text);
  std::shared_ptr<IGAReporter> getReporter();

  State state() const { return static_cast<State>(state_.load()); }
  std::uint16_t activeTransfers() const { return activeTransfers_.load(); }
  const std::shared_ptr<UpdateFileDownloader>& checker() const { return checker_; }

 protected:
  explicit AutoUpdateService(Options options);

 private:
  void replyCheckForUpdate(UserCommandMessage request, const std::string& status);

  Options options_;
  std::atomic<std::int32_t> state_{kIdle};
  std::atomic<std::uint16_t> activeTransfers_{0};
  std::atomic<std::uint64_t> prompt_{0};  // the open prompt's number
  std::shared_ptr<UpdateFileDownloader> checker_;
  std::shared_ptr<AutoLaunchRegistration> registration_;
  std::shared_ptr<SSLUtils> sslUtils_;
  std::mutex reporterMutex_;
  std::shared_ptr<IGAReporter> reporter_;
  std::shared_ptr<logger::logger> logger_;
  std::uint64_t addedId_ = 0, removedId_ = 0, upgradeId_ = 0, checkId_ = 0;
  std::shared_ptr<AppGuiAdapter> guiAdapter_;
  // What the bus's deliveries reach the service through.
  Presence<AutoUpdateService> presence_{this};
};

// Finds and starts the launcher of this installation.
class AutoUpdateServiceLinux : public AutoUpdateService {
 public:
  explicit AutoUpdateServiceLinux(Options options = {});
  bool isLauncherRunning() override;
  void launchLauncher() override;

 private:
  std::shared_ptr<logger::logger> linuxLogger_;
};
