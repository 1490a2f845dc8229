// A transfer's run on the scripted fake engine: exit codes, engine
// notifications and messages go in; attempts, the final state, the
// notifications in order and the restart waits come out.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/runtime/msgcat.h"
#include "engine/session/broker.h"
#include "engine/session/codec/xmlrpc.h"
#include "engine/session/control_connect.h"
#include "engine/session/notify.h"
#include "engine/session/session_control.h"
#include "tests/support/fake_engine.h"
#include "tests/support/private_netns.h"
#include "tests/support/wait.h"
#include "transferlib/engine/transfer_impl.h"
#include "transferlib/http_helper.h"
#include "transferlib/transfer.h"
#include "transferlib/transfer_library.h"
#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {
namespace {

using brevanto::test::FakeEngine;
using brevanto::test::FakeEngineScript;
using brevanto::test::FakeMessage;
using brevanto::test::FakeNotification;
using brevanto::test::kWaitBound;
using brevanto::test::Latch;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

// The usual test here loads a script into the process-wide fake engine, gives a transfer a small
// valid configuration, attaches a Recorder, runs the transfer and compares the recorded lines, the
// engine's call counts and the getters. The script must be in place and the Recorder attached
// before start(), or the run sees old settings or its first lines are missed. Notifications arrive
// on a thread of their own, so a test waits for a known last line before it compares. Restart
// delays go to a hook that normally just records them, so the restart tests do not sleep.
const std::string kRunUrl = "yzqtcp://files.example@127.0.0.1:4000";
const char kLocalHost[] = "client.example";

// Both the setters and the property names expected in validation errors use the full name, so the
// tests write the short one and convert it here.
std::string property(const std::string& name) { return TransferProperties::fullName(name); }

// Host information without asking the system.
class FixedHost : public NetworkInfoProvider {
 public:
  // Broker commands that name this host are expected to be reported as LOCAL, those that name
  // another as REMOTE.
  std::string getHostName() override { return kLocalHost; }
  // Builds a new object for each call and keeps no state, so several statistics readers may call
  // it at once without a lock.
  NetworkConnectionInfo getNetworkInfo() override {
    NetworkConnectionInfo info;
    info.set(NetworkConnectionInfo::HostName, kLocalHost);
    info.set(NetworkConnectionInfo::IpAddress, "127.0.0.1");
    return info;
  }
};

// Every notification of a transfer in delivery order, as short lines:
// "state CONNECTING", "event RESTART_EVENT 1/4", "error 42 <property> <text>",
// "progress". What it records outlives it, for deliveries still on their way.
class Recorder {
 public:
  // Each handler holds its own copy of the shared pointer instead of capturing this, so a late
  // delivery still writes into a live Record. Construct the Recorder before start(); lines
  // published earlier are not replayed to it here.
  explicit Recorder(ITransfer& transfer) {
    transfer.subscribeForTransferStateEvents([r = r_](std::shared_ptr<TransferStateEvent> e) {
      r->add("state " + TransferStateEvent::stateName(e->getTransferState()));
    });
    transfer.subscribeForTransferEvents([r = r_](std::shared_ptr<TransferEvent> e) {
      // Only three event types add attributes to their line; the others are recorded by name
      // alone. A test that needs more reads the event object through events().
      std::string line = "event " + TransferEvent::eventTypeName(e->getEventType());
      if (e->getEventType() == RESTART_EVENT)
        line += " " + e->getAttribute("currentRetry") + "/" + e->getAttribute("maxRetries");
      if (e->getEventType() == POST_TRANSFER_EVENT) line += " " + e->getAttribute("status");
      if (e->getEventType() == TRANSFER_CANCELLED_EVENT) line += " " + e->getAttribute("SOURCE");
      // Passing the event as well keeps the object for events(). The other three subscriptions
      // store a line only, so events() holds nothing but transfer events.
      r->add(line, e);
    });
    transfer.subscribeForTransferErrors([r = r_](std::shared_ptr<TransferError> e) {
      std::string line = "error " + std::to_string(e->getErrorType());
      if (e->getErrorType() == INVALID_TRANSFERCONFIG_PROPERTY) line += " " + e->getErrorProperty();
      r->add(line + " " + e->getErrorMessage());
    });
    transfer.subscribeForTransferProgress(
        [r = r_](std::shared_ptr<TransferProgress>) { r->add("progress"); });
  }
  // Returns a copy taken under the lock. Deliveries may go on afterwards, so two calls can differ
  // unless the last expected line has already been waited for.
  Lines lines() {
    std::lock_guard lock(r_->mutex);
    return r_->lines;
  }
  // Waits (bounded) until a line holding `text` arrived.
  bool waitFor(const std::string& text) {
    // The lock is taken afresh for each poll, so the delivery thread can add lines in between. The
    // text may stand anywhere in a line, and false means the time ran out, which is why callers
    // wrap this in ASSERT_TRUE.
    return brevanto::test::wait_until([&] {
      std::lock_guard lock(r_->mutex);
      return std::any_of(r_->lines.begin(), r_->lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  }
  // Copies the list but shares the event objects with the record.
  std::vector<std::shared_ptr<TransferEvent>> events() {
    std::lock_guard lock(r_->mutex);
    return r_->events;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test,
  // unlike waitFor(). It works on the copy from lines() and must not hold the record's mutex while
  // calling it, because that mutex is not recursive.
  std::vector<std::string> only(const std::string& prefix) {
    std::vector<std::string> selected;
    for (const auto& line : lines())
      if (line.rfind(prefix, 0) == 0) selected.push_back(line);
    return selected;
  }

 private:
  struct Record {
    // The line and its event go in under one lock. Once waitFor() has seen the line of an event,
    // events() is sure to contain that event too.
    void add(const std::string& line, std::shared_ptr<TransferEvent> event = nullptr) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      if (event) events.push_back(std::move(event));
    }
    std::mutex mutex;
    Lines lines;
    std::vector<std::shared_ptr<TransferEvent>> events;
  };
  std::shared_ptr<Record> r_ = std::make_shared<Record>();
};

// Zeroing the whole struct first leaves the fields a test does not set at 0 or as empty strings.
// The three bandwidth fields then get -1, which stands for "not named", because 0 would be a
// value. snprintf cuts a name that is too long and still terminates it.
xmlrpc_command_info brokerCommand(int kind, const std::string& manager) {
  xmlrpc_command_info command;
  std::memset(&command, 0, sizeof command);
  command.kind = kind;
  std::snprintf(command.manager_name, sizeof command.manager_name, "%s", manager.c_str());
  command.throttle = -1;
  command.floor = -1;
  command.ceiling = -1;
  return command;
}

// This notification is what takes a transfer from CONNECTED to TRANSFERRING. A script without it
// goes straight from CONNECTED to DISCONNECTING, as the expected states of the listener test show.
FakeNotification sessionActive() {
  return FakeNotification::state(NOTIFICATION_SESSION_STATUS, SESSION_STATE_ACTIVE);
}

// GoogleTest builds a new fixture for each test, so waits_ starts empty there. Within one test it
// keeps growing across the cases of a loop.
class TransferRunTest : public ::testing::Test {
 protected:
  TransferRunTest() {
    // The message catalog is loaded once per process, however many fixtures are built. The fake
    // engine is static too, so each fixture puts in an empty script to drop the script and the
    // call counts of the test before.
    static std::once_flag once;
    std::call_once(once, [] { msgcat_load(); });
    FakeEngine::reset(FakeEngineScript{});
  }

  // A download that can start: a URL list, a file, a destination.
  void configure(TransferImpl& transfer) {
    // These values are enough for start() to accept the transfer. Tests that need something
    // different set it after this call, because configure() would overwrite what they set earlier.
    transfer.setProperty(property("url_list"), kRunUrl);
    transfer.setProperty(property("destination_dir"), "/tmp/downloads");
    transfer.setUser("alice");
    transfer.setPassword("alice-password");
    transfer.addFile("in/a.txt");
    transfer.setNetworkInfoProvider(std::make_shared<FixedHost>());
    // Takes the place of the real wait: it notes the delay and returns without running the timer,
    // so the next attempt follows at once. It is called from the run's thread, hence the lock, and
    // it captures the fixture, which must therefore outlive the transfer.
    transfer.setRestartWait([this](AsyncTimer&, std::chrono::milliseconds delay) {
      std::lock_guard lock(waitsMutex_);
      waits_.push_back(delay.count());
    });
  }

  // Runs one transfer to its end and waits until its last notification (the
  // post-transfer event) was delivered.
  void runToEnd(TransferImpl& transfer, Recorder& recorder) {
    // start() returns while the run goes on in its own thread. waitForCompletion() covers the end
    // of the run but not the deliveries still queued, so the post-transfer event is awaited
    // separately. A failed ASSERT leaves only this helper; the calling test continues.
    transfer.start();
    transfer.waitForCompletion();
    ASSERT_TRUE(recorder.waitFor("event POST_TRANSFER_EVENT"))
        << ::testing::PrintToString(recorder.lines());
  }

  std::vector<int64_t> waits() {
    std::lock_guard lock(waitsMutex_);
    return waits_;
  }

  std::mutex waitsMutex_;
  // Delays in milliseconds, in the order the transfer asked for them.
  std::vector<int64_t> waits_;
};

// ---- The restart decision ----

struct RunCase {
  // Also becomes the name of the test case, so it must stay unique after its punctuation has been
  // replaced by underscores.
  const char* shows;
  // One code per attempt. The last one is also set as the script's general exit code, so a list of
  // one, such as {38}, can serve five attempts.
  std::vector<int> exit_codes;
  int restarts;  // -1: the default
  // Counts the first attempt as well, so it is one more than the number of restarts that took
  // place.
  int attempts;
  TransferState final_state;
  const char* status;
  // One entry for each restart, hence attempts - 1 entries.
  std::vector<int64_t> waits;
};

class RestartDecisionTest : public TransferRunTest,
                            public ::testing::WithParamInterface<RunCase> {};

TEST_P(RestartDecisionTest, AttemptsWaitsAndFinalStateFollowTheExitCodes) {
  const RunCase& c = GetParam();
  FakeEngineScript script;
  // Eight successful connects are more than the five that the longest case needs, so only the exit
  // codes decide how a case ends.
  script.connect_results = std::vector<int>(8, CONNECT_RESULT_CONNECTED);
  script.exit_codes = c.exit_codes;
  script.exit_code = c.exit_codes.back();
  FakeEngine::reset(script);
  DownloadImpl transfer;
  configure(transfer);
  // A negative value leaves setRestarts() uncalled, so those cases exercise the transfer's own
  // default and not a number repeated here.
  if (c.restarts >= 0) transfer.setRestarts(c.restarts);
  Recorder recorder(transfer);
  runToEnd(transfer, recorder);
  EXPECT_EQ(FakeEngine::count("session_perform_transfer"), c.attempts);
  EXPECT_EQ(transfer.getStatus(), c.final_state);
  EXPECT_EQ(waits(), c.waits);
  // Each restart is announced by exactly one event, so the number of events must match the number
  // of recorded waits.
  EXPECT_EQ(recorder.only("event RESTART_EVENT").size(), c.waits.size());
  EXPECT_EQ(recorder.lines().back(), std::string("event POST_TRANSFER_EVENT ") + c.status);
  // The expected code is that of the last attempt made. With {63, 63, 0} and 3 attempts it is
  // element 2, which is 0. With {38} and 5 attempts the list is shorter than the run, so its last
  // element, 38, counts.
  EXPECT_EQ(transfer.getStats().lastExitCode, c.exit_codes.size() >= static_cast<size_t>(c.attempts)
                                                  ? c.exit_codes[c.attempts - 1]
                                                  : c.exit_codes.back());
}

// Three groups of codes appear here. 38, 63 and 65 lead to a restart while the budget lasts; 15,
// 17, 33, 58, 60 and 64 end as FAILED after one attempt; 20 and 59 end as CANCELED after one. The
// default budget is four restarts after the first attempt, and its waits would add up to 51
// seconds if they were really waited out.
INSTANTIATE_TEST_SUITE_P(
    Codes, RestartDecisionTest,
    ::testing::Values(
        RunCase{"success at once", {0}, -1, 1, COMPLETED, "SUCCESS", {}},
        RunCase{
            "a restartable failure, then success", {38, 0}, -1, 2, COMPLETED, "SUCCESS", {10000}},
        RunCase{"the default budget: five attempts, growing waits",
                {38},
                -1,
                5,
                FAILED,
                "FAILURE",
                {10000, 10000, 11000, 20000}},
        RunCase{"restarts 0: one attempt", {38}, 0, 1, FAILED, "FAILURE", {}},
        RunCase{"authentication error", {15}, -1, 1, FAILED, "FAILURE", {}},
        RunCase{"missing file", {17}, -1, 1, FAILED, "FAILURE", {}},
        RunCase{"authorization error", {33}, -1, 1, FAILED, "FAILURE", {}},
        RunCase{"manifest error", {58}, -1, 1, FAILED, "FAILURE", {}},
        RunCase{"cancelled by the engine", {59}, -1, 1, CANCELED, "CANCELLED", {}},
        RunCase{"quit requested", {20}, -1, 1, CANCELED, "CANCELLED", {}},
        RunCase{"invalid destination", {60}, -1, 1, FAILED, "FAILURE", {}},
        RunCase{"permission denied", {64}, -1, 1, FAILED, "FAILURE", {}},
        RunCase{"probe failed, no end-point left: restarted",
                {63, 63, 0},
                -1,
                3,
                COMPLETED,
                "SUCCESS",
                {10000, 10000}},
        RunCase{"pre-transfer validation error: restarted",
                {65, 0},
                2,
                2,
                COMPLETED,
                "SUCCESS",
                {10000}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a case name, so "restarts 0:
      // one attempt" becomes "restarts_0__one_attempt".
      std::string name = info.param.shows;
      // isalnum() is undefined for negative values, which a plain char may hold, hence the cast.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(TransferRunTest, ASuccessfulDownloadNotifiesItsStatesInOrder) {
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED};
  script.notifications = {sessionActive()};
  // The times are in microseconds: 3,000,000 - 1,000,000 is 2,000,000, or the 2000 ms expected
  // below. 100 bytes over those 2 seconds give the average rate of 50 bytes per second.
  script.stats.start_time = 1'000'000;
  script.stats.end_time = 3'000'000;
  script.stats.bytes_to_transfer = 100;
  script.stats.target_file_bytes = 100;
  script.stats.bytes_of_files_sent = 100;
  script.stats.files_to_transfer = 1;
  script.stats.files_transferred = 1;
  FakeEngine::reset(script);
  DownloadImpl transfer;
  configure(transfer);
  Recorder recorder(transfer);
  runToEnd(transfer, recorder);
  // ElementsAre compares the whole list, so an extra, missing or swapped line fails. The single
  // progress line comes after the disconnect and before the final state.
  EXPECT_THAT(recorder.lines(),
              ElementsAre("state STARTED", "state CONNECTING", "state CONNECTED",
                          "state TRANSFERRING", "state DISCONNECTING", "state DISCONNECTED",
                          "progress", "state COMPLETED", "event POST_TRANSFER_EVENT SUCCESS"));
  // The post-transfer event is the last one of the run, and runToEnd() has already waited for it,
  // so back() is that event.
  const auto post = recorder.events().back();
  EXPECT_EQ(post->getAttribute("transferSize"), "100");
  EXPECT_EQ(post->getAttribute("destination"), "/tmp/downloads");
  const TransferStats stats = transfer.getStats();
  EXPECT_EQ(stats.elapsedMs, 2000u);
  EXPECT_EQ(stats.averageRate, 50u);
  EXPECT_EQ(stats.filesTransferred, 1);
  EXPECT_EQ(stats.version, "1.1");
  EXPECT_EQ(stats.hostName, kLocalHost);
}

TEST_F(TransferRunTest, AnUploadReportsSlashAsItsDestination) {
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED};
  FakeEngine::reset(script);
  UploadImpl transfer;
  // Must be read before configure(), which overwrites the default.
  EXPECT_EQ(transfer.getProperty(property("destination_dir")), "%xvq_default_directory%");
  configure(transfer);
  Recorder recorder(transfer);
  runToEnd(transfer, recorder);
  // configure() has set /tmp/downloads on the upload too, so the slash shows that the report for
  // an upload does not take its destination from the property.
  EXPECT_EQ(recorder.events().back()->getAttribute("destination"), "/");
}

TEST_F(TransferRunTest, FailedConnectsAndALogonFailureEndTheAttemptWithTheirCodes) {
  struct Case {
    const char* shows;
    int connect_result;
    int exit_code;
    int attempts;
  } cases[] = {
      {"no server answered: restarted", CONNECT_RESULT_EXHAUSTED, 61, 2},
      {"logon refused: not restarted", CONNECT_RESULT_GIVE_UP, 15, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    FakeEngineScript script;
    // Both possible connects get the same result. A restart after the refused logon would then
    // show up as a second connect instead of being hidden by a different outcome.
    script.connect_results = {c.connect_result, c.connect_result};
    FakeEngine::reset(script);
    DownloadImpl transfer;
    configure(transfer);
    // One restart is enough to tell the two cases apart: code 61 uses it and makes 2 attempts,
    // code 15 leaves it unused and makes 1.
    transfer.setRestarts(1);
    Recorder recorder(transfer);
    runToEnd(transfer, recorder);
    EXPECT_EQ(FakeEngine::count("session_connect_control_channel"), c.attempts);
    // Without a control connection the transfer step must never be reached; the exit code in the
    // statistics comes from the failed connect.
    EXPECT_EQ(FakeEngine::count("session_perform_transfer"), 0);
    EXPECT_EQ(transfer.getStats().lastExitCode, c.exit_code);
    EXPECT_EQ(transfer.getStatus(), FAILED);
    EXPECT_THAT(recorder.lines(), Not(Contains("state CONNECTED")));
  }
}

TEST_F(TransferRunTest, TheRestartListOfAFailedAttemptIsHandedToTheNextConnect) {
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED, CONNECT_RESULT_CONNECTED};
  script.exit_codes = {38, 0};
  // What the first, failing session leaves as unfinished; the run has to carry it over to the
  // session of the second attempt.
  script.restart_list = {"in/a.txt"};
  FakeEngine::reset(script);
  // Declared before the transfer: its handlers may run until it is gone.
  std::mutex mutex;
  std::string log;
  DownloadImpl transfer;
  configure(transfer);
  transfer.setLogLevel(1);
  // The handler runs on a thread of the transfer while the test still owns the string, so both
  // sides take the mutex.
  transfer.setLogHandler([&](const std::string&, const std::string& line) {
    std::lock_guard lock(mutex);
    log += line;
  });
  Recorder recorder(transfer);
  runToEnd(transfer, recorder);
  // The calls are listed in the order they were made, so positions in the list show which session
  // a call belongs to.
  const auto calls = FakeEngine::calls();
  const auto handedBack = std::find(calls.begin(), calls.end(), "session_set_completion_list");
  // Fatal, because the range counted next makes sense only if the call was found. One transfer
  // before it places the call between the two attempts; 0 would mean the first session, 2 would
  // mean too late.
  ASSERT_NE(handedBack, calls.end());
  // Handed to the second session, before its transfer.
  EXPECT_EQ(std::count(calls.begin(), handedBack, "session_perform_transfer"), 1);
  EXPECT_EQ(FakeEngine::count("session_set_completion_list"), 1);
  // The statistics are closed once for the whole run, not once for each of its two attempts.
  EXPECT_EQ(FakeEngine::count("stats_finalize"), 1);
  // Declared after the transfer, so the lock is released before the transfer is destroyed and
  // cannot hold up a handler that is still running then.
  std::lock_guard lock(mutex);
  EXPECT_THAT(log, HasSubstr("Restoring saved manifest on transfer restart\n"));
  EXPECT_THAT(log, HasSubstr("Transfer attempt 1 failed with exit code 38, restarting...\n"));
  EXPECT_THAT(log,
              HasSubstr("Interruptible delay for 10000 milliseconds before trying again...\n"));
}

TEST_F(TransferRunTest, AttemptLogFileNamesDifferOnlyInTheAttemptNumber) {
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED, CONNECT_RESULT_CONNECTED};
  script.exit_codes = {38, 0};
  FakeEngine::reset(script);
  std::vector<std::string> names;
  std::mutex mutex;
  DownloadImpl transfer;
  configure(transfer);
  // The name before the start carries no attempt number and serves as the base for the comparison
  // at the end.
  const std::string before = transfer.getLogFileName();
  EXPECT_THAT(before, ::testing::MatchesRegex("dvt_sdk-[0-9]+-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}-"
                                              "[0-9]{2}-[0-9]{6}\\.[0-9]+"));
  transfer.subscribeForTransferStateEvents([&](std::shared_ptr<TransferStateEvent> e) {
    if (e->getTransferState() != CONNECTING) return;
    std::lock_guard lock(mutex);
    names.push_back(FakeEngine::session_name());
  });
  Recorder recorder(transfer);
  runToEnd(transfer, recorder);
  // The second attempt adds its number to the base taken before the start. The time stamp must not
  // be made anew, or the prefix would differ.
  EXPECT_EQ(FakeEngine::session_name(), before + "-2");
  EXPECT_EQ(transfer.getLogFileName(), before + "-2");
}

// ---- Engine notifications and messages ----

TEST_F(TransferRunTest, BrokerCommandsBecomeEventsAndStates) {
  // Only the manager's name varies between local and remote: a name equal to the host name from
  // FixedHost is expected as LOCAL, any other as REMOTE.
  auto bandwidth = [](const std::string& manager, int32_t throttle = 1000) {
    xmlrpc_command_info c = brokerCommand(BROKER_SET_BANDWIDTH, manager);
    c.throttle = throttle;
    return FakeNotification::record(NOTIFICATION_REMOTE_COMMAND_CLIENT, c);
  };
  // The manager and the command source get different names on purpose: the expected event message
  // is queue.example, which shows that it comes from the source.
  xmlrpc_command_info wait = brokerCommand(BROKER_COMPONENT_WAIT, "manager.example");
  wait.queue_time_estimate = 42;
  std::snprintf(wait.command_source, sizeof wait.command_source, "queue.example");
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED};
  // The last names no throttle (-1).
  script.notifications = {sessionActive(),
                          bandwidth(kLocalHost),
                          bandwidth("elsewhere.example"),
                          bandwidth("elsewhere.example", 268435456),
                          bandwidth("elsewhere.example", -1),
                          FakeNotification::record(NOTIFICATION_REMOTE_COMMAND_CLIENT, wait),
                          FakeNotification::text(NOTIFICATION_PRE_FILE, "in/a.txt")};
  FakeEngine::reset(script);
  DownloadImpl transfer;
  configure(transfer);
  Recorder recorder(transfer);
  runToEnd(transfer, recorder);
  std::vector<std::string> seen;
  for (const auto& e : recorder.events()) {
    std::string line =
        TransferEvent::eventTypeName(e->getEventType()) + " '" + e->getEventMessage() + "'";
    // Only these two event types carry the extra attributes, so the others are compared by name
    // and message alone.
    if (e->getEventType() == BANDWIDTH_THROTTLE_EVENT)
      line += " " + e->getAttribute("SOURCE") + " " + e->getAttribute("BANDWIDTH_THROTTLE");
    if (e->getEventType() == TRANSFER_QUEUED) line += " " + e->getAttribute("WAIT_TIME_ESTIMATE");
    seen.push_back(line);
  }
  // The broker gives bytes per second and the event reports bits: 1000 becomes 8000. 268435456
  // becomes 2147483648, one more than a signed 32-bit integer can hold, so the product needs a
  // wider type. A throttle of -1 is reported as 0 and not as -8.
  EXPECT_THAT(seen, ElementsAre("BANDWIDTH_THROTTLE_EVENT 'client.example' LOCAL 8000",
                                "BANDWIDTH_THROTTLE_EVENT 'elsewhere.example' REMOTE 8000",
                                "BANDWIDTH_THROTTLE_EVENT 'elsewhere.example' REMOTE 2147483648",
                                "BANDWIDTH_THROTTLE_EVENT 'elsewhere.example' REMOTE 0",
                                "TRANSFER_QUEUED 'queue.example' 42", "PRE_FILE_EVENT 'in/a.txt'",
                                "POST_TRANSFER_EVENT 'SUCCESS'"));
  EXPECT_THAT(recorder.lines(), Contains("state QUEUED"));
  // The transfer's own throttle is the caller's, not the broker's.
  EXPECT_EQ(transfer.getBandwidthThrottle(), 0u);
}

TEST_F(TransferRunTest, ABrokerCancelEndsTheRunCanceledWithoutRestartWhateverTheExitCode) {
  // 59 is the engine's own code for a cancel, but 38 and 63 normally lead to a restart. With those
  // two, only the broker's command can keep the run at one attempt.
  for (int code : {59, 38, 63}) {
    SCOPED_TRACE(code);
    FakeEngineScript script;
    script.connect_results = {CONNECT_RESULT_CONNECTED};
    script.notifications = {sessionActive(),
                            FakeNotification::record(NOTIFICATION_REMOTE_COMMAND_CLIENT,
                                                     brokerCommand(BROKER_CANCEL, "boss.example"))};
    script.exit_code = code;
    FakeEngine::reset(script);
    DownloadImpl transfer;
    configure(transfer);
    Recorder recorder(transfer);
    runToEnd(transfer, recorder);
    EXPECT_EQ(FakeEngine::count("session_perform_transfer"), 1);
    EXPECT_EQ(transfer.getStatus(), CANCELED);
    EXPECT_THAT(recorder.lines(), Contains("event TRANSFER_CANCELLED_EVENT boss.example"));
    EXPECT_THAT(recorder.lines(), Contains("state CANCELING"));
    EXPECT_EQ(recorder.lines().back(), "event POST_TRANSFER_EVENT CANCELLED");
    // waits_ is shared by the three rounds of the loop, so this also confirms that no earlier
    // round waited.
    EXPECT_TRUE(waits().empty());
  }
}

TEST_F(TransferRunTest, EngineMessagesBecomeErrorsOnlyInTheStateTheyDescribe) {
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED};
  // 41001 (a lost read channel) counts while CONNECTED; once TRANSFERRING
  // it is only logged.
  script.messages = {FakeMessage{41001, 0, ""}};
  script.notifications = {sessionActive()};
  FakeEngine::reset(script);
  DownloadImpl transfer;
  configure(transfer);
  Recorder recorder(transfer);
  runToEnd(transfer, recorder);
  // One scripted message must give exactly one error of type 10, even though the session becomes
  // active later in the same run.
  EXPECT_EQ(recorder.only("error 10").size(), 1u) << ::testing::PrintToString(recorder.lines());

