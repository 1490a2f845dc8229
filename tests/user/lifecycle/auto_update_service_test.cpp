// The auto-update service's flows on the real command bus, with the update
// dialogs' real relays (AppGuiAdapter) and a stand-in for the install dialog
// that answers as the screen layer does (headless: a closed window), our own
// checker that records the checks, launch agent and launcher.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/format/date_time.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/event_notifier.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/user/lifecycle/update_fixture.h"
#include "user/lifecycle/auto_update_service.h"
#include "user/ui/gui_texts.h"

using namespace brevanto::test;

namespace {

// The service gets this fixed time through its options, so whether a check is due does not depend
// on the machine's clock.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

// Writes a time relative to kNow as the UTC text the configuration keeps. A negative offset lies
// in the past: minus 12 hours turns 1800000000 into 1799956800 seconds before formatting.
std::string checkedAt(std::chrono::seconds offset) {
  return BrevantoApp::DateTime().formatTimeUtc(kNow + offset,
                                               BrevantoApp::DateTime::DATE_TIME_FORMAT, false);
}

// Records its checks; answers each with `status` after reading `document`,
// and offers the update at once when `fileOnDisk`.
class RecordingChecker : public UpdateFileDownloader {
 public:
  // The base class takes its options in its constructor, so they are filled by a lambda that is
  // called on the spot. The version cannot be changed later; a test that needs another one makes a
  // new checker.
  explicit RecordingChecker(std::string currentVersion)
      : UpdateFileDownloader([&] {
          Options options;
          options.currentVersion = std::move(currentVersion);
          return options;
        }()) {}
  // The order matters: the document is parsed first so that the offer can use its release notes
  // and limits, and the offer is made before the status is returned, which puts the prompt ahead
  // of the menu's reply.
  std::string checkForUpdate(const int& eventCode) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(eventCode);
    }
    parseUpdateInfo(document);
    if (fileOnDisk) notifyReady();
    return status;
  }
  std::vector<int> codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  // These two stand for a download that ended outside a check. They record no code, and
  // offerDownloaded does not read the document, so the prompt shows what was parsed before.
  void offerDownloaded() { notifyReady(); }
  void failDownload(const std::string& text) { notifyError(text); }

  // Not guarded by the mutex: the tests set the document and the status before they trigger the
  // check that reads them.
  std::string document =
      "<version>2.0</version><minimum-version>1.0</minimum-version>"
      "<release-notes>https://notes.example/2.0</release-notes>"
      "<expiry-days>30</expiry-days><expiry-msg>expires soon</expiry-msg>";
  std::string status = "updateavailable";
  std::atomic<bool> fileOnDisk{false};

 private:
  mutable std::mutex mutex_;
  std::vector<int> codes_;
};

// Keeps the order of the load, unload and enable calls and reports success for them. Asking
// whether the plist exists and writing it leave no entry, so the expected lists in the tests do
// not mention them.
class RecordingAgent : public AutoLaunchRegistration {
 public:
  bool plistExists() override { return exists; }
  bool writePlist(unsigned int) override { return true; }
  bool loadPlist() override { return record("load"); }
  bool unloadPlist() override { return record("unload"); }
  bool enableAutoLaunch(unsigned int) override { return record("enable"); }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::atomic<bool> exists{true};

 private:
  bool record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    return true;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Replaces the two steps that touch real processes. The rest of the service's logic runs
// unchanged.
class TestUpdateService : public AutoUpdateService {
 public:
  explicit TestUpdateService(Options options) : AutoUpdateService(std::move(options)) {}
  bool isLauncherRunning() override { return launcherRunning; }
  void launchLauncher() override {
    // Thrown before the count goes up, so a failed launch leaves launches as it was.
    if (launchFails) throw std::runtime_error("no launcher");
    ++launches;
  }
  std::atomic<bool> launcherRunning{false};
  std::atomic<bool> launchFails{false};
  std::atomic<int> launches{0};
};

// The install dialog as the interface shows it: answers each dialog request
// (22) with the next scripted result, or as a closed window does (no
// result) when none is left.
class InstallDialog {
 public:
  explicit InstallDialog(IEventNotifier& bus) : bus_(bus) {
    id_ = bus_.subscribe(UserCommandType::GUI_SHOW_INSTALL_PROMPT,
                         [this](const UserCommandMessage& m) {
                           // The reply starts as a copy of the request, so whatever the request
                           // carries goes back with it.
                           UserCommandMessage reply = m;
                           std::optional<std::string> result;
                           {
                             // The lock covers the script and the record only and is released
                             // before the reply is sent, so it is not held while the bus does its
                             // work.
                             std::lock_guard<std::mutex> lock(mutex_);
                             shown_.push_back(m);
                             if (!answers_.empty()) {
                               result = answers_.front();
                               answers_.pop_front();
                             }
                           }
                           // No result and an empty result are different answers: without one the
                           // parameter is not set here, while answer("") sets it to an empty text.
                           if (result)
                             reply.setParam(user_command_params::kInstallDialogResult, *result);
                           // A held dialog still records the request and uses up a scripted
                           // answer; only the reply is left out, which keeps the service's prompt
                           // open.
                           if (!held_) bus_.reply(reply);
                         });
  }
  // The subscription captures this object, so it must end with it. The fixture declares the dialog
  // after the bus, which means the bus is still alive here.
  ~InstallDialog() { bus_.unsubscribe(id_); }
  void answer(const std::string& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(result);
  }
  // The dialog stays open: nothing answers.
  void hold() { held_ = true; }
  std::vector<UserCommandMessage> shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

