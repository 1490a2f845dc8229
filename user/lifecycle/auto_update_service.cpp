/*
 * Decides when to look for an update, offers a downloaded one to the user and hands over to the
 * launcher once no transfer runs. Bus commands and the end of the last transfer lead to the
 * checker, whose ready callback opens the install prompt; the prompt's answer then leads to
 * applyUpdate. The state, the transfer count and the prompt number are atomics shared by these
 * paths. initialize makes the registration applyUpdate relies on, start connects the bus and the
 * checker, and stop disconnects them before the object goes.
 */
#include "user/lifecycle/auto_update_service.h"

#include <exception>

#include "foundation/config/i_json_config.h"
#include "foundation/format/date_time.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "foundation/module/process_names.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process_control/linux_process_finder.h"
#include "framework/process_control/linux_process_manipulator.h"
#include "net/analytics/ga_reporter_impl.h"
#include "user/ui/gui_texts.h"

namespace {

using user_command_params::kDisplayWarningIcon;
using user_command_params::kInstallDialogResult;
using user_command_params::kMinimumVersionReason;

constexpr char kInstallCategory[] = "BrevantoAppInstall";
constexpr char kLauncherRunningText[] =
    "Could not apply updates because Brevanto App is running. Please try again later.";
constexpr char kLaunchFailedText[] =
    "Could not apply updates because Brevanto App failed to launch. Please try again later.";
// Tell the checker what caused a check. The code is reported to analytics when the check goes on
// to start a download, so a check that finds nothing new, or a file already on disk, sends no
// update event.
constexpr int kEventAutomatic = 9;
constexpr int kEventMenuClick = 10;
constexpr int kEventExternal = 11;
// Stands in when the certificate's days cannot be determined. It is meant to lie above the
// published threshold: with the default of 30, 399 <= 30 is false and the prompt carries no expiry
// warning.
constexpr int kUnknownExpiryDays = 399;

std::shared_ptr<IEventNotifier> bus() { return ioc::Container::get<IEventNotifier>(); }

}  // namespace

AutoUpdateService* AutoUpdateService::create() { return create(Options{}); }

AutoUpdateService* AutoUpdateService::create(Options options) {
  return new AutoUpdateServiceLinux(std::move(options));
}

AutoUpdateService::AutoUpdateService(Options options)
    : options_(std::move(options)),
      checker_(options_.checker ? options_.checker : std::make_shared<UpdateFileDownloader>()),
      registration_(options_.registration),
      sslUtils_(std::make_shared<SSLUtils>()),
      logger_(logger::getLogger("AutoUpdateService")),
      guiAdapter_(std::make_shared<AppGuiAdapter>(options_.reporterFactory)) {}

// Leaves the presence first, so that bus deliveries stop reaching an object being torn down, then
// ends the download, whose callbacks hold a plain pointer to this service.
AutoUpdateService::~AutoUpdateService() {
  presence_.leave();
  checker_->cancelDownload();
}

void AutoUpdateService::initialize() {
  logger_->trace("initializing");
  if (!registration_) registration_ = std::make_shared<UserAgentRegistration>();
}

void AutoUpdateService::start() {
  auto notifier = bus();
  addedId_ = notifier->subscribe(UserCommandType::ACTIVE_TRANSFER_ADDED,
                                 presence_.bind(&AutoUpdateService::onActiveTransferAdded));
  removedId_ = notifier->subscribe(UserCommandType::ACTIVE_TRANSFER_REMOVED,
                                   presence_.bind(&AutoUpdateService::onActiveTransferRemoved));
  upgradeId_ = notifier->subscribe(UserCommandType::REQUEST_APP_UPGRADE,
                                   presence_.bind(&AutoUpdateService::handleUpdateRequest));
  checkId_ = notifier->subscribe(UserCommandType::CHECK_FOR_UPDATE,
                                 presence_.bind(&AutoUpdateService::handleUpdateRequest));
  // Both callbacks capture this without owning it, so stop has to clear them. They run either on
  // the download thread or, when the file is already on disk, on the thread that asked for the
  // check.
  checker_->setUpdateReadyCallback([this] { checkExpiry(); });
  checker_->setErrorCallback([this](const std::string& text) { notifyUpdateError(text); });
  guiAdapter_->subscribe();
}

void AutoUpdateService::stop() {
  auto notifier = bus();
  for (std::uint64_t id : {addedId_, removedId_, upgradeId_, checkId_}) notifier->unsubscribe(id);
  // The callbacks go before the download is cancelled. Clearing takes the mutex the checker holds
  // while it calls back, so once these two lines return no callback is running and none can start.
  checker_->clearUpdateReadyCallback();
  checker_->clearErrorCallback();
  checker_->cancelDownload();
  guiAdapter_->unsubscribe();
}