  // The same run without the message is the control: it must report no error at all. It needs a
  // new transfer because a transfer runs only once.
  script.messages.clear();
  FakeEngine::reset(script);
  DownloadImpl second;
  configure(second);
  Recorder quiet(second);
  runToEnd(second, quiet);
  EXPECT_TRUE(quiet.only("error").empty());
}

TEST_F(TransferRunTest, OnlyTheCompareCallbackReachesTheEngineWhenBothAreSet) {
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED};
  FakeEngine::reset(script);
  DownloadImpl transfer;
  configure(transfer);
  // The compare callback is set first and the filter second, so the result cannot be explained by
  // the last one set winning.
  transfer.setFileCompareCallback([](const FileManifestEntry&, unsigned d) { return d; });
  transfer.setFileFilterCallback([](const std::string&) { return true; });
  Recorder recorder(transfer);
  runToEnd(transfer, recorder);
  EXPECT_EQ(FakeEngine::count("session_set_file_compare_callback"), 1);
  EXPECT_EQ(FakeEngine::count("session_set_file_filter_callback"), 0);
}

TEST_F(TransferRunTest, ABandwidthChangeReachesTheRunningSessionAndKeepsWhatTheEngineApplied) {
  // The engine's bandwidth command names the local host.
  RUN_IN_PRIVATE_NETNS(brevanto::test::PrivateNetns{});
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED};
  // Holds the transfer step open until the cancel, so there is a running session for the new
  // bandwidth to reach.
  script.perform_waits_for_cancel = true;
  script.applied_bandwidth = 50000;  // bytes per second
  FakeEngine::reset(script);
  DownloadImpl transfer;
  configure(transfer);
  // The caller sets bits per second and the property holds bytes per second, so 800 is stored as
  // "100".
  transfer.setBandwidthThrottle(800);  // before start: stored only
  EXPECT_EQ(transfer.getProperty(property("bandwidth_throttle")), "100");
  Recorder recorder(transfer);
  transfer.start();
  // The change must not be made before the transfer step has begun, or it might only be stored and
  // never reach the session.
  ASSERT_TRUE(brevanto::test::wait_until(
      [] { return FakeEngine::count("session_perform_transfer") == 1; }));
  transfer.setBandwidthThrottle(1000000);
  // 1,000,000 bits per second are passed on as 125,000 bytes. The engine answers with the 50,000
  // bytes it applied, and the getter then returns that value in bits, 400,000, instead of the one
  // asked for.
  EXPECT_EQ(FakeEngine::last_own_bandwidth(), 125000);
  EXPECT_EQ(transfer.getBandwidthThrottle(), 400000u);
  transfer.cancel();
  transfer.waitForCompletion();
  ASSERT_TRUE(recorder.waitFor("event POST_TRANSFER_EVENT"));
  // After the run nothing reaches an engine.
  transfer.setBandwidthThrottle(8000);
  // Three calls were made, but only the one during the run reached the engine; those before the
  // start and after the end did not.
  EXPECT_EQ(FakeEngine::count("session_set_own_bandwidth"), 1);
}

