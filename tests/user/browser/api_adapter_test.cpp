// The browser transfer API from a page's side, below the browser: the page
// is the tests' TLS WebSocket client on the real listener, the transfers'
// commands go to a stand-in of BrevantoClient's command channel that answers
// as it is told ("ok", "error", the channel's "timeout", or never). Every
// request gets exactly one final answer; the checking adapter holds what the
// user did not choose until the user decides.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "foundation/qsk/qsk_task_pool.h"
#include "net/proxy/proxy_service.h"
#include "requests/property_policy.h"
#include "tests/support/sending_command_channel.h"
#include "tests/user/browser/browser_fixture.h"
#include "user/browser/api_transfer_adapter_secure.h"
#include "user/portal/transfer_event_delegator.h"

using namespace browser_test;

namespace {

// Prefix of the transfer properties a page sends; the tests append the short name, as in kEngine +
// "mode".
const std::string kEngine = "com.brevanto.interactivetransfer.engine.";

// BrevantoClient's end of the command channel: records every command and
// answers by its name.
class ClientStandIn : public brevanto::test::SendingCommandChannel {
 public:
  // The status holds for every later command of that name until it is set again; a command never
  // named here is answered "ok".
  void answer(const std::string& command, const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_[command] = status;
  }
  // Without a name it returns all commands. The list is a copy taken under the lock, so a test can
  // index and count it while further commands arrive.
  std::vector<std::shared_ptr<CommandRequest>> sent(const std::string& name = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<CommandRequest>> found;
    for (const auto& request : sent_)
      if (name.empty() || request->getCommandName() == name) found.push_back(request);
    return found;
  }

  // The command is recorded before it is answered, so a test that has seen the page's final answer
  // finds the command in sent() already.
  void sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) override {
    std::string status = "ok";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(request);
      if (statuses_.count(request->getCommandName())) status = statuses_[request->getCommandName()];
    }
    // The command stays recorded, but its callback is never called.
    if (status == "never") return;
    auto response = std::make_shared<CommandResponse>(request);
    Json::Value payload = parse(request->getPayload());
    // The response repeats the request's payload, and only a create gains an id. A create answered
    // with "error" uses up a number too, so ids keep step with the number of creates as long as
    // none is left unanswered.
    if (request->getCommandName() == "create_transfer")
      payload["transferId"] = "tr-" + std::to_string(++ids_);
    response->setPayload(compact(payload));
    response->setStatus(status);
    // The callback runs from the pool and not inside sendRequest(), so the adapter is not
    // re-entered while it is still sending.
    answers_.push([callback, response] { callback(response); });
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> statuses_;
  std::vector<std::shared_ptr<CommandRequest>> sent_;
  std::atomic<int> ids_{0};
  // Declared last and so destroyed first, while the other members that sendRequest() uses still
  // exist.
  bv::qsk::task_pool<std::function<void()>> answers_{1};
};

// The user interface's handler: answers every request it gets.
class RecordingUi : public ApiEventHandler {
 public:
  // Replies "success" at once through publishResponse(), so a page's request that reaches this
  // handler ends in a final answer.
  void handleSessionMessage(const MessagingService::SessionMessage& request) override {
    MessageFormatter formatter;
    publishResponse(formatter.formatResponse(request, formatter.formatStatus("success", "")));
  }
};

// One set-up for both adapters: the tests differ only in which class sits between the page's
// listener and the command channel.
template <typename Adapter>
class AdapterTest : public BrowserFixture {
 protected:
  void SetUp() override {
    startListener();
    ASSERT_TRUE(listeningOn(port));
    // The command channel, the proxy service and the delegator are in the container before the
    // adapter starts, so it can find them there. The page connects last, when its requests already
    // have an adapter to answer them.
    ioc::Container::add<IRemoteCmdChannel>(std::static_pointer_cast<IRemoteCmdChannel>(client));
    ioc::Container::add<ProxyService>(std::make_shared<ProxyService>());
    ioc::Container::add<ITransferEventDelegator>(
        std::static_pointer_cast<ITransferEventDelegator>(delegator));
    delegator->start();
    ioc::Container::add<IApiTransferAdapter>(
        std::static_pointer_cast<IApiTransferAdapter>(adapter));
    adapter->start();
    browser = verifiedPage("s1");
    ASSERT_NE(browser, nullptr);
  }
  // The adapter stops before the delegator it works with, and the listener's fixture is taken down
  // after both.
  void TearDown() override {
    adapter->stop();
    delegator->stop();
    BrowserFixture::TearDown();
  }

