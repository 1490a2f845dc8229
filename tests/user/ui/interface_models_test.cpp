// The plain objects the interface classes share: the configuration objects
// and the transfer status model.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/process/app_events.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "user/ui/transfer_status_model.h"
#include "user/ui/user_interface_configuration.h"

using namespace brevanto::test;
namespace tn = transfer_notifications;

// The setters have no effect on this class: after an upload direction and a real folder are set,
// the getters still give 0 and UNKNOWN. Everything derived from them follows, so it is neither
// upload nor download, it is not complete and it has no JSON text.
TEST(UserTransferConfiguration, CarriesFixedValuesAndNoPermissionWithoutADirection) {
  TempDir dir;
  const std::string file = dir.write("plain.txt", "x").string();
  UserTransferConfiguration configuration;
  configuration.setTransferDirection(UserTransferConfiguration::kUpload);  // ignored
  configuration.setHotFolder(dir.str());
  EXPECT_EQ(configuration.transferDirection(), 0);
  EXPECT_EQ(configuration.hotFolder(), "UNKNOWN");
  EXPECT_FALSE(configuration.isUpload());
  EXPECT_FALSE(configuration.isDownload());
  EXPECT_FALSE(configuration.isComplete());
  EXPECT_FALSE(configuration.configJsonStr().has_value());
  // The temporary folder exists and the test has just written into it, yet it is refused like the
  // missing and the empty path. The answer therefore does not come from the file system.
  for (const std::string& path : {dir.str(), file, std::string("/nonexistent"), std::string()}) {
    EXPECT_FALSE(configuration.pathHasRequiredPermissionForLocalTransferFolder(path)) << path;
  }
  EXPECT_FALSE(configuration.hasRequiredPermissionForLocalTransferFolder());
  EXPECT_EQ(configuration.toPayload(),
            (std::map<std::string, std::string>{{"folder", "UNKNOWN"}, {"destfolder", "UNKNOWN"}}));
  EXPECT_EQ(
      configuration.description(),
      "UserTransferConfiguration[ direction=UNKNOWN; folder=UNKNOWN; localUploadFolder=UNKNOWN; "
      "localDownloadFolder=UNKNOWN; portalId=UNKNOWN; ]");
}

// The access helpers and the folder chooser differ in strictness. The same plain file passes as
// readable but is turned down by validFolderFromRequestedFolder, which does check the kind, so a
// passing access helper does not prove that a path is a folder.
TEST(UserTransferConfiguration, FolderHelpersTestAccessAndExistenceButNotKind) {
  TempDir dir;
  const std::string file = dir.write("plain.txt", "x").string();
  // No folder test: a readable file counts.
  EXPECT_TRUE(UserTransferConfiguration::isReadableFolderAtPath(file));
  EXPECT_TRUE(UserTransferConfiguration::isWritableFolderAtPath(dir.str()));
  EXPECT_FALSE(UserTransferConfiguration::isReadableFolderAtPath(dir.str() + "/missing"));
  const struct {
    std::string requested;
    std::string expected;
    const char* shows;
  } rows[] = {
      {dir.str(), dir.str(), "an existing folder is taken"},
      {file, "/fallback", "a file is not a folder"},
      {dir.str() + "/missing", "/fallback", "a missing path"},
      {"", "/fallback", "no path"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UserTransferConfiguration::validFolderFromRequestedFolder(row.requested, "/fallback"),
              row.expected)
        << row.shows;
  }
}

// The mode is a bit mask, and a query succeeds when it shares at least one bit with it. After
// initialising, the mask is 1, so asking for 3 succeeds (3 & 1 = 1) and asking for 0 cannot
// succeed. Before that, even the browser mode is refused.
TEST(ExecutionConfiguration, IsBrowserInteractiveOnceInitialisedAndStaysSo) {
  ExecutionConfiguration configuration;
  EXPECT_FALSE(configuration.isInExecutionMode(ExecutionConfiguration::BrowserInteractive));
  configuration.inititalize();
  configuration.inititalize();  // again: nothing further
  EXPECT_EQ(configuration.executionModeMask(), 1);
  EXPECT_TRUE(configuration.isInExecutionMode(3));  // bit 1 in common
  EXPECT_FALSE(configuration.isInExecutionMode(ExecutionConfiguration::DesktopAutoDelivery));
  EXPECT_FALSE(configuration.isInExecutionMode(0));
}