// ---- Start ----

TEST_F(TransferRunTest, AFailedStartPublishesTheErrorAndLeavesTheTransferStartable) {
  struct Case {
    const char* shows;
    // Short name of the property to spoil. The field called property below holds the full name
    // expected in the error, which for these cases belongs to the same property.
    std::string name;
    std::string value;
    std::string property;
    // Empty means the wording is not checked, only the property.
    std::string message;
  } cases[] = {
      {"no destination", "destination_dir", "", property("destination_dir"),
       "Missing destination directory"},
      {"servers not JSON", "servers", "not json", property("servers"), "Invalid servers JSON"},
      {"an unknown transport", "servers", R"([{"target":"a.example","protocols":{"ftp":21}}])",
       property("servers"), ""},
      {"an over-long target", "servers",
       R"([{"target":")" + std::string(200, 'a') + R"(","protocols":{"tcp":0}}])",
       property("servers"), "Host Name should not be longer than 128 characters"},
      {"a negative port", "servers", R"([{"target":"a.example","protocols":{"tcp":-1}}])",
       property("servers"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    FakeEngineScript script;
    script.connect_results = {CONNECT_RESULT_CONNECTED};
    FakeEngine::reset(script);
    DownloadImpl transfer;
    configure(transfer);
    // Comes after configure(), so exactly one setting of an otherwise valid transfer is wrong.
    transfer.setProperty(property(c.name), c.value);
    Recorder recorder(transfer);
    // A try block instead of EXPECT_THROW, because the property and message of the exception are
    // checked as well.
    try {
      transfer.start();
      ADD_FAILURE() << "start did not throw";
    } catch (const ValidationException& e) {
      SCOPED_TRACE(e.what());
      EXPECT_EQ(e.propertyName(), c.property);
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
    // The failure is reported twice, to the caller as an exception and to subscribers as an error
    // of type 42. The second arrives later, so it has to be awaited.
    ASSERT_TRUE(recorder.waitFor("error 42"));
    EXPECT_EQ(transfer.getStatus(), IDLE);
    transfer.waitForCompletion();  // returns: no run is active

    // Mended, the transfer starts and runs.
    transfer.setProperty(property("servers"), "");
    // Both properties are set again whichever one was spoiled; for the other it changes nothing
    // that matters to the start.
    transfer.setProperty(property("destination_dir"), "/tmp/downloads");
    runToEnd(transfer, recorder);
    EXPECT_EQ(transfer.getStatus(), COMPLETED);
    const Lines errors = recorder.only("error");
    // Exactly one error in total: the failed start published it once and the successful run added
    // none.
    ASSERT_EQ(errors.size(), 1u);
    if (!c.message.empty()) {
      EXPECT_THAT(errors[0], HasSubstr(c.message));
    }
  }
}

TEST_F(TransferRunTest, ASecondStartIsRefusedAndASecondCancelIgnoredWhileTheRunIsActive) {
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED};
  // Keeps the run active until the cancel, so the later start cannot arrive after the run has
  // ended.
  script.perform_waits_for_cancel = true;
  FakeEngine::reset(script);
  DownloadImpl transfer;
  configure(transfer);
  Recorder recorder(transfer);
  // Refused at once, while the worker may not have begun yet, and later while
  // the transfer runs.
  transfer.start();
  EXPECT_THROW(transfer.start(), ValidationException);
  ASSERT_TRUE(brevanto::test::wait_until(
      [] { return FakeEngine::count("session_perform_transfer") == 1; }));
  try {
    transfer.start();
    ADD_FAILURE() << "second start accepted";
  } catch (const ValidationException& e) {
    EXPECT_EQ(e.message(), "There is already an active transfer");
  }
  transfer.cancel();
  // A second cancel does nothing more: true while the run is still ending,
  // false once it has ended.
  if (!transfer.cancel()) {
    EXPECT_EQ(transfer.getStatus(), CANCELED);
  }
  transfer.waitForCompletion();
  ASSERT_TRUE(recorder.waitFor("event POST_TRANSFER_EVENT"));
  // Refusing a start because a run is active throws but publishes nothing, unlike a start that
  // fails on a bad property.
  EXPECT_TRUE(recorder.only("error").empty());
  // Two cancels were made, yet subscribers must see a single cancel event.
  EXPECT_EQ(recorder.only("event TRANSFER_CANCELLED_EVENT").size(), 1u);
  EXPECT_EQ(transfer.getStatus(), CANCELED);
}

// ---- Cancel ----

TEST_F(TransferRunTest, CancelInEachPhaseEndsTheRunCanceled) {
  enum Phase { connecting, transferring, restartWait };
  struct Case {
    const char* shows;
    Phase phase;
  } cases[] = {
      {"during a connect that waits for its server", connecting},
      {"during the transfer", transferring},
      {"during the wait before a restart", restartWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    FakeEngineScript script;
    script.connect_results = {CONNECT_RESULT_CONNECTED};
    // At most one of the two holds is on. For the restart wait both are off, so the attempt ends
    // at once with code 38 and the transfer moves on to its wait.
    script.connect_waits_for_stop = c.phase == connecting;
    script.perform_waits_for_cancel = c.phase == transferring;
    script.exit_code = 38;
    FakeEngine::reset(script);
    DownloadImpl transfer;
    configure(transfer);
    Latch waiting;
    // The real timer, for the full delay, so that only the cancel can end it.
    transfer.setRestartWait([&](AsyncTimer& timer, std::chrono::milliseconds delay) {
      waiting.open();
      timer.run(delay);
    });
    Recorder recorder(transfer);
    transfer.start();
    // Used for the first two phases only; the restart wait has no engine call to count and uses
    // the latch.
    const char* reached =
        c.phase == connecting ? "session_connect_control_channel" : "session_perform_transfer";
    if (c.phase == restartWait) {
      ASSERT_TRUE(waiting.wait());
    } else {
      ASSERT_TRUE(brevanto::test::wait_until([&] { return FakeEngine::count(reached) == 1; }));
    }
    // The steady clock does not jump when the system time is changed, so the measured time is
    // reliable.
    const auto asked = std::chrono::steady_clock::now();
    transfer.cancel();
    transfer.waitForCompletion();
    // Well inside the 10 s restart wait and the 30 s connect time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    ASSERT_TRUE(recorder.waitFor("event POST_TRANSFER_EVENT"));
    EXPECT_EQ(transfer.getStatus(), CANCELED);
    EXPECT_EQ(recorder.lines().back(), "event POST_TRANSFER_EVENT CANCELLED");
    EXPECT_EQ(recorder.only("event TRANSFER_CANCELLED_EVENT").size(), 1u);
    // The count is 0 when the connect was cancelled and 1 in the other two phases. A 2 would mean
    // that a restart followed the cancel.
    EXPECT_LE(FakeEngine::count("session_perform_transfer"), 1);
  }
}

TEST_F(TransferRunTest, CancelBeforeStartLeavesTheTransferCanceledAndAStartIsRefused) {
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED};
  FakeEngine::reset(script);
  DownloadImpl transfer;
  configure(transfer);
  Recorder recorder(transfer);
  transfer.waitForCompletion();  // nothing started: returns at once
  // False says that no run was there to cancel, yet the call still moves the idle transfer to its
  // final state.
  EXPECT_FALSE(transfer.cancel());
  EXPECT_EQ(transfer.getStatus(), CANCELED);
  EXPECT_THROW(transfer.start(), ValidationException);
  transfer.waitForCompletion();
  EXPECT_EQ(transfer.getStatus(), CANCELED);
  EXPECT_EQ(FakeEngine::count("session_create"), 0);
  ASSERT_TRUE(recorder.waitFor("state CANCELED"));
  // The whole list is one state line. Neither the early cancel nor the refused start publishes a
  // cancel event, a post-transfer event or an error.
  EXPECT_THAT(recorder.lines(), ElementsAre("state CANCELED"));
}

TEST_F(TransferRunTest, AfterTheEndACancelChangesNothingAndAStartIsRefused) {
  struct Case {
    int exit_code;
    TransferState final_state;
  } cases[] = {{0, COMPLETED}, {33, FAILED}, {59, CANCELED}};
  // The three codes give one run for each final state, and none of them leads to a restart, so a
  // single session is expected in each round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    FakeEngineScript script;
    script.connect_results = {CONNECT_RESULT_CONNECTED, CONNECT_RESULT_CONNECTED};
    script.exit_code = c.exit_code;
    FakeEngine::reset(script);
    DownloadImpl transfer;
    configure(transfer);
    Recorder recorder(transfer);
    runToEnd(transfer, recorder);
    const Lines before = recorder.lines();
    EXPECT_FALSE(transfer.cancel());
    EXPECT_EQ(transfer.getStatus(), c.final_state);
    // A transfer runs once: a start is refused, and so is the next.
    try {
      transfer.start();
      ADD_FAILURE() << "a second run was accepted";
    } catch (const ValidationException& e) {
      EXPECT_EQ(e.message(), "The transfer has already ended");
    }
    EXPECT_THROW(transfer.start(), ValidationException);
    transfer.waitForCompletion();
    EXPECT_EQ(transfer.getStatus(), c.final_state);
    EXPECT_EQ(FakeEngine::count("session_create"), 1);
    // A marker published after them arrives after anything they published.
    transfer.setProperty(property("destination_dir"), "");
    EXPECT_THROW(transfer.start(), ValidationException);
    ASSERT_TRUE(recorder.waitFor("error 42"));
    Lines after = recorder.lines();
    // Removes the marker. Deliveries keep their order, so whatever the refused calls had published
    // would stand before it and make the lists differ.
    after.pop_back();
    EXPECT_EQ(after, before);
  }
}

// ---- Concurrency ----

TEST_F(TransferRunTest, DestroyingARunningTransferCancelsAndWaitsForIt) {
  // The facade asks the machine for its host information.
  RUN_IN_PRIVATE_NETNS(brevanto::test::PrivateNetns{});
  for (bool transferring : {false, true}) {
    SCOPED_TRACE(transferring);
    FakeEngineScript script;
    script.connect_results = {CONNECT_RESULT_CONNECTED};
    script.connect_waits_for_stop = !transferring;
    script.perform_waits_for_cancel = transferring;
    FakeEngine::reset(script);
    {
      // The inner block ends the transfer's life while its run is held open by the script. Nobody
      // calls cancel(), so the destructor has to do it or the engine would stay blocked.
      Download transfer;
      transfer.setProperty(property("url_list"), kRunUrl);
      transfer.setProperty(property("destination_dir"), "/tmp/downloads");
      transfer.addFile("in/a.txt");
      transfer.start();
      ASSERT_TRUE(brevanto::test::wait_until([&] {
        return FakeEngine::count(transferring ? "session_perform_transfer"
                                              : "session_connect_control_channel") == 1;
      }));
    }
    // Checked right after the destructor: a count of 0 means that it waited until the run had
    // released its session.
    EXPECT_EQ(FakeEngine::live_sessions(), 0);
  }
}

TEST_F(TransferRunTest, StartCancelAndDestroyRaceWithoutLosingTheFinalState) {
  FakeEngineScript script;
  script.connect_results = std::vector<int>(64, CONNECT_RESULT_CONNECTED);
  script.exit_code = 38;
  FakeEngine::reset(script);
  for (int round = 0; round < 20; ++round) {
    DownloadImpl transfer;
    configure(transfer);
    Recorder recorder(transfer);
    // Whether a start is accepted depends on the order of the three threads, so a refusal is a
    // normal outcome and is swallowed. An exception that left the thread function would end the
    // process.
    std::thread starter([&] {
      try {
        transfer.start();
      } catch (const ValidationException&) {
      }
    });
    std::thread canceller([&] { transfer.cancel(); });
    std::thread secondStarter([&] {
      try {
        transfer.start();
      } catch (const ValidationException&) {
      }
    });
    // All three threads are joined first, so no start can begin after waitForCompletion() has
    // returned.
    starter.join();
    canceller.join();
    secondStarter.join();
    transfer.waitForCompletion();
    const int state = transfer.getStatus();
    // Both ends are legitimate. The recorded waits take no time, so a run may use up its attempts
    // and fail before the cancel arrives; otherwise the cancel wins. COMPLETED is impossible
    // because the attempts end with 38.
    EXPECT_TRUE(state == CANCELED || state == FAILED) << state;
  }
}

// ---- The transfer interface ----

TEST_F(TransferRunTest, EachSubscriberAndListenerGetsEachNotificationOnceInOrder) {
  // The facade asks the machine for its host information.
  RUN_IN_PRIVATE_NETNS(brevanto::test::PrivateNetns{});
  struct Listener : ITransferNotificationListener {
    void onNotification(TransferNotification n) override {
      std::lock_guard lock(mutex);
      states.push_back(n.getIntValue("TransferState"));
    }
    // Returns a copy and, despite its name, leaves the list as it is.
    std::vector<uint64_t> take() {
      std::lock_guard lock(mutex);
      return states;
    }
    std::mutex mutex;
    std::vector<uint64_t> states;
  };
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED};
  FakeEngine::reset(script);
  // The listeners are handed over as plain pointers and the handlers below capture by reference.
  // All of these are declared before the transfer so that they are destroyed after it.
  Listener first;
  Listener second;
  std::mutex mutex;
  std::vector<std::string> order;
  Download transfer;
  transfer.setProperty(property("url_list"), kRunUrl);
  transfer.setProperty(property("destination_dir"), "/tmp/downloads");
  transfer.addFile("in/a.txt");
  // The name is captured by value because the loop variable is gone by the time the handler runs.
  for (const char* name : {"one", "two"})
    transfer.subscribeForTransferStateEvents([&, name](std::shared_ptr<TransferStateEvent>) {
      std::lock_guard lock(mutex);
      order.push_back(name);
    });
  transfer.subscribeForTransferStateEvents(&first);
  transfer.subscribeForTransferStateEvents(&second);
  Recorder recorder(transfer);
  transfer.start();
  transfer.waitForCompletion();
  ASSERT_TRUE(recorder.waitFor("event POST_TRANSFER_EVENT"));
  // The later listener replaces the earlier one.
  EXPECT_TRUE(first.take().empty());
  // The script never reports an active session, so TRANSFERRING is absent and six states remain.
  EXPECT_EQ(second.take(), (std::vector<uint64_t>{STARTED, CONNECTING, CONNECTED, DISCONNECTING,
                                                  DISCONNECTED, COMPLETED}));
  std::lock_guard lock(mutex);
  // Six states for each of two subscribers give 12 entries. They must come in pairs, "one" before
  // "two", so each state reaches the subscribers in the order they subscribed before the next
  // state is delivered.
  ASSERT_EQ(order.size(), 12u);
  for (size_t i = 0; i < order.size(); i += 2) {
    EXPECT_EQ(order[i], "one");
    EXPECT_EQ(order[i + 1], "two");
  }
}