  // The request's final answer: the next response to that message id.
  Json::Value answerTo(const std::string& id) {
    // Events and answers to other requests are passed over but kept in `seen`, so a test can still
    // check what came in between. A null message ends the search too and is returned; status() and
    // error() then read as empty.
    for (;;) {
      const Json::Value m = next(*browser);
      if (m.isNull() || (m["type"].asString() == "response" && m["messageid"].asString() == id))
        return m;
      seen.push_back(m);
    }
  }
  // A field that is missing reads as "", so the tables below can state "no error" as an empty
  // string.
  static std::string status(const Json::Value& answer) {
    return answer["content"]["status"].asString();
  }
  static std::string error(const Json::Value& answer) {
    return answer["content"]["error"]["message"].asString();
  }

  Json::Value transfer(const std::string& mode, const std::string& files,
                       const std::string& destination) {
    Json::Value config;
    config[kEngine + "mode"] = mode;
    config[kEngine + "files"] = files;
    // An empty destination is left out altogether, which lets a test send a request that has no
    // destination property at all.
    if (!destination.empty()) config[kEngine + "destination_dir"] = destination;
    config[kEngine + "jsId"] = "js-1";
    return config;
  }

  // Starts an upload of page-1 that runs; its transfer id.
  std::string runningUpload(const std::string& file) {
    browser->sendText(envelope("upload", transfer("SEND", file, "/up"), "page-1", "up-1"));
    EXPECT_EQ(status(answerTo("up-1")), "success");
    return "tr-" + std::to_string(client->sent("create_transfer").size());
  }

  std::shared_ptr<ClientStandIn> client = std::make_shared<ClientStandIn>();
  std::shared_ptr<TransferEventDelegator> delegator = std::make_shared<TransferEventDelegator>();
  std::shared_ptr<Adapter> adapter = std::make_shared<Adapter>();
  std::unique_ptr<WsTestClient> browser;
  std::vector<Json::Value> seen;  // messages passed over while waiting
};

using PlainAdapter = AdapterTest<ApiTransferAdapter>;
using SecureAdapter = AdapterTest<ApiTransferAdapterSecure>;

}  // namespace