 private:
  IEventNotifier& bus_;
  std::uint64_t id_ = 0;
  mutable std::mutex mutex_;
  std::deque<std::string> answers_;
  std::vector<UserCommandMessage> shown_;
  std::atomic<bool> held_{false};
};

class UpdateService : public ::testing::Test {
 protected:
  // The bus and the configuration are registered before the service is built and started. Some
  // tests call this again after TearDown to get a new service, which then takes whatever checker_
  // and agent_ point to at that moment.
  void SetUp() override {
    ioc::Container::add<IEventNotifier>(bus_);
    configure("");
    for (UserCommandType type :
         {UserCommandType::SHOW_INSTALL_ALERT, UserCommandType::UPDATE_APP_ERROR}) {
      recorded_.push_back(bus_->subscribe(type, [this](const UserCommandMessage& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        notices_.push_back(m);
      }));
    }
    AutoUpdateService::Options options;
    options.checker = checker_;
    options.registration = agent_;
    // The factory hands out the same reporter at each call, so the events of separate reports
    // gather in one list.
    options.reporterFactory = [reporter = reporter_] { return reporter; };
    options.now = [] { return kNow; };
    service_ = std::make_unique<TestUpdateService>(options);
    service_->initialize();
    service_->start();
  }
  // The service is stopped and the bus drained before the subscriptions and the service go, so
  // queued messages still find their receivers. The bus itself is not stopped, because a test may
  // call SetUp again on it; clearing recorded_ then keeps old ids from being unsubscribed twice.
  void TearDown() override {
    service_->stop();
    drain_bus(*bus_);
    for (auto id : recorded_) bus_->unsubscribe(id);
    recorded_.clear();
    service_.reset();
    ioc::Container::clear();
  }
  // A configuration whose last check is `checked` (none when empty).
  void configure(const std::string& checked) {
    // Can be called in the middle of a test: it registers a new configuration, and the service's
    // next look at the last check uses that one.
    ASSERT_TRUE(registerJsonConfig(
        home_.dir(), checked.empty() ? "{}" : "{\"update-checked\": \"" + checked + "\"}"));
  }
  // Returns after the bus has been drained, so the caller can check the effect of the posts
  // directly.
  void post(UserCommandType type, int times = 1) {
    for (int i = 0; i < times; ++i) bus_->notify(UserCommandMessage(type));
    ASSERT_TRUE(drain_bus(*bus_));
  }
  // One message can lead to another: an offer brings the dialog request, then its reply, then a
  // notice or a launch. A single drain could end in the middle of such a chain, so the bus is
  // drained three times; the first failure ends the attempt.
  bool settle() { return drain_bus(*bus_) && drain_bus(*bus_) && drain_bus(*bus_); }
  // Gives each notice as its type number, a colon and its text, so "7:" is a notice of type 7
  // without text.
  std::vector<std::string> notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& m : notices_) {
      out.push_back(std::to_string(static_cast<int>(m.getType())) + ":" +
                    m.getParam(gui_texts::kDialogText));
    }
    return out;
  }
  // Asks as the menu does (21) and returns the reply, if one came.
  std::optional<UserCommandMessage> checkFromMenu() {
    struct Reply {
      std::mutex mutex;
      std::optional<UserCommandMessage> message;
    };
    auto reply = std::make_shared<Reply>();  // a request left unanswered keeps it
    UserCommandMessage request(UserCommandType::CHECK_FOR_UPDATE);
    bus_->request(request, [reply](const UserCommandMessage& m) {
      std::lock_guard<std::mutex> lock(reply->mutex);
      reply->message = m;
    });
    settle();  // the check and its reply run on the bus's thread
    // The message is copied while the lock is held. The lock is declared after reply and so is
    // released before this function's hold on the shared struct ends.
    std::lock_guard<std::mutex> lock(reply->mutex);
    return reply->message;
  }

  TempHome home_;
  std::shared_ptr<EventNotifier> bus_ = std::make_shared<EventNotifier>();
  std::shared_ptr<RecordingChecker> checker_ = std::make_shared<RecordingChecker>("1.0");
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::unique_ptr<TestUpdateService> service_;
  // Subscribes in its constructor, so it has to come after bus_. It lives through repeated SetUp
  // and TearDown calls, and its record of shown dialogs grows across them.
  InstallDialog dialog_{*bus_};
  std::mutex mutex_;
  std::vector<UserCommandMessage> notices_;
  std::vector<std::uint64_t> recorded_;
};

}  // namespace