TEST_F(TransferRunTest, TheFacadeHidesPropertyErrorsAndReportsItsVersion) {
  Upload upload;
  EXPECT_EQ(upload.getVersion(), "1.1 build DevBuild");
  EXPECT_EQ(upload.getProperty(property("absent")), "");
  EXPECT_EQ(upload.getProperty(""), "");
  // Must not throw: the facade swallows the error for an empty name.
  upload.setProperty("", "value");
  EXPECT_FALSE(upload.isGenerateManifest());
  // A plain Transfer is neither a download nor an upload, and asking it for its version throws
  // instead of returning an empty text.
  Transfer empty;
  EXPECT_THROW(empty.getVersion(), std::logic_error);
  UploadImpl impl;
  // The implementation throws for the same property that the facade reports as empty above, so the
  // hiding is done by the facade.
  EXPECT_THROW(impl.getProperty(property("absent")), ValidationException);
}

TEST_F(TransferRunTest, FileStatusListOutlivesTheSession) {
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED};
  script.file_status = {brevanto::test::FakeFileStatus{'c', 9, 9, "in/a.txt", 'F', 0}};
  FakeEngine::reset(script);
  DownloadImpl transfer;
  configure(transfer);
  Recorder recorder(transfer);
  runToEnd(transfer, recorder);
  // No session is left at this point, so the list read next must have been kept by the transfer
  // itself.
  EXPECT_EQ(FakeEngine::live_sessions(), 0);
  const TransferStats stats = transfer.getFileStatusList();
  ASSERT_EQ(stats.fileStatusList.size(), 1u);
  EXPECT_EQ(stats.fileStatusList[0].path, "in/a.txt");
  // The list is filled only by getFileStatusList(); the ordinary statistics leave it empty.
  EXPECT_TRUE(transfer.getStats().fileStatusList.empty());
}