// Each case sets the outcome of the commands behind one request and checks both the page's answer
// and whether a handler for the transfer remains.
TEST_F(PlainAdapter, TransfersAreAnsweredWithTheOutcomeOfTheirCommands) {
  struct Case {
    const char* context;
    const char* create;
    const char* start;
    const char* cancel;  // the answer to the cancel of a start without an answer
    const char* status;
    const char* error;
    bool standing;  // its handler stays: the transfer runs
  };
  // The cancel column matters only where the start times out, since the transfer may then be
  // running after all. A refused cancel ("error") leaves no handler; an accepted one ("ok") keeps
  // it for the events still to come. A start refused outright leaves none.
  const Case cases[] = {
      {"upload", "ok", "ok", "ok", "success", "", true},
      {"download", "ok", "ok", "ok", "success", "", true},
      {"upload", "error", "ok", "ok", "fail", "Error occurred processing command: create_transfer",
       false},
      {"download", "timeout", "ok", "ok", "fail",
       "Error occurred processing command: create_transfer", false},
      {"upload", "ok", "timeout", "error", "fail",
       "Error occurred processing command: start_transfer", false},
      // Started after all, and cancelled: it ends with its own events.
      {"upload", "ok", "timeout", "ok", "fail", "Error occurred processing command: start_transfer",
       true},
      {"upload", "ok", "error", "ok", "fail", "Error occurred processing command: start_transfer",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.context) + " " + c.create + "/" + c.start + "/" + c.cancel);
    // All three are set in every round, because a status from the round before would otherwise
    // still apply.
    client->answer("create_transfer", c.create);
    client->answer("start_transfer", c.start);
    client->answer("cancel_transfer", c.cancel);
    const std::string id = "m-" + std::to_string(++n);
    // Each case is a page of its own, so a transfer left standing by an earlier case cannot be
    // mistaken for this one's in getJsId().
    const std::string originator = "page-" + std::to_string(n);
    const char* mode = std::string(c.context) == "upload" ? "SEND" : "RECEIVE";
    browser->sendText(envelope(c.context, transfer(mode, "/data/a", "/tmp"), originator, id));
    const Json::Value answer = answerTo(id);
    EXPECT_EQ(answer["context"].asString(), c.context);
    EXPECT_EQ(answer["originator"].asString(), originator);
    EXPECT_EQ(status(answer), c.status);
    EXPECT_EQ(error(answer), c.error);
    // A transfer left standing only when it runs.
    EXPECT_EQ(delegator->getJsId(originator, "s1").empty(), !c.standing);
  }
  const auto creates = client->sent("create_transfer");
  ASSERT_FALSE(creates.empty());
  // The first create belongs to the first case, so its originator is page-1. The page's content
  // must arrive under "transferConfig" and not under its original name as well.
  const Json::Value payload = parse(creates[0]->getPayload());
  EXPECT_EQ(payload["originator"].asString(), "page-1");
  EXPECT_EQ(payload["transferConfig"][kEngine + "files"].asString(), "/data/a");
  EXPECT_FALSE(payload.isMember("content"));

  // The content is a string that does not parse as JSON. It must be refused before any command is
  // sent, so the number of creates stays what it was.
  browser->sendText(envelope("upload", Json::Value("{ not json"), "page-9", "bad"));
  const Json::Value refused = answerTo("bad");
  EXPECT_EQ(error(refused), "Transfer request is invalid");
  EXPECT_EQ(client->sent("create_transfer").size(), creates.size()) << "nothing ordered";
}

// Every row works on the one upload that page-1 has running. page-2 shares the session but owns no
// transfer, so its requests must end without a command.
TEST_F(PlainAdapter, BandwidthAndCancelReachOnlyThePagesOwnTransfer) {
  const std::string transferId = runningUpload("/data/a");
  struct Case {
    const char* context;
    Json::Value content;
    const char* originator;
    const char* command;  // sent, or "" for none
    const char* answer;   // the command's status
    const char* error;    // of the final answer
    const char* bandwidth = "";  // the "bandwidth" text sent
  };
  // The order of the rows matters: the cancels by page-1 come last, and the one that times out
  // must leave the transfer in place, or the final cancel would find nothing to cancel.
  const Case cases[] = {
      {"setbandwidth", parse(R"({"bandwidth": "5000"})"), "page-1", "set_bandwidth", "ok", "",
       "5000"},
      {"setbandwidth", parse(R"({"bandwidth": 7000})"), "page-1", "set_bandwidth", "error",
       "Error occurred processing command: set_bandwidth", "7000"},
      // None given: the client refuses the empty text.
      {"setbandwidth", parse("{}"), "page-1", "set_bandwidth", "error",
       "Error occurred processing command: set_bandwidth", ""},
      {"setbandwidth", parse(R"({"bandwidth": "5000"})"), "page-2", "", "", "No running transfer"},
      {"setbandwidth", Json::Value("{"), "page-1", "", "", "Bandwidth is invalid"},
      {"setbandwidth", parse(R"({"bandwidth": [1]})"), "page-1", "", "", "Bandwidth is invalid"},
      // No bandwidth in bits per second: refused where the page's message arrives.
      {"setbandwidth", parse(R"({"bandwidth": -5})"), "page-1", "", "", "Bandwidth is invalid"},
      {"setbandwidth", parse(R"({"bandwidth": "fast"})"), "page-1", "", "", "Bandwidth is invalid"},
      {"setbandwidth", parse(R"({"bandwidth": "-5"})"), "page-1", "", "", "Bandwidth is invalid"},
      {"canceltransfer", parse("{}"), "page-2", "", "", "No running transfer"},
      {"canceltransfer", parse("{}"), "page-1", "cancel_transfer", "timeout",
       "Error occurred processing command: cancel_transfer"},
      {"canceltransfer", parse("{}"), "page-1", "cancel_transfer", "ok", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.context) + " " + compact(c.content));
    // For rows without a command this counts all commands, but the number is used only where a
    // command is expected.
    const std::size_t before = client->sent(c.command).size();
    if (*c.command) client->answer(c.command, c.answer);
    const std::string id = "b-" + std::to_string(++n);
    browser->sendText(envelope(c.context, c.content, c.originator, id));
    const Json::Value answer = answerTo(id);
    EXPECT_EQ(status(answer), *c.error ? "fail" : "success");
    EXPECT_EQ(error(answer), c.error);
    if (*c.command) {
      const auto sent = client->sent(c.command);
      ASSERT_EQ(sent.size(), before + 1);
      const Json::Value payload = parse(sent.back()->getPayload());
      EXPECT_EQ(payload["transferId"].asString(), transferId);
      EXPECT_EQ(payload["originator"].asString(), "page-1");
      if (std::string(c.context) == "setbandwidth") {
        // Json::Value compares type as well as content, so the number 7000 sent by the page must
        // reach the client as the text "7000", and a missing bandwidth as the text "".
        EXPECT_EQ(payload["bandwidth"], Json::Value(c.bandwidth));
      }
    }
  }
  // Three bandwidth rows and two cancel rows name a command. These totals prove that the refused
  // rows sent none, which the loop itself does not check.
  EXPECT_EQ(client->sent("set_bandwidth").size(), 3u);
  EXPECT_EQ(client->sent("cancel_transfer").size(), 2u);
}