// Code 9 marks a check started by the end of transfers. Three added and two removed leave one
// active and start nothing; the third removal brings the count to 0, and with the last check
// exactly 12 hours old one is due.
TEST_F(UpdateService, OnlyTheLastTransferEndingStartsADueCheck) {
  configure(checkedAt(-std::chrono::hours(12)));
  post(UserCommandType::ACTIVE_TRANSFER_ADDED, 3);
  post(UserCommandType::ACTIVE_TRANSFER_REMOVED, 2);
  EXPECT_TRUE(checker_->codes().empty());
  post(UserCommandType::ACTIVE_TRANSFER_REMOVED);
  EXPECT_EQ(checker_->codes(), std::vector<int>{9});

  // A removal never added leaves the count at 0, not at 65535.
  checker_->status = "latest";
  // Sets the last check back again, so that a check is due whatever the first one recorded.
  configure(checkedAt(-std::chrono::hours(13)));
  post(UserCommandType::ACTIVE_TRANSFER_REMOVED);
  EXPECT_EQ(service_->activeTransfers(), 0);
  post(UserCommandType::ACTIVE_TRANSFER_ADDED);
  post(UserCommandType::ACTIVE_TRANSFER_REMOVED);
  EXPECT_EQ(checker_->codes(), (std::vector<int>{9, 9}));
}

// The limit is 43200 seconds in both directions, but the edges differ: exactly 43200 seconds ago
// is due, while exactly 43200 seconds ahead is not and takes one second more. A time far ahead
// would otherwise hold back checks until the clock caught up with it.
TEST_F(UpdateService, ACheckIsDueTwelveHoursAfterTheLastOrWhenTheLastIsFarAhead) {
  const struct {
    const char* why;
    std::string checked;
    bool due;
  } rows[] = {
      {"never checked", "", true},
      {"43199 s ago", checkedAt(-std::chrono::seconds(43199)), false},
      {"43200 s ago", checkedAt(-std::chrono::seconds(43200)), true},
      {"a minute ago", checkedAt(-std::chrono::minutes(1)), false},
      {"43200 s ahead", checkedAt(std::chrono::seconds(43200)), false},
      {"43201 s ahead", checkedAt(std::chrono::seconds(43201)), true},
      {"years ahead", checkedAt(std::chrono::hours(24 * 3650)), true},
  };
  for (const auto& row : rows) {
    configure(row.checked);
    EXPECT_EQ(service_->isUpdateRequired(), row.due) << row.why;
  }
}

// Code 10 is a check asked for by the menu and 11 one asked for by a page. Both run, but only the
// menu click appears in the reports.
TEST_F(UpdateService, MenuAndPageRequestsCheckWhenIdle) {
  checker_->status = "latest";
  const auto reply = checkFromMenu();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->getParam(gui_texts::kCheckForUpdateStatus), "latest");
  EXPECT_EQ(reply->getParam(gui_texts::kReleaseNotesUrl), "https://notes.example/2.0");
  post(UserCommandType::REQUEST_APP_UPGRADE);
  EXPECT_EQ(checker_->codes(), (std::vector<int>{10, 11}));
  EXPECT_EQ(reporter_->events(),
            (std::vector<std::string>{"BrevantoAppInstall/update-check-menu-click/"}));

  // While a prompt is open neither request checks, and the menu's gets no reply.
  dialog_.hold();
  checker_->offerDownloaded();
  ASSERT_TRUE(settle());
  EXPECT_EQ(service_->state(), AutoUpdateService::kPromptOpen);
  EXPECT_FALSE(checkFromMenu().has_value());
  post(UserCommandType::REQUEST_APP_UPGRADE);
  EXPECT_EQ(checker_->codes(), (std::vector<int>{10, 11}));
}