TEST_F(TransferRunTest, FileStatusListIsReadSafelyWhileEachServerGetsANewSession) {
  // Every server entry is tried with a session of its own, each replacing
  // the one before, while another thread asks for the file status list.
  FakeEngineScript script;
  script.file_status = {brevanto::test::FakeFileStatus{'c', 9, 9, "in/a.txt", 'F', 0}};
  FakeEngine::reset(script);
  std::string servers = "[";
  // Builds a JSON array of 200 servers, s0.example to s199.example. The comma goes before each
  // entry except the first, so the array stays valid.
  for (int i = 0; i < 200; ++i)
    servers += std::string(i ? "," : "") + R"({"target":"s)" + std::to_string(i) +
               R"(.example","protocols":{"tcp":4000}})";
  servers += "]";
  DownloadImpl transfer;
  configure(transfer);
  transfer.setProperty(property("servers"), servers);
  // With no restarts the server list is gone through once, which makes 200 sessions the exact
  // expected count.
  transfer.setRestarts(0);
  Recorder recorder(transfer);
  std::atomic<bool> ended{false};
  // Keeps asking during the whole run. The list may be empty at times, and then the inner loop
  // checks nothing; an entry that is there must be intact.
  std::thread reader([&] {
    while (!ended) {
      for (const FileStatusEntry& entry : transfer.getFileStatusList().fileStatusList)
        EXPECT_EQ(entry.path, "in/a.txt");
    }
  });
  runToEnd(transfer, recorder);
  // Has to come before the join, or the reader would loop forever. It is reached even when
  // runToEnd() fails, since its fatal assertion leaves only the helper.
  ended = true;
  reader.join();
  EXPECT_EQ(FakeEngine::count("session_create"), 200);
  EXPECT_EQ(FakeEngine::live_sessions(), 0);
}