namespace {

// Records each name and path it is told to show, in order, so that a test can compare the whole
// sequence.
class Display : public TransferFileNameDisplay {
 public:
  void displayTransferFileName(const std::string& name, const std::string& fullPath) override {
    shown.emplace_back(name, fullPath);
  }
  std::vector<std::pair<std::string, std::string>> shown;
};

// The id goes in as a std::string. A std::any gives its value back only under the exact type
// stored, so a bare literal, held as a const char pointer, would not be found as a string.
std::map<std::string, std::any> idInfo(const std::string& id) { return {{"transferId", id}}; }

}  // namespace

// Start and complete notices are matched against the followed id, while failed and canceled
// notices end the following whatever id they carry.
TEST(TransferInstanceControl, FollowsOneTransferAndWarnsAboutOthers) {
  LogCapture capture;
  // The level is set so that warnings get through to the capture, which the counts below depend
  // on.
  ScopedLoggerLevel level("TransferInstanceControl", logger::WARN);
  NotificationCenter center;
  TransferInstanceControl control(center);
  EXPECT_FALSE(control.currentTransferId().has_value());
  center.post(tn::kStart, idInfo("A"));
  EXPECT_EQ(control.currentTransferId(), "A");
  center.post(tn::kStart, idInfo("B"));
  EXPECT_EQ(control.currentTransferId(), "A");
  // A refused start logs two lines, one for the mismatch and one for the notice being ignored.
  // Each is expected exactly once.
  EXPECT_EQ(capture.count(logger::WARN, "TransferId mismatch; current:A versus received:B"), 1u);
  EXPECT_EQ(capture.count(logger::WARN,
                          "Ignored transfer start due to mismatched/unaccepted transferId: B"),
            1u);

  center.post(tn::kComplete, idInfo("B"));  // another transfer's end
  EXPECT_EQ(control.currentTransferId(), "A");
  center.post(tn::kComplete, idInfo("A"));
  // An ended transfer leaves an empty string, not an empty optional. The id has no value only
  // until the first one is set, so has_value alone does not tell whether a transfer is being
  // followed.
  EXPECT_EQ(control.currentTransferId(), "");

  for (const char* ending : {tn::kFailed, tn::kCanceled}) {
    // Set again in each round, because the ending in the round before cleared it.
    control.setCurrentTransferId("C");
    center.post(ending, idInfo("other"));  // whatever transfer it concerns
    EXPECT_EQ(control.currentTransferId(), "") << ending;
  }
}

// A file notice is not checked against the followed id as a start is: it simply takes its place,
// so A gives way to B. The name shown is the last part of the path, with a trailing slash passed
// over, so "/home/u/folder/" shows "folder". An empty or absent filename shows the fixed text with
// an empty path.
TEST(TransferInstanceControl, FileNoticesShowTheNameAndReplaceTheFollowedId) {
  NotificationCenter center;
  TransferInstanceControl control(center);
  auto display = std::make_shared<Display>();
  control.setUiControl(display);
  control.setCurrentTransferId("A");
  center.post(tn::kFile, {{"filename", std::string("/home/u/docs/report.pdf")},
                          {"transferId", std::string("B")}});
  center.post(tn::kFile, {{"filename", std::string("")}, {"transferId", std::string("B")}});
  center.post(tn::kFile, {{"transferId", std::string("B")}});
  center.post(tn::kFile,
              {{"filename", std::string("/home/u/folder/")}, {"transferId", std::string("B")}});
  EXPECT_EQ(control.currentTransferId(), "B");
  const std::vector<std::pair<std::string, std::string>> expected{
      {"report.pdf", "/home/u/docs/report.pdf"},
      {"File Name", ""},
      {"File Name", ""},
      {"folder", "/home/u/folder/"}};
  EXPECT_EQ(display->shown, expected);
}