// Makes the reporter on first use, under the mutex so that two callers at once still share one.
// The factory runs with the lock held and must not call back into this method.
std::shared_ptr<IGAReporter> AutoUpdateService::getReporter() {
  std::lock_guard<std::mutex> lock(reporterMutex_);
  if (!reporter_) {
    reporter_ = options_.reporterFactory
                    ? options_.reporterFactory()
                    : std::make_shared<GAReporterImpl>(
                          ioc::Container::get<IJsonConfig>()->getAnalyticsUrl());
  }
  return reporter_;
}

// Compares the stored date of the last check with the present one, both as UTC text read by the
// same parser. A last check 43200 seconds ago is due and one 43199 seconds ago is not; one stored
// 3600 seconds ahead gives -3600 and is not due, one 46800 ahead is. No stored date, or one that
// cannot be read, counts as due, so a damaged configuration cannot stop updates.
bool AutoUpdateService::isUpdateRequired() {
  try {
    const std::string last = ioc::Container::get<IJsonConfig>()->getUpdateChecked();
    if (last.empty()) return true;
    const BrevantoApp::DateTime dates;
    const auto nowPoint = options_.now ? options_.now() : std::chrono::system_clock::now();
    const std::string now =
        dates.formatTimeUtc(nowPoint, BrevantoApp::DateTime::DATE_TIME_FORMAT, false);
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Checking for update. Last check date: ", last, ", current date: ", now);
    }
    const auto seconds = static_cast<std::int64_t>(dates.parseTime(now)) -
                         static_cast<std::int64_t>(dates.parseTime(last));
    // A last check far in the future (a clock set back, a copied
    // configuration) would otherwise stop checks for as long.
    const bool due = seconds >= kCheckPeriodSeconds || seconds < -kCheckPeriodSeconds;
    if (logger_->isEnabled(logger::TRACE)) {
      logger_->trace("Time passed is: ", seconds, ", update check is ", due ? "" : "not ",
                     "required.");
    }
    return due;
  } catch (const std::exception& error) {
    logger_->warn("Failed to calculate updateRequired check based on date; forcing update anyway: ",
                  error.what());
    return true;
  }
}

void AutoUpdateService::checkForUpdateIfDue() {
  if (isUpdateRequired()) checker_->checkForUpdate(kEventAutomatic);
}

void AutoUpdateService::onActiveTransferAdded(const UserCommandMessage&) { ++activeTransfers_; }

// Lowers the count by compare-and-swap, because a plain decrement at 0 would wrap to 65535 and
// block installing. When the swap fails, count is reloaded and tested for 0 again.
void AutoUpdateService::onActiveTransferRemoved(const UserCommandMessage&) {
  std::uint16_t count = activeTransfers_.load();
  do {
    if (count == 0) {
      logger_->warn("an active transfer was removed that was never added");
      return;
    }
  } while (!activeTransfers_.compare_exchange_weak(count, static_cast<std::uint16_t>(count - 1)));
  // count still holds the value before the swap: 2 means another transfer is running and nothing
  // follows, 1 means this was the last.
  if (count - 1 != 0) return;
  switch (state()) {
    case kIdle: checkForUpdateIfDue(); break;
    case kInstallAccepted:
      // Read again because a transfer may have been added since the swap; the user is then told to
      // wait once more.
      if (activeTransfers_.load() == 0) {
        applyUpdate();
      } else {
        showInstallAlert();
      }
      break;
    // The user has not answered yet; installNow looks at the transfer count when the answer comes.
    case kPromptOpen: break;
  }
}

void AutoUpdateService::handleUpdateRequest(const UserCommandMessage& message) {
  // Another check now could find the file on disk and call checkExpiry, which would replace the
  // open prompt or take an accepted install back to kPromptOpen.
  if (state() != kIdle) {
    logger_->debug("an update is being offered or installed; the request is ignored");
    return;
  }
  if (message.getType() == UserCommandType::CHECK_FOR_UPDATE) {
    getReporter()->sendEvent(kInstallCategory, "update-check-menu-click", "");
    // With a verified file on disk the ready callback runs inside this call, so the install prompt
    // is requested before the reply to the menu goes out.
    const std::string status = checker_->checkForUpdate(kEventMenuClick);
    replyCheckForUpdate(message, status);
  } else {
    checker_->checkForUpdate(kEventExternal);
  }
}

// Turns its own copy of the request into the reply. After a failed fetch the release notes are
// those of the last document that was read, since a failure leaves the stored info alone; the
// cause is added for a failure alone.
void AutoUpdateService::replyCheckForUpdate(UserCommandMessage request, const std::string& status) {
  request.setParam(gui_texts::kCheckForUpdateStatus, status);
  request.setParam(gui_texts::kReleaseNotesUrl, checker_->getReleaseNotes());
  if (status == gui_texts::kFail)
    request.setParam(gui_texts::kCheckForUpdateCause, checker_->lastFailure());
  bus()->reply(request);
}