TEST_F(UpdateService, AnUpdateOnDiskIsOfferedBeforeTheMenusReply) {
  // The offer now comes from inside the check, so the dialog is shown and cancelled before the
  // menu has its status.
  checker_->fileOnDisk = true;
  dialog_.answer("cancel");
  const auto reply = checkFromMenu();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->getParam(gui_texts::kCheckForUpdateStatus), "updateavailable");
  ASSERT_EQ(dialog_.shown().size(), 1u);
  EXPECT_EQ(dialog_.shown()[0].getParam(gui_texts::kReleaseNotesUrl), "https://notes.example/2.0");
  EXPECT_EQ(service_->state(), AutoUpdateService::kIdle);
  // Only the last event is compared, because the menu click is reported as well.
  EXPECT_EQ(reporter_->events().back(), "BrevantoAppInstall/install-update-later-click/");
}

TEST_F(UpdateService, AcceptingWithoutTransfersStartsTheLauncherWithTheAgentUnloaded) {
  dialog_.answer("yes");
  checker_->offerDownloaded();
  ASSERT_TRUE(wait_until([&] { return service_->launches == 1; }));
  EXPECT_EQ(service_->state(), AutoUpdateService::kIdle);
  // The agent is unloaded and not loaded again; a load follows only when the launch fails, as the
  // table further down shows.
  EXPECT_EQ(agent_->calls(), std::vector<std::string>{"unload"});
  EXPECT_EQ(reporter_->events(),
            std::vector<std::string>{"BrevantoAppInstall/install-update-now-click/proceeding"});
  EXPECT_TRUE(notices().empty());
}

TEST_F(UpdateService, AcceptingDuringATransferWaitsForItsEnd) {
  // One active transfer is enough to put off the installation: the "yes" is kept as
  // kInstallAccepted and the user gets a notice instead of a launch.
  post(UserCommandType::ACTIVE_TRANSFER_ADDED);
  dialog_.answer("yes");
  checker_->offerDownloaded();
  ASSERT_TRUE(settle());
  EXPECT_EQ(notices(), std::vector<std::string>{"7:"});
  EXPECT_EQ(service_->launches, 0);
  EXPECT_EQ(service_->state(), AutoUpdateService::kInstallAccepted);
  // No check was ever recorded in this configuration, so one would be due when the last transfer
  // ends. The empty list of codes below therefore shows that the accepted installation went first.
  post(UserCommandType::ACTIVE_TRANSFER_REMOVED);
  EXPECT_EQ(service_->launches, 1);
  EXPECT_EQ(service_->state(), AutoUpdateService::kIdle);
  EXPECT_TRUE(checker_->codes().empty()) << "the installation takes the place of a check";
}

