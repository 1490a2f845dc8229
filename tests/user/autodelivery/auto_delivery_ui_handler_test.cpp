// The page's folder choice for an auto-delivery subscription: the request
// rebuilt from the bus command, the acknowledgement, and which chosen folders
// pass for which direction, as an unprivileged user meets them.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/format/json_forms.h"
#include "foundation/module/ioc_container.h"
#include "tests/support/log_capture.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "user/autodelivery/auto_delivery_adapter.h"
#include "user/autodelivery/auto_delivery_ui_handler.h"
#include "user/messaging/message_formatter.h"
#include "user/portal/chosen_folders.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

// The user interface's side: the chooser's answer is set by the test, and
// what would reach the page is kept.
class ChoosingHandler : public AutoDeliveryUIHandler {
 public:
  // Each command runs through here before handleFolderSelectCommand returns, so the tests can read
  // title and published straight after the call. The acknowledgement must go out before the
  // answer: the tests take published[0] for the one and published[1] for the other.
  void handleFolderSelect(const Request& request) override {
    title = pickTitle(request);
    sendAckResponse(request);
    answerFolderChoice(request, choice);
  }
  // Keeps the response instead of sending it. The lock guards only this append; the tests read
  // published without it, once the command has returned.
  void publishResponse(const Request& response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    published.push_back(response);
  }

  // Set before each command, and it stays in force until the next test step replaces it.
  SelectionResult choice;
  std::string title;  // of the chooser the last request would show
  std::mutex mutex_;
  // Grows by two for each command, the acknowledgement and then the answer, and is not emptied
  // between commands. Tests that count or index it send a single command.
  std::vector<Request> published;
};

// The ids are fixed because the tests look for them again in the responses. Session "s-3" is also
// the one the tests give to pageStartsSubscription; nothing else in the request leads to
// subscription "ad-1".
AutoDeliveryUIHandler::Request pageRequest(const std::string& context, const std::string& content) {
  AutoDeliveryUIHandler::Request request;
  request.originator = "page-7";
  request.messageid = "m-42";
  request.type = "request";
  request.context = context;
  request.content = content;
  request.sessionId = "s-3";
  return request;
}

// The whole request travels as JSON text in the payload, so the handler has to rebuild it from
// there. A link's host is not part of the request: a test that needs one sets it as a parameter on
// the returned command.
UserCommandMessage busCommand(const AutoDeliveryUIHandler::Request& request) {
  UserCommandMessage command(UserCommandType::AUTO_DELIVERY_FOLDER_SELECT);
  command.setPayload(json_forms::styled(MessageFormatter().toJson(request)));
  return command;
}

class AutoDeliveryUIHandlerTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so handler_ already exists when the empty
  // configuration is registered.
  AutoDeliveryUIHandlerTest() { EXPECT_TRUE(registerJsonConfig(config_, "{}")); }
  // The container outlives a single test, so an adapter or configuration left in it would reach
  // the next one. This body runs before the members are destroyed, so the temporary folders still
  // exist while the container lets go of its entries.
  ~AutoDeliveryUIHandlerTest() override { ioc::Container::clear(); }

  TempHome home_;  // the folders chosen here are kept in it
  TempDir config_;
  TempDir folders_;
  LogCapture capture_;
  ChoosingHandler handler_;
};