// ---- Statistics ----

// The run's thread (its statistics post) and a subscriber on the delivery
// thread read a transfer's statistics at once; both consult the host source
// every transfer shares.
TEST_F(TransferRunTest, StatisticsAreReadFromSeveralThreadsAtOnce) {
  DownloadImpl first;
  DownloadImpl second;
  configure(first);
  configure(second);
  // Replaces the separate sources that configure() installed, so that both transfers consult one
  // object.
  auto shared = std::make_shared<FixedHost>();
  first.setNetworkInfoProvider(shared);
  second.setNetworkInfoProvider(shared);
  std::vector<std::thread> readers;
  // The first transfer appears twice: two threads read the same transfer, while all three use the
  // shared host source.
  for (DownloadImpl* transfer : {&first, &second, &first}) {
    readers.emplace_back([transfer] {
      for (int i = 0; i < 2000; ++i) EXPECT_EQ(transfer->getStats().ipAddress, "127.0.0.1");
    });
  }
  for (auto& reader : readers) reader.join();
  // Read after the joins, so none of the 6000 reads is still in progress and the options must be
  // back at 0.
  EXPECT_EQ(shared->getOptions(), 0u) << "the lookup hint is given back after each read";
}

// The statistics endpoint as the post sees it: it takes the document and
// never answers, until the request is cancelled.
class SilentStatsEndpoint : public HttpHelper {
 public:
  HttpResponse get(const std::string&) override { return {}; }
  HttpResponse post(const HttpRequest& request) override {
    {
      // The lock is dropped before the latch opens, and the data is stored by then, so a test
      // woken by the latch can call received() and find it complete.
      std::lock_guard lock(mutex_);
      url_ = request.url.text;
      body_ = request.body;
    }
    posted.open();
    std::mutex waitMutex;
    std::condition_variable_any ended;
    std::unique_lock lock(waitMutex);
    // Nobody notifies this condition and its predicate is always false. The wait therefore ends
    // only when the request is cancelled or when the bound expires, and the mutex is there just
    // because the wait needs one.
    ended.wait_for(lock, request.cancel, kWaitBound, [] { return false; });
    // Tells the two ways out apart: true after a cancel, false when the bound ran out.
    cancelled = request.cancel.stop_requested();
    throw HttpException("no answer");
  }
  std::pair<std::string, std::string> received() {
    std::lock_guard lock(mutex_);
    return {url_, body_};
  }
  Latch posted;
  std::atomic<bool> cancelled{false};