// A running launcher is noticed before the agent is touched, so no agent call is expected. A
// launch that fails comes after the unload, and the load that follows puts the agent back.
TEST_F(UpdateService, AFailedApplicationIsReportedAndLeavesTheServiceIdle) {
  const struct {
    const char* why;
    bool launcherRunning, launchFails;
    std::string notice;
    std::vector<std::string> agentCalls;
  } rows[] = {
      {"launcher running",
       true,
       false,
       "25:Could not apply updates because Brevanto App is running. Please try again later.",
       {}},
      {"launch fails",
       false,
       true,
       "25:Could not apply updates because Brevanto App failed to launch. Please try again later.",
       {"unload", "load"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // The new agent must be in place before SetUp, which passes it to the new service. Notices are
    // emptied by hand because neither SetUp nor TearDown does so.
    agent_ = std::make_shared<RecordingAgent>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.clear();
    }
    TearDown();
    SetUp();
    service_->launcherRunning = row.launcherRunning;
    service_->launchFails = row.launchFails;
    dialog_.answer("yes");
    checker_->offerDownloaded();
    ASSERT_TRUE(settle());
    EXPECT_EQ(notices(), std::vector<std::string>{row.notice});
    EXPECT_EQ(agent_->calls(), row.agentCalls);
    EXPECT_EQ(service_->state(), AutoUpdateService::kIdle);
  }
}

TEST_F(UpdateService, APromptEndedWithoutAChoiceLetsLaterChecksHappen) {
  // The headless screen answers as a closed window: no result at all.
  checker_->offerDownloaded();
  ASSERT_TRUE(settle());
  EXPECT_EQ(service_->state(), AutoUpdateService::kIdle);
  dialog_.answer("");
  checker_->offerDownloaded();
  ASSERT_TRUE(settle());
  EXPECT_EQ(service_->state(), AutoUpdateService::kIdle);
  checker_->status = "latest";
  EXPECT_TRUE(checkFromMenu().has_value());
  // Two offers and one menu request leave a single code, since an offer is not a check.
  EXPECT_EQ(checker_->codes(), std::vector<int>{10});
  EXPECT_EQ(service_->launches, 0);
}

TEST_F(UpdateService, TheAnswerToAReplacedPromptIsIgnored) {
  // The same "yes" is used for both prompts, so only the prompt number passed beside it decides
  // whether it counts.
  const auto first = [&] {
    UserCommandMessage m(UserCommandType::SHOW_INSTALL_PROMPT);
    m.setParam(user_command_params::kInstallDialogResult, "yes");
    return m;
  }();
  dialog_.hold();
  checker_->offerDownloaded();
  checker_->offerDownloaded();  // the second prompt replaces the first
  ASSERT_TRUE(settle());
  // Prompts are numbered from 1 in the order they open. With the second one open, an answer to
  // number 1 changes nothing, while the same answer to number 2 starts the launcher. The calls run
  // on the test's own thread, so the count can be read straight after them.
  service_->handleInstallPromptReply(first, 1);
  EXPECT_EQ(service_->launches, 0);
  EXPECT_EQ(service_->state(), AutoUpdateService::kPromptOpen);
  service_->handleInstallPromptReply(first, 2);
  EXPECT_EQ(service_->launches, 1);
}

// Being below the minimum version shows the minimum's reason. Otherwise the days left are compared
// with the expiry days: an unknown expiry counts as 399 days, which is beyond 398 but within 399.
// The last row also shows that version 2.0 satisfies a minimum of "2".
TEST_F(UpdateService, ThePromptWarnsBelowTheMinimumOrNearExpiry) {
  const struct {
    const char* why;
    std::string current, document;
    std::string reason;
  } rows[] = {
      {"below the minimum", "1.0",
       "<version>3.0</version><minimum-version>2.0</minimum-version><minimum-version-reason>too old"
       "</minimum-version-reason>",
       "too old"},
      {"at the minimum, expiry unknown (399 days left) beyond the expiry days", "2.0",
       "<version>3.0</version><minimum-version>2.0</minimum-version><expiry-days>398</expiry-days>"
       "<expiry-msg>expires</expiry-msg>",
       ""},
      {"at the minimum, within the expiry days", "2.0",
       "<version>3.0</version><minimum-version>2</minimum-version><expiry-days>399</expiry-days>"
       "<expiry-msg>expires</expiry-msg>",
       "expires"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // The fixture has already built a service around the default checker. It is taken down first,
    // because the version is fixed when a checker is made and the service receives its checker in
    // SetUp.
    TearDown();
    checker_ = std::make_shared<RecordingChecker>(row.current);
    checker_->document = row.document;
    checker_->status = "updateavailable";
    SetUp();
    dialog_.answer("cancel");
    // No check runs in this test, so the document has to be parsed here before the offer.
    checker_->parseUpdateInfo(row.document);
    const auto before = dialog_.shown().size();
    checker_->offerDownloaded();
    ASSERT_TRUE(settle());
    ASSERT_EQ(dialog_.shown().size(), before + 1);
    const UserCommandMessage shown = dialog_.shown().back();
    // An empty reason stands for the ordinary case: the general text and no warning icon.
    EXPECT_EQ(shown.getParam(gui_texts::kDialogText),
              row.reason.empty() ? gui_texts::kUpdateAvailableText : row.reason);
    EXPECT_EQ(shown.getParam(gui_texts::kDisplayWarningIcon),
              row.reason.empty() ? "false" : "true");
  }
}

TEST_F(UpdateService, DownloadFailuresReachTheUser) {
  // A download that fails outside a check still gives the user a notice with the error's own text,
  // and the service is ready for the next check.
  checker_->failDownload(gui_texts::kCouldNotConnect);
  ASSERT_TRUE(settle());
  EXPECT_EQ(notices(), std::vector<std::string>{std::string("25:") + gui_texts::kCouldNotConnect});
  EXPECT_EQ(service_->state(), AutoUpdateService::kIdle);
}