// A folder that passes is the pick of the subscription the asking page set
// up, and of no other.
TEST_F(AutoDeliveryUIHandlerTest, AFolderThatPassesIsThePickOfThePagesSubscription) {
  // The handler is never handed the adapter; the container is the only link between the two in
  // this test.
  const auto adapter = std::make_shared<AutoDeliveryAdapter>();
  ioc::Container::add<AutoDeliveryAdapter>(adapter);
  adapter->pageStartsSubscription("s-3", "ad-1", "UPLOAD", "", false);
  const fs::path picked = folders_.path() / "outbox";
  const fs::path cancelled = folders_.path() / "cancelled";
  fs::create_directories(picked);
  // The cancelled folder exists just like the picked one, so the chooser's result alone accounts
  // for its refusal.
  fs::create_directories(cancelled);
  const struct {
    fs::path folder;
    std::uint32_t result;
    bool chosen;
    const char* shows;
  } rows[] = {
      {picked, SelectionResult::kChosen, true, "picked and readable"},
      {cancelled, SelectionResult::kCancelled, false, "the chooser was cancelled"},
      {folders_.path() / "missing", SelectionResult::kChosen, false, "no such folder"},
  };
  // A pick that was kept stays kept for the rows after it. Each row therefore has a folder of its
  // own, so an earlier success cannot pass for a later one.
  for (const auto& row : rows) {
    handler_.choice = {{row.folder.string()}, row.result};
    handler_.handleFolderSelectCommand(
        busCommand(pageRequest("autodeliveryfolderselect", R"({"direction":"UPLOAD"})")));
    EXPECT_EQ(ChosenFolders().isDeliveryFolder("ad-1", row.folder.string()), row.chosen)
        << row.shows;
    // No page set up "ad-2", so even the folder that was just bound to "ad-1" must not count for
    // it.
    EXPECT_FALSE(ChosenFolders().isDeliveryFolder("ad-2", row.folder.string())) << row.shows;
  }
  EXPECT_FALSE(ChosenFolders().isDeliveryFolder("ad-1", folders_.path().string()))
      << "not its parent";
}