 private:
  std::mutex mutex_;
  std::string url_;
  std::string body_;
};

TEST_F(TransferRunTest, StatisticsGoToTheConfiguredEndpointAndNeverHoldUpTheEnd) {
  FakeEngineScript script;
  script.connect_results = {CONNECT_RESULT_CONNECTED};
  FakeEngine::reset(script);
  const auto endpoint = std::make_shared<SilentStatsEndpoint>();
  // The helper is set for the whole library, not for one transfer, so it is put back at the end of
  // the test.
  TransferLibrary::setHttpHelper(endpoint);
  {
    DownloadImpl transfer;
    configure(transfer);
    transfer.setTransferStatsUrl("https://stats.example/transfers");
    transfer.setProperty(property("jsId"), "job-7");
    Recorder recorder(transfer);
    // The run ends, and is reported ended, while the endpoint keeps silent.
    runToEnd(transfer, recorder);
    // The post runs beside the end of the run, so it may not have started when runToEnd() returns.
    ASSERT_TRUE(endpoint->posted.wait());
    const auto [url, body] = endpoint->received();
    EXPECT_EQ(url, "https://stats.example/transfers");
    EXPECT_THAT(body, HasSubstr("job-7"));
    // With jsId set, the document carries that value and must not contain the transfer's own id.
    EXPECT_THAT(body, Not(HasSubstr(transfer.getTransferId())));
    EXPECT_EQ(transfer.getStatus(), COMPLETED);
    // Going away ends the post at once.
  }
  // Read after the block, because it is the transfer's destructor that cancels the post. Without
  // that cancel the endpoint would sit out its full bound and leave this false.
  EXPECT_TRUE(endpoint->cancelled.load());
  // Keeps transfers of later tests from posting to this silent endpoint.
  TransferLibrary::setHttpHelper(nullptr);
}

}  // namespace
}  // namespace Brevanto::Dvt