TEST_F(PlainAdapter, EveryOtherContextGetsOneAnswer) {
  // No user interface yet: the chooser request is refused, not left hanging.
  browser->sendText(envelope("fileselect", parse("{}"), "page-1", "f-1"));
  EXPECT_EQ(error(answerTo("f-1")), "No user interface to handle fileselect");
  RecordingUi ui;
  // The adapter is given a plain pointer to a local, so it must be unregistered before the test
  // ends: the adapter is stopped only in TearDown(), after `ui` is gone.
  adapter->registerEventHandler(&ui);
  browser->sendText(envelope("openfolder", parse("{}"), "page-1", "f-2"));
  EXPECT_EQ(status(answerTo("f-2")), "success");
  adapter->unregisterEventHandler();

  // The page's "success" does not show that the application was told; the latch opens only when
  // the upgrade command arrives through the notifier.
  Latch upgrade;
  notifier->subscribe(UserCommandType::REQUEST_APP_UPGRADE,
                      [&](const UserCommandMessage&) { upgrade.open(); });
  browser->sendText(envelope("triggerappupgrade", parse("{}"), "page-1", "u-1"));
  EXPECT_EQ(status(answerTo("u-1")), "success");
  EXPECT_TRUE(upgrade.wait());

  // A file of 1234 bytes that nobody chose: the plain adapter reports its size all the same, where
  // the secure one refuses.
  const auto file = home.dir().write("sizes/a.bin", std::string(1234, 'x'));
  Json::Value list;
  list["filelist"][0] = file.string();
  browser->sendText(envelope("getfilesize", list, "page-1", "g-1"));
  const Json::Value sizes = answerTo("g-1");
  EXPECT_EQ(sizes["content"]["filelist"][0]["size"].asString(), "1234") << compact(sizes);
}

// The page sends no cancel of its own; losing its connection must be enough to produce one.
TEST_F(PlainAdapter, APageThatGoesAwayHasItsTransfersCancelled) {
  const std::string transferId = runningUpload("/data/a");
  browser->disconnect();
  // The disconnect is noticed on another thread, so the test waits for the command instead of
  // reading the list once.
  ASSERT_TRUE(wait_until([&] { return client->sent("cancel_transfer").size() == 1; }));
  EXPECT_EQ(parse(client->sent("cancel_transfer")[0]->getPayload())["transferId"].asString(),
            transferId);
}