void AutoUpdateService::checkExpiry() {
  // State and number are set before the request goes out, so an answer that arrives during the
  // call already finds its prompt open. If prompt 3 is replaced by 4, the late answer to 3 no
  // longer matches and is dropped.
  state_ = kPromptOpen;
  const std::uint64_t prompt = ++prompt_;
  UserCommandMessage message(UserCommandType::SHOW_INSTALL_PROMPT);
  message.setPayload(checker_->getReleaseNotes());
  if (checker_->meetsMinimumVersion()) {
    int daysLeft = kUnknownExpiryDays;
    try {
      const std::string pem =
          options_.browserCertificatePem ? options_.browserCertificatePem() : std::string();
      daysLeft = sslUtils_->daysUntilExpiry(pem);
    } catch (const std::exception& error) {
      logger_->error("Failed to determine application expiry: ", error.what());
    }
    // A version below the minimum has its own reason and skips this test. Otherwise the warning
    // appears from the threshold on: 30 or fewer days left with a threshold of 30.
    if (daysLeft <= checker_->getExpiryDays()) {
      message.setParam(kMinimumVersionReason, checker_->getExpiryMessage());
      message.setParam(kDisplayWarningIcon, "true");
    }
  } else {
    message.setParam(kMinimumVersionReason, checker_->getMinimumVersionReason());
    message.setParam(kDisplayWarningIcon, "true");
  }
  bus()->request(message, [this, prompt](const UserCommandMessage& reply) {
    handleInstallPromptReply(reply, prompt);
  });
}

void AutoUpdateService::handleInstallPromptReply(const UserCommandMessage& reply,
                                                 std::uint64_t prompt) {
  if (prompt != prompt_.load() || state() != kPromptOpen) {
    logger_->debug("the answer to an install prompt that is no longer open is ignored");
    return;
  }
  const std::string result = reply.getParam(kInstallDialogResult);
  if (result == "yes") {
    installNow();
  } else if (result == "cancel") {
    installLater();
  } else {
    // Closed, empty or replaced: the update is offered again by a later check.
    logger_->info("the install prompt ended without a choice (\"", result, "\")");
    state_ = kIdle;
  }
}

void AutoUpdateService::installNow() {
  // The state is set before the count is read. A last transfer that ends after this line finds
  // kInstallAccepted and applies the update itself; one that ended earlier is seen as a count of 0
  // below.
  state_ = kInstallAccepted;
  getReporter()->sendEvent(kInstallCategory, "install-update-now-click", "proceeding");
  if (activeTransfers_.load() == 0) {
    applyUpdate();
  } else {
    showInstallAlert();
  }
}

void AutoUpdateService::installLater() {
  getReporter()->sendEvent(kInstallCategory, "install-update-later-click", "");
  state_ = kIdle;
}

void AutoUpdateService::showInstallAlert() {
  bus()->notify(UserCommandMessage(UserCommandType::SHOW_INSTALL_ALERT));
}

// Expects an accepted update and no running transfer; the callers check both. Each way out returns
// to kIdle, so a failed attempt can be offered again by a later check.
void AutoUpdateService::applyUpdate() {
  logger_->debug("ready to apply update");
  try {
    // Tested before the registration is touched, so this way out has nothing to restore.
    if (isLauncherRunning()) {
      logger_->error(kLauncherRunningText);
      notifyUpdateError(kLauncherRunningText);
      state_ = kIdle;
      return;
    }
    // Unloaded before the launcher starts, or the auto-launch could bring the App back in the
    // middle of its replacement. The handler below loads it again if the launch throws.
    if (registration_ && registration_->plistExists()) {
      logger_->info("Disabling Brevanto App auto-launch mechanism while the App is updated");
      registration_->unloadPlist();
    }
    launchLauncher();
    state_ = kIdle;
  } catch (const std::exception& error) {
    logger_->error(kLaunchFailedText, " Error: ", error.what());
    notifyUpdateError(kLaunchFailedText);
    if (registration_ && registration_->plistExists()) {
      logger_->info("Re-enabling Brevanto App auto-launch mechanism");
      registration_->loadPlist();
    }
    state_ = kIdle;
  }
}

// Serves both failed downloads, through the checker's error callback, and failed installs. It is a
// notice, so no answer is awaited.
void AutoUpdateService::notifyUpdateError(const std::string& text) {
  UserCommandMessage message(UserCommandType::UPDATE_APP_ERROR);
  message.setParam(gui_texts::kDialogText, text);
  bus()->notify(message);
}

AutoUpdateServiceLinux::AutoUpdateServiceLinux(Options options)
    : AutoUpdateService(std::move(options)),
      linuxLogger_(logger::getLogger("AutoUpdateServiceLinux")) {}

bool AutoUpdateServiceLinux::isLauncherRunning() {
  const LinuxAppEnvironment environment;
  return LinuxProcessFinder(environment.getLauncherBundlePath())
      .isRunning(fileops::FilePath(process_names::kLauncherProgram));
}

// Reports failure by throwing, which is what makes applyUpdate restore the auto-launch and tell
// the user.
void AutoUpdateServiceLinux::launchLauncher() { LinuxProcessManipulator().launchLauncher(""); }