TEST(TransferInstanceControl, ProgressIsLookedAtOnlyWithInternet) {
  NotificationCenter center;
  TransferInstanceControl control(center);
  auto event = std::make_shared<const AppTransferProgressEvent>(TransferId("P"));
  // The pointer is stored under its base type on purpose. A std::any cast does not convert between
  // a shared pointer to the derived event and one to its base, so the stored type has to be the
  // one the reader asks for.
  std::map<std::string, std::any> info{
      {"event", std::shared_ptr<const AppTransferEventIdentifier>(event)}};
  center.post(tn::kProgress, info);
  EXPECT_FALSE(control.currentTransferId().has_value()) << "nothing changes without internet";
  control.setHasInternet(true);
  center.post(tn::kProgress, info);
  EXPECT_EQ(control.currentTransferId(), "P");
  // A value of the wrong type under the event key is passed over: nothing is thrown and the
  // followed id stays P.
  center.post(tn::kProgress, {{"event", std::string("not an event")}});
  EXPECT_EQ(control.currentTransferId(), "P");
}

TEST(TransferInstanceControl, StopsObservingWhenDestroyed) {
  NotificationCenter center;
  // An observer of the test's own, registered first, gives a count to return to. The control must
  // take away its own observers when it is destroyed and leave this one in place.
  const std::size_t others = center.addObserver(tn::kStart, [](const Notification&) {}) ? 1 : 0;
  {
    TransferInstanceControl control(center);
    EXPECT_GT(center.observerCount(), others);
    center.post(tn::kStart, idInfo("A"));
    EXPECT_EQ(control.currentTransferId(), "A") << "it observed while it lived";
  }
  EXPECT_EQ(center.observerCount(), others) << "every observer of the control is gone";
  center.post(tn::kStart, idInfo("B"));  // reaches only the others
}

// State 2 is both starting and active, 3 is active only, and 4 to 6 are finished. States 0, 1 and
// 7 satisfy none of the predicates, so not being active does not mean being finished.
TEST(TransferInstance, PredicatesFollowTheState) {
  const struct {
    std::int64_t state;
    bool starting, active, finished;
  } rows[] = {
      {0, false, false, false}, {1, false, false, false}, {2, true, true, false},
      {3, false, true, false},  {4, false, false, true},  {5, false, false, true},
      {6, false, false, true},  {7, false, false, false},
  };
  for (const auto& row : rows) {
    TransferInstance instance("T");
    instance.setTransferInstanceState(row.state);
    EXPECT_EQ(instance.isStarting(), row.starting) << row.state;
    EXPECT_EQ(instance.isActive(), row.active) << row.state;
    EXPECT_EQ(instance.isFinished(), row.finished) << row.state;
  }
  TransferInstance instance("");
  EXPECT_FALSE(instance.hasTransferId());
  EXPECT_FALSE(instance.hasProgressStatistics());
  // An instance without an id takes the first one it receives, and from then on accepts only that
  // same id. This makes the call more than a question: it can change the instance.
  EXPECT_TRUE(instance.acceptReceivedTransferId("X"));  // adopted
  EXPECT_TRUE(instance.acceptReceivedTransferId("X"));
  EXPECT_FALSE(instance.acceptReceivedTransferId("Y"));
  instance.clearTransferId();
  EXPECT_FALSE(instance.hasTransferId());
}

// The payload text is carried over as it stands, even when it is not JSON; only the parsed form is
// then absent. A caller has to check parsedPayload before using it, and an empty payload counts as
// unparsable too.
TEST(UserCommandMessageWrapper, CopiesTheMessageAndParsesOnlyJsonPayloads) {
  UserCommandMessage message(UserCommandType::QUIT);
  message.setStatus("ok");
  const struct {
    const char* payload;
    bool parses;
  } rows[] = {
      {"{\"a\": 1}", true}, {"[1, 2]", true}, {"not json", false}, {"", false}, {"{\"a\":", false}};
  for (const auto& row : rows) {
    message.setPayload(row.payload);
    // Built anew in each round, after the payload is set, so that it takes over that row's text.
    UserCommandMessageWrapper wrapper(message);
    // The wrapper gives the command type as a plain number, and 9 is the one for QUIT.
    EXPECT_EQ(wrapper.userCommandType(), 9);
    EXPECT_EQ(wrapper.status(), "ok");
    EXPECT_EQ(wrapper.userCommandId(), message.getId());
    EXPECT_EQ(wrapper.payload(), row.payload);
    EXPECT_EQ(wrapper.parsedPayload().has_value(), row.parses) << row.payload;
  }
}