// Checks the static property check alone, with no listener or page. Each rule is tried by itself,
// so a refusal can only concern that property.
TEST(PageCheck, APageMaySetExactlyWhatThePolicySaysAPageMay) {
  for (const property_policy::Rule& rule : property_policy::rules()) {
    Json::Value config;
    config[rule.name] = "7";
    std::string refused;
    EXPECT_EQ(ApiTransferAdapterSecure::propertiesAllowed(config, refused),
              rule.setter == property_policy::Setter::page)
        << rule.name;
  }
  // The loop above follows the policy table wherever it goes; these names are fixed here, so a
  // rule loosened by mistake still fails the test. Each stands beside "mode", which a page may
  // set, and the refusal must name the other one.
  for (const std::string& name : {kEngine + "token", kEngine + "resume", kEngine + "overwrite",
                                 kEngine + "encrypt", std::string("transfer_log_dir")}) {
    Json::Value config;
    config[kEngine + "mode"] = "SEND";
    config[name] = "7";
    std::string refused;
    EXPECT_FALSE(ApiTransferAdapterSecure::propertiesAllowed(config, refused)) << name;
    EXPECT_EQ(refused, name);
  }
}

// The context of the request, "upload" or "download", decides the direction. A mode may be missing
// or agree with it, but may not overrule it, and the direction decided then governs the checks,
// the command and the grant.
TEST_F(SecureAdapter, ADirectionIsDecidedOnceFromTheContextAndCheckedByIt) {
  // Chosen for page-1: the file; allowed: Downloads.
  const auto chosen = home.dir().write("mine/chosen.txt", "c").string();
  // Stands for the application's file chooser: the choice is recorded for an originator together
  // with its session, and both count, as the end of this test shows.
  UserCommandMessage picked(UserCommandType::FILE_SELECTION_RESULT);
  picked.setParam("originator", "page-1");
  picked.setParam("session", "s1");
  picked.setParam("filelist", UserCommandMessage::encodeStringList({chosen}));
  notifier->notify(picked);
  // The choice may reach the adapter after notify() has returned. Sizes are refused for files the
  // page was not given, so the first probe that does not fail shows that the choice is in force.
  ASSERT_TRUE(wait_until([&] {
    browser->sendText(
        envelope("getfilesize", parse("{\"filelist\":[\"" + chosen + "\"]}"), "page-1", "probe"));
    return status(answerTo("probe")) != "fail";
  }));
  const std::string downloads = AppEnvironment::create()->getDownloadsFolder().toString();
  // The folder must exist, because std::filesystem::canonical() below throws for a path that does
  // not.
  std::filesystem::create_directories(downloads);
  // One latch for both kinds of question: it must stay closed through all the cases and open only
  // for the page of the other session.
  Latch asked;
  notifier->subscribe(UserCommandType::SHOW_FILE_INJECTION_WARNING,
                      [&](const UserCommandMessage&) { asked.open(); });
  notifier->subscribe(UserCommandType::SHOW_FOLDER_INJECTION_WARNING,
                      [&](const UserCommandMessage&) { asked.open(); });
  struct Case {
    const char* context;
    const char* mode;  // "" for none
    std::string files;
    std::string destination;
    const char* result;  // "ordered", or the refusal
    const char* direction;
  };
  // The refused rows include a chosen file and an allowed folder, so the contradiction alone is
  // enough to refuse them. The comparison is exact: "send" in lower case counts as no mode at all.
  const Case cases[] = {
      {"upload", "SEND", chosen, "/up", "ordered", "upload"},
      {"upload", "", chosen, "/up", "ordered", "upload"},
      {"download", "RECEIVE", "/remote", downloads, "ordered", "download"},
      {"download", "", "/remote", downloads, "ordered", "download"},
      {"download", "SEND", "/etc/passwd", downloads,
       "Transfer mode \"SEND\" contradicts the request \"download\"", ""},
      {"download", "SEND", chosen, downloads,
       "Transfer mode \"SEND\" contradicts the request \"download\"", ""},
      {"upload", "RECEIVE", chosen, downloads,
       "Transfer mode \"RECEIVE\" contradicts the request \"upload\"", ""},
      {"download", "send", "/etc/passwd", downloads,
       "Transfer mode \"send\" is neither SEND nor RECEIVE", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.context) + " " + c.mode + " " + c.files);
    const std::size_t creates = client->sent("create_transfer").size();
    Json::Value config = transfer(c.mode, c.files, c.destination);
    // transfer() has written an empty mode; removing it makes the property truly absent, which is
    // the case under test.
    if (*c.mode == '\0') config.removeMember(kEngine + "mode");
    const std::string id = "dir-" + std::to_string(++n);
    browser->sendText(envelope(c.context, config, "page-1", id));
    const Json::Value answer = answerTo(id);
    const auto sent = client->sent("create_transfer");
    // A refusal must come before any command, so the number of creates may not have moved.
    if (std::string(c.result) != "ordered") {
      EXPECT_EQ(error(answer), c.result) << compact(answer);
      EXPECT_EQ(sent.size(), creates) << "nothing ordered";
      continue;
    }
    EXPECT_EQ(status(answer), "success") << compact(answer);
    ASSERT_EQ(sent.size(), creates + 1);
    const Json::Value payload = parse(sent.back()->getPayload());
    EXPECT_EQ(payload["direction"].asString(), c.direction);
    // The mode sent on is filled in from the direction, also for the rows in which the page gave
    // none.
    EXPECT_EQ(payload["transferConfig"][kEngine + "mode"].asString(),
              std::string(c.direction) == "upload" ? "SEND" : "RECEIVE");
    // A page's download keeps what is there.
    EXPECT_EQ(payload["transferConfig"][kEngine + "file_collision_handling"].asString(),
              std::string(c.direction) == "download" ? "version" : "");
    // What the user chose travels as the grant: the picked file, the
    // allowed folder, for the page, from then on.
    const Json::Value& grant = payload["transferConfig"]["app.grant"];
    EXPECT_EQ(grant["direction"].asString(), c.direction) << compact(grant);
    // An upload's grant must list exactly the chosen file; a download's names the folder, with its
    // path resolved, so the two differ in shape as well as in content.
    if (std::string(c.direction) == "upload") {
      EXPECT_EQ(grant["files"], parse("[\"" + chosen + "\"]")) << compact(grant);
    } else {
      EXPECT_EQ(grant["folder"].asString(), std::filesystem::canonical(downloads).string());
    }
    EXPECT_EQ(grant["for"].asString(), "page");
    EXPECT_FALSE(grant["once"].asBool());
  }
  EXPECT_FALSE(asked.is_open()) << "nothing here needed the user";

  // A page of another session that names the same originator chose nothing.
  auto other = verifiedPage("s2");
  // The same originator name and the same file as before, but session s2. Were choices kept by
  // originator alone, this upload would start without a question.
  ASSERT_NE(other, nullptr);
  other->sendText(envelope("upload", transfer("SEND", chosen, "/up"), "page-1", "other-1"));
  EXPECT_TRUE(asked.wait()) << "the user is asked";
  const std::size_t creates = client->sent("create_transfer").size();
  Json::Value warned;
  // Other events may come before the warning. A null message ends the loop as well, and the check
  // below then reports that no warning came.
  do {
    warned = next(*other);
  } while (!warned.isNull() && warned["context"].asString() != "jhx_plugin_warn");
  EXPECT_FALSE(warned.isNull()) << "the other page is warned, not served";
  EXPECT_EQ(client->sent("create_transfer").size(), creates);
}