// The chooser says what the pick is for; a link's session (any web site
// can make a link) binds nothing by a pick alone, whatever it set up.
TEST_F(AutoDeliveryUIHandlerTest, TheChooserSaysWhatThePickIsForAndALinksPickBindsNothingYet) {
  const auto adapter = std::make_shared<AutoDeliveryAdapter>();
  ioc::Container::add<AutoDeliveryAdapter>(adapter);
  adapter->pageStartsSubscription("s-3", "ad-1", "UPLOAD", "", false);
  const fs::path picked = folders_.path() / "outbox";
  fs::create_directories(picked);
  // All rows pick the same folder for "ad-1", so the order matters: the row that binds comes last,
  // or its kept pick would make the rows expecting false fail. The DOWNLOAD row binds nothing
  // although no link is involved, since the page set up "ad-1" as an UPLOAD.
  const struct {
    const char* direction;
    const char* linkHost;
    const char* title;
    bool bound;
  } rows[] = {
      {"DOWNLOAD", "",
       "Automatic download this page sets up: the folder picked here becomes its download "
       "folder: the portal's files are written into it, now and at every log-in, without asking "
       "again",
       false},
      {"UPLOAD", "ps.dovrane.example",
       "Automatic upload asked for through a link (ps.dovrane.example): the folder picked here "
       "becomes its upload folder: its files are read and sent to the portal, now and at every "
       "log-in, without asking again, once you agree to its set-up when asked",
       false},
      {"UPLOAD", "",
       "Automatic upload this page sets up: the folder picked here becomes its upload folder: "
       "its files are read and sent to the portal, now and at every log-in, without asking again",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    handler_.choice = {{picked.string()}, SelectionResult::kChosen};
    UserCommandMessage command = busCommand(pageRequest(
        "autodeliveryfolderselect", std::string(R"({"direction":")") + row.direction + "\"}"));
    // The host goes beside the payload, not in the page's content. An empty one stands for a
    // request the page made itself.
    command.setParam(AutoDeliveryAdapter::kFolderSelectLinkHost, row.linkHost);
    handler_.handleFolderSelectCommand(command);
    EXPECT_EQ(handler_.title, row.title);
    EXPECT_EQ(ChosenFolders().isDeliveryFolder("ad-1", picked.string()), row.bound);
  }
}

// No adapter is registered here, so both responses must come without a subscription to bind the
// pick to.
TEST_F(AutoDeliveryUIHandlerTest, TheCommandIsAcknowledgedAndAnsweredInThePagesSession) {
  const fs::path folder = folders_.path() / "inbox";
  fs::create_directories(folder);
  handler_.choice = {{folder.string()}, SelectionResult::kChosen};
  // Whatever context the request came with, the acknowledgement names the
  // folder selection.
  handler_.handleFolderSelectCommand(
      busCommand(pageRequest("other", R"({"direction":"DOWNLOAD"})")));

  // Stops the test here if a response is absent, since the lines below index both entries.
  ASSERT_EQ(handler_.published.size(), 2u);
  const auto& ack = handler_.published[0];
  EXPECT_EQ(ack.context, "autodeliveryfolderselect");
  EXPECT_EQ(ack.type, "response");
  EXPECT_EQ(ack.messageid, "m-42");
  EXPECT_EQ(ack.originator, "page-7");
  EXPECT_EQ(ack.sessionId, "s-3");
  Json::Value status;
  ASSERT_TRUE(json_forms::read(ack.content, status)) << ack.content;
  EXPECT_EQ(status["status"].asString(), "success") << ack.content;

  const auto& answer = handler_.published[1];
  EXPECT_EQ(answer.context, "autodeliveryfolder");
  // The same message id as in the acknowledgement lets the page match both responses to its one
  // request.
  EXPECT_EQ(answer.messageid, "m-42");
  EXPECT_NE(answer.content.find(folder.string()), std::string::npos) << answer.content;
  EXPECT_EQ(answer.content.find("invalidpermission"), std::string::npos) << answer.content;
}

// Nothing can be rebuilt from this payload, so the acknowledgement carries an empty message id,
// yet both responses still go out in the usual order.
TEST_F(AutoDeliveryUIHandlerTest, ACommandThatIsNotARequestStillGetsItsAnswers) {
  UserCommandMessage command(UserCommandType::AUTO_DELIVERY_FOLDER_SELECT);
  command.setPayload("not json {");
  handler_.choice = {{}, SelectionResult::kCancelled};
  handler_.handleFolderSelectCommand(command);
  ASSERT_EQ(handler_.published.size(), 2u);
  EXPECT_EQ(handler_.published[0].context, "autodeliveryfolderselect");
  EXPECT_EQ(handler_.published[0].messageid, "");
  EXPECT_EQ(handler_.published[1].context, "autodeliveryfolder");
}

TEST_F(AutoDeliveryUIHandlerTest, TheDirectionDecidesWhichPermissionIsNeeded) {
  // Run as an unprivileged user: root would pass every mode check.
  RUN_AS_UNPRIVILEGED_USER();
  // The mode is set after creation and replaces the old one, so the umask has no say in the bits a
  // case is about.
  const auto make = [&](const std::string& name, fs::perms mode) {
    const fs::path folder = folders_.path() / name;
    fs::create_directories(folder);
    fs::permissions(folder, mode);
    return folder.string();
  };
  using P = fs::perms;
  const std::string readOnly = make("read-only", P::owner_read | P::owner_exec);
  const std::string writeOnly = make("write-only", P::owner_write | P::owner_exec);
  const std::string both = make("both", P::owner_all);
  // Readable or writable, but not to be entered.
  const std::string readNoSearch = make("read-no-search", P::owner_read);
  // Without the execute bit a directory's entries cannot be reached, so write permission alone
  // does not let files be created in it.
  const std::string writeNoSearch = make("write-no-search", P::owner_write);
  // Open to everyone but its own owner: the owner's bits are the ones met.
  const std::string othersOnly = make("others-only", P::group_all | P::others_all);
  // Readable by its owner, so what rules it out for an upload is that it is no directory.
  const std::string file = folders_.write("plain.txt", "x").string();

  struct Case {
    const char* direction;  // the request's content; nullptr: not JSON
    std::string folder;
    std::uint32_t result;
    bool allowed;
  };
  // Only the exact text "UPLOAD" asks for a readable folder; anything else is checked as a
  // download, which needs a writable one. So {} and "upload" fail on the read-only folder, while
  // content that is not JSON and the number 7 pass on the write-only one. "/" shows both sides: an
  // unprivileged user can list it but not write to it. Besides the folder, the result must be
  // kChosen.
  const Case cases[] = {
      {R"({"direction":"UPLOAD"})", readOnly, SelectionResult::kChosen, true},
      {R"({"direction":"UPLOAD"})", writeOnly, SelectionResult::kChosen, false},
      {R"({"direction":"DOWNLOAD"})", writeOnly, SelectionResult::kChosen, true},
      {R"({"direction":"DOWNLOAD"})", readOnly, SelectionResult::kChosen, false},
      {R"({})", readOnly, SelectionResult::kChosen, false},
      {R"({"direction":"upload"})", readOnly, SelectionResult::kChosen, false},
      {nullptr, writeOnly, SelectionResult::kChosen, true},
      {R"({"direction":7})", writeOnly, SelectionResult::kChosen, true},
      {R"({"direction":"UPLOAD"})", both, SelectionResult::kChosen, true},
      {R"({"direction":"DOWNLOAD"})", both, SelectionResult::kChosen, true},
      {R"({"direction":"UPLOAD"})", othersOnly, SelectionResult::kChosen, false},
      {R"({"direction":"UPLOAD"})", readNoSearch, SelectionResult::kChosen, false},
      {R"({"direction":"DOWNLOAD"})", writeNoSearch, SelectionResult::kChosen, false},
      {R"({"direction":"DOWNLOAD"})", othersOnly, SelectionResult::kChosen, false},
      {R"({"direction":"UPLOAD"})", "/root", SelectionResult::kChosen, false},
      {R"({"direction":"DOWNLOAD"})", "/", SelectionResult::kChosen, false},
      {R"({"direction":"UPLOAD"})", "/", SelectionResult::kChosen, true},
      {R"({"direction":"UPLOAD"})", file, SelectionResult::kChosen, false},
      {R"({"direction":"UPLOAD"})", folders_.str() + "/missing", SelectionResult::kChosen, false},
      {R"({"direction":"UPLOAD"})", "", SelectionResult::kChosen, false},
      {R"({"direction":"UPLOAD"})", readOnly, SelectionResult::kCancelled, false},
      {R"({"direction":"UPLOAD"})", readOnly, 0, false},
  };
  for (const Case& c : cases) {
    const std::string content = c.direction ? c.direction : "not json";
    SCOPED_TRACE(content + " " + c.folder + " result " + std::to_string(c.result));
    // The count below is of this case's messages alone; lines from earlier cases would spoil it.
    capture_.clear();
    SelectionResult selection;
    // An empty folder in the table means a selection without any path, not one holding an empty
    // path.
    if (!c.folder.empty()) selection.paths = {c.folder};
    selection.result = c.result;
    const auto request = pageRequest("autodeliveryfolderselect", content);
    // Calls the check directly, so neither the handler's choice nor its published list plays a
    // part in this test.
    EXPECT_EQ(handler_.checkFolderPermission(request, selection), c.allowed);
    // Exactly one line counts as logged; a refusal reported twice would fail the comparison below
    // just as a silent one does.
    const bool logged =
        capture_.count(logger::ERROR, "does not have permissions required for") == 1;
    // A chooser that did not confirm is no fault of the folder.
    EXPECT_EQ(logged, !c.allowed && c.result == SelectionResult::kChosen);
    // The search is case-sensitive, so the "upload" row is left out, and the wording for downloads
    // is not compared. For the row without a folder the expected text has two spaces after
    // "Folder", with nothing between them.
    if (logged && std::string(content).find("UPLOAD") != std::string::npos) {
      EXPECT_TRUE(capture_.contains("Folder " + c.folder +
                                    " does not have permissions required for UPLOAD"));
    }
  }
}

}  // namespace
}  // namespace brevanto::test