// Each round sends the same upload of an unchosen file and settles the question in a different
// way: allowed, rejected, refused with a reason, answered without a decision, or left open.
TEST_F(SecureAdapter, AnUploadOfFilesTheUserDidNotChooseWaitsForTheUser) {
  const auto file = home.dir().write("mine/a.bin", "a").string();
  std::mutex mutex;
  std::deque<UserCommandMessage> asked;
  std::condition_variable arrived;
  // The question may be delivered on another thread, so it is queued under the mutex for the
  // test's own thread to pick up.
  notifier->subscribe(UserCommandType::SHOW_FILE_INJECTION_WARNING,
                      [&](const UserCommandMessage& m) {
                        std::lock_guard<std::mutex> lock(mutex);
                        asked.push_back(m);
                        arrived.notify_all();
                      });
  // Takes the oldest question off the queue, so each round sees its own and none is carried into
  // the next.
  auto question = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(arrived.wait_for(lock, kWaitBound, [&] { return !asked.empty(); }));
    UserCommandMessage m = asked.front();
    asked.pop_front();
    return m;
  };
  struct Case {
    const char* decision;  // "" for none
    const char* refusal;   // why the user was not asked, with a "no"
    const char* status;    // of the final answer, "" for none
    const char* error;     // of a "fail"
  };
  // An empty decision and a null one differ: "" still sends a reply, which counts as a rejection
  // because it is not "yes", while nullptr sends no reply and leaves the upload waiting.
  const Case cases[] = {
      {"yes", "", "success", ""},
      {"no", "", "fail", "Transfer rejected by the user"},
      {"no", "Another link or page has a question open", "fail",
       "Another link or page has a question open"},
      {"", "", "fail", "Transfer rejected by the user"},
      {nullptr, "", "", ""},
  };
  Json::Value toServer = transfer("SEND", file, "/up");
  // The servers property is itself a JSON text inside a string. Its target must be taken out of it
  // for the question, so the user sees "files.other.example" and not the raw text.
  toServer[kEngine + "servers"] = R"([{"target":"files.other.example"}])";
  toServer[kEngine + "user"] = "mallory";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision ? std::string(c.decision) + " " + c.refusal : "no decision");
    const std::string id = "s-" + std::to_string(++n);
    const std::size_t creates = client->sent("create_transfer").size();
    browser->sendText(envelope("upload", toServer, "page-1", id));
    const UserCommandMessage asking = question();
    EXPECT_EQ(UserCommandMessage::decodeStringList(asking.getParam("filelist")),
              std::vector<std::string>{file});
    // Who asks, which request, and where the files would go, for the question.
    EXPECT_EQ(asking.getParam("messageid"), id);
    EXPECT_EQ(asking.getParam("session"), "s1");
    EXPECT_EQ(UserCommandMessage::decodeStringList(asking.getParam("servers")),
              std::vector<std::string>{"files.other.example"});
    EXPECT_EQ(asking.getParam("account"), "mallory");
    // The page is warned, and its request is not answered before the decision.
    const Json::Value warning = next(*browser);
    EXPECT_EQ(warning["context"].asString(), "jhx_plugin_warn");
    EXPECT_EQ(warning["type"].asString(), "event");
    if (c.decision) {
      // The reply starts as a copy of the question, so it carries the same message id and session
      // back and belongs to the request that is waiting.
      UserCommandMessage reply = asking;
      reply.setParam("dialogresult", c.decision);
      // A reason given with the "no" replaces the general text, so the page learns that the user
      // was not asked at all.
      if (*c.refusal) reply.setParam("refusal", c.refusal);
      notifier->reply(reply);
      const Json::Value answer = answerTo(id);
      EXPECT_EQ(status(answer), c.status);
      EXPECT_EQ(error(answer), c.error);
      EXPECT_EQ(client->sent("create_transfer").size(),
                creates + (std::string(c.decision) == "yes" ? 1 : 0));
    } else {
      // Another request overtakes it; the upload stays unanswered and unordered.
      browser->sendText(envelope("triggerappupgrade", parse("{}"), "page-1", "later"));
      const Json::Value overtaking = answerTo("later");
      EXPECT_EQ(status(overtaking), "success");
      // answerTo("later") has put all it passed over into `seen`, so an early answer to the held
      // upload would be in there. Ids are new in each round, so messages left from earlier rounds
      // cannot match.
      for (const Json::Value& passed : seen) EXPECT_NE(passed["messageid"].asString(), id);
      EXPECT_EQ(client->sent("create_transfer").size(), creates);
    }
  }
  // Chosen in the application's chooser: no question, the transfer starts.
  UserCommandMessage chosen(UserCommandType::FILE_SELECTION_RESULT);
  chosen.setParam("originator", "page-1");
  chosen.setParam("session", "s1");
  chosen.setParam("filelist", UserCommandMessage::encodeStringList({file}));
  // The upload of the last round is still undecided at this point; the choice made now is tested
  // with a new request under an id of its own.
  notifier->notify(chosen);
  // As in the test before, the sizes request fails until the choice has reached the adapter.
  ASSERT_TRUE(wait_until([&] {
    browser->sendText(
        envelope("getfilesize", parse("{\"filelist\":[\"" + file + "\"]}"), "page-1", "probe"));
    return status(answerTo("probe")) != "fail";
  }));
  browser->sendText(envelope("upload", transfer("SEND", file, "/up"), "page-1", "chosen"));
  EXPECT_EQ(status(answerTo("chosen")), "success");
}

// Covers what is refused outright, what is refused with events first, and which destinations count
// as inside the allowed folder.
TEST_F(SecureAdapter, RefusesWhatAPageMayNotAskForAndHoldsForeignDestinations) {
  struct Case {
    const char* name;
    Json::Value config;
    const char* context;
    std::vector<std::string> events;  // contexts before the answer
    const char* error;                // of the answer, "" for success
  };
  const std::string downloads = AppEnvironment::create()->getDownloadsFolder().toString();
  std::filesystem::create_directories(downloads + "/inside");
  Json::Value extra = transfer("SEND", "/x", "/up");
  // A single property beyond an otherwise ordinary upload, so the refusal must come from its name.
  extra[kEngine + "transfer_log_dir"] = "/tmp/elsewhere";
  // A grant of its own, naming the root for this transfer alone.
  Json::Value granted = transfer("RECEIVE", "/remote", "/etc");
  granted["app.grant"] = parse(R"({"direction":"download","folder":"/","for":"page","once":true})");
  // The rows with a missing or relative destination expect two events ahead of the answer: the
  // warning, then the transfer's own event. The last two rows name the same folder, once in full
  // and once through "~", and both must be served.
  const Case cases[] = {
      {"a property a page may not set",
       extra,
       "upload",
       {},
       "Transfer property not allowed: com.brevanto.interactivetransfer.engine.transfer_log_dir"},
      {"a grant of its own", granted, "download", {}, "Transfer property not allowed: app.grant"},
      {"no destination",
       transfer("RECEIVE", "/remote", ""),
       "download",
       {"jhx_plugin_warn", "jhx_plugin_postTransfer"},
       "No destination directory"},
      {"relative destination",
       transfer("RECEIVE", "/remote", "Downloads"),
       "download",
       {"jhx_plugin_warn", "jhx_plugin_postTransfer"},
       "Destination directory must be an absolute path"},
      {"inside Downloads",
       transfer("RECEIVE", "/remote", downloads + "/inside"),
       "download",
       {},
       ""},
      {"Downloads through ~",
       transfer("RECEIVE", "/remote", "~/Downloads/inside"),
       "download",
       {},
       ""},
  };
  int n = 0;
  // The expected events are read one message at a time, so their order counts and nothing may come
  // between them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "d-" + std::to_string(++n);
    browser->sendText(envelope(c.context, c.config, "page-1", id));
    for (const std::string& context : c.events)
      EXPECT_EQ(next(*browser)["context"].asString(), context);
    const Json::Value answer = answerTo(id);
    if (*c.error) {
      // rfind() from position 0 matches only at the start, so the answer must begin with the
      // expected text but may go on after it.
      EXPECT_EQ(error(answer).rfind(c.error, 0), 0u) << compact(answer);
    } else {
      EXPECT_EQ(status(answer), "success") << compact(answer);
    }
  }
  // Only the two destinations inside Downloads were ordered; the four refused requests sent no
  // create.
  EXPECT_EQ(client->sent("create_transfer").size(), 2u);

  // Outside the whitelist, also through "..": the user is asked first.
  Latch asked;
  notifier->subscribe(UserCommandType::SHOW_FOLDER_INJECTION_WARNING,
                      [&](const UserCommandMessage&) { asked.open(); });
  // As text the path begins with the Downloads folder, but ".." leads out of it to a sibling. A
  // check that compared beginnings without resolving the path would let it through.
  browser->sendText(envelope(
      "download", transfer("RECEIVE", "/remote", downloads + "/../Documents"), "page-1", "out"));
  EXPECT_TRUE(asked.wait());
  // The page's next message is the warning and not a final answer: the request is held until the
  // user decides.
  EXPECT_EQ(next(*browser)["context"].asString(), "jhx_plugin_warn");

  // Files never chosen: neither their sizes nor their metadata.
  browser->sendText(
      envelope("getfilesize", parse(R"({"filelist":["/etc/passwd"]})"), "page-1", "sz"));
  EXPECT_EQ(error(answerTo("sz")), "File injection detected");
}
