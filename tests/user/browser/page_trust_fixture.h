#pragma once
// What the tests of a page's, a link's and the portal's reach share: the
// real BrevantoUser (its checking adapter, headless or on a virtual screen
// where the user picks in its own chooser and answers its questions), the
// real BrevantoClient, brevanto-transfer-server and the stand-in (portal
// REST and push messaging on 443 under the portal's names), all in a network
// and mount namespace of the test's own whose trusted roots are the tests'
// CA and the server's, and whose /etc/hosts names the portal's hosts.
//
// A page is either a browser connection (the tests' TLS WebSocket client on
// BrevantoUser's port, with a portal origin) or a push-service session that
// a link opened (the link's request handed to BrevantoClient as the
// launcher hands it), played on the stand-in's push service.

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/crypto/base64.h"
#include "foundation/format/json_forms.h"
#include "tests/support/listeners.h"
#include "tests/support/page_message.h"
#include "tests/support/private_netns.h"
#include "tests/support/run_command.h"
#include "tests/support/running_client.h"
#include "tests/support/running_user.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/virtual_screen.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_client.h"
#include "tests/user/messaging/push_page.h"
#include "user/browser/browser_certificate.h"

namespace page_trust {

namespace fs = std::filesystem;
using namespace brevanto::test;

inline const std::string kEngine = "com.brevanto.interactivetransfer.engine.";
inline constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr char kDomain[] = "dovrane.example";
inline constexpr char kOrigin[] = "https://demo.dovrane.example";
inline constexpr char kHosts[] =
    "127.0.0.1 localhost\n"
    "127.0.0.1 ps.dovrane.example portals.dovrane.example demo.dovrane.example "
    "api.dovrane.example\n";

inline Json::Value parsed(const std::string& text) {
  Json::Value value;
  json_forms::read(text, value);
  return value;
}

// One page of the user's, as the page sees BrevantoUser.
class Page {
 public:
  virtual ~Page() = default;

  virtual void send(const std::string& context, const Json::Value& content,
                    const std::string& originator, const std::string& id) = 0;

  // A new message id for a request of this page.
  std::string nextId() { return "m-" + std::to_string(++sent_); }

  // The first message `wanted` accepts, kept ones first, then as they come;
  // null when none came within the bound.
  Json::Value take(const std::function<bool(const Json::Value&)>& wanted) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!wanted(*it)) continue;
      Json::Value found = *it;
      kept_.erase(it);
      return found;
    }
    for (Json::Value message = next(); !message.isNull(); message = next()) {
      if (wanted(message)) return message;
      kept_.push_back(message);
    }
    return {};
  }
  // The response to request `id` of that context.
  Json::Value answer(const std::string& id, const std::string& context) {
    return take([&](const Json::Value& m) {
      return m["type"] == "response" && m["messageid"] == id && m["context"] == context;
    });
  }
  // The next event of that context for the originator.
  Json::Value event(const std::string& originator, const std::string& context) {
    return take([&](const Json::Value& m) {
      return m["type"] == "event" && m["originator"] == originator && m["context"] == context;
    });
  }
  // Whether an event of that context came for the originator among the
  // messages passed over so far.
  bool hasSeen(const std::string& originator, const std::string& context) const {
    for (const Json::Value& m : kept_) {
      if (m["type"] == "event" && m["originator"] == originator && m["context"] == context)
        return true;
    }
    return false;
  }

 protected:
  // The next message that comes, whole; null when none came within the
  // bound (or the page's connection closed).
  virtual Json::Value next() = 0;

 private:
  std::list<Json::Value> kept_;
  int sent_ = 0;
};

// A page of a portal origin (the site it was loaded from), connected to
// BrevantoUser's browser port.
class BrowserPage : public Page {
 public:
  BrowserPage(std::uint16_t port, const fs::path& certificate, const std::string& session,
              const std::string& origin = kOrigin) {
    client_.setOrigin(origin);
    error_ = client_.connect(port, {}, certificate);
    if (!error_.empty()) return;
    Json::Value ack;
    ack["provider"] = "websocket";
    ack["sessionid"] = session;
    ack["apiVersion"] = "2";
    ack["providerinfo"]["maxsize"] = 1 << 20;  // answers whole
    client_.sendText(json_forms::compact(ack));
    const std::optional<std::string> active = client_.receiveText();
    if (!active || parsed(*active)["context"] != "session-active") {
      error_ = "no session-active";
      return;
    }
    Json::Value content;
    content["provider"] = "websocket";
    content["encryptionInfo"]["encryptionMode"].append("NONE");
    sendEnvelope("ackackack", content, "page", "hs");
  }
  const std::string& error() const { return error_; }

  void send(const std::string& context, const Json::Value& content, const std::string& originator,
            const std::string& id) override {
    sendEnvelope(context, content, originator, id);
  }

 protected:
  Json::Value next() override {
    const std::optional<std::string> text = client_.receiveText();
    return text ? normalised(parsed(*text)) : Json::Value();
  }

 private:
  void sendEnvelope(const std::string& context, const Json::Value& content,
                    const std::string& originator, const std::string& id) {
    Json::Value m;
    m["originator"] = originator;
    m["messageid"] = id;
    m["type"] = "request";
    m["context"] = context;
    m["currentpart"] = 1;
    m["totalparts"] = 1;
    m["content"] = content;
    client_.sendText(json_forms::compact(m));
  }

  WsTestClient client_;
  std::string error_;
};

// A page that reaches BrevantoUser through a push-service session a link
// opened: it publishes into the application's subscribe channel and reads
// its publish channel on the stand-in.
class PushSessionPage : public Page {
 public:
  PushSessionPage(const Standin& standin, std::string in, std::string out)
      : push_(standin), in_(std::move(in)), out_(std::move(out)) {}

  void send(const std::string& context, const Json::Value& content, const std::string& originator,
            const std::string& id) override {
    messaging::message m;
    m.originator = originator;
    m.messageid = id;
    m.type = messaging::kRequest;
    m.context = context;
    m.content = json_forms::compact(content);
    push_.publish(in_, m.toJson());
  }

 protected:
  Json::Value next() override {
    const std::vector<messaging::message> whole = push_.waitForWhole(out_, read_ + 1);
    if (whole.size() <= read_) return {};
    const messaging::message& m = whole[read_++];
    Json::Value value;
    value["originator"] = m.originator;
    value["messageid"] = m.messageid;
    value["type"] = m.type;
    value["context"] = m.context;
    value["content"] = m.content;
    return normalised(value);
  }

 private:
  PushPage push_;
  std::string in_;
  std::string out_;
  std::size_t read_ = 0;
};

// A page's auto-delivery set-up for a subscription: "savetoken" and
// "initautodelivery", each answered "success" (the latter twice: the
// account, then the subscription).
inline void setUpDelivery(Page& page, const std::string& id) {
  Json::Value save;
  save["autoDeliveryId"] = id;
  save["token"] = "t-" + id;
  const std::string saved = page.nextId();
  page.send("savetoken", save, "setup", saved);
  ASSERT_EQ(page.answer(saved, "savetoken")["content"]["status"].asString(), "success");
  Json::Value init;
  init["autoDeliveryId"] = id;
  const std::string started = page.nextId();
  page.send("initautodelivery", init, "setup", started);
  for (int answer = 0; answer < 2; ++answer) {
    ASSERT_EQ(page.answer(started, "initautodelivery")["content"]["status"].asString(), "success");
  }
}

class PageTrust : public ::testing::Test {
 protected:
  static PrivateNetns namespaceOptions() {
    PrivateNetns options = with_private_mounts();
    options.hosts = kHosts;
    return options;
  }

  // In the test's namespace: the roots, the server, the stand-in (on 443,
  // every name of the domain), BrevantoClient with `config` added to its
  // configuration and BrevantoUser, on a virtual screen when `screen`.
  // When one cannot start, what did is ended at once and the test ends
  // (an exception): nothing runs on without it, nothing stays behind.
  void start(bool screen, const Json::Value& config = Json::Value(Json::objectValue)) {
    started_ = false;
    try {
      startPrograms(screen, config);
    } catch (...) {
      endPrograms();
      throw;
    }
    if (!started_) {
      endPrograms();
      throw std::runtime_error("the test's programs did not all start");
    }
  }

  // The programs in the order that uses them last first.
  void endPrograms() {
    user_.reset();
    client_.reset();
    screen_.reset();
    standin_.reset();
    server_.reset();
  }

  void startPrograms(bool screen, const Json::Value& config) {
    TransferServerOptions serverOptions;
    serverOptions.log_level = "info";
    server_ = std::make_unique<TransferServerFixture>(serverOptions);
    ASSERT_EQ(replace_file_in_namespace(
                  kSystemBundle, TempDir::read(server_->ca_file()) + trusted_ca().root().cert_pem),
              "");
    StandinOptions standinOptions;
    standinOptions.domain = kDomain;
    StandinTransferServer transferServer;
    transferServer.host = "localhost";
    transferServer.port = server_->port();
    transferServer.user = "alice";
    transferServer.password = "alice-password";
    standinOptions.transfer_server = transferServer;
    standinOptions.extra_arguments = {"--port", "443", "--push-poll-seconds", "2"};
    standin_ = std::make_unique<Standin>(standinOptions);

    browserPort_ = static_cast<std::uint16_t>(closed_port());
    Json::Value document = config;
    document["rest-server"] = kDomain;
    document["wsbrowser-setting"]["range"] = 1;
    document["wsbrowser-setting"]["ports"].append(browserPort_);
    client_ = std::make_unique<RunningClient>(
        [&](const AppEnvironment& environment) {
          downloads_ = fs::path(environment.getDownloadsFolder().toString());
          fs::create_directories(downloads_);
          if (prepareClient_) prepareClient_(environment);
        },
        document);
    client_->awaitCredentials();
    if (client_->credentials().cert_file.empty()) return;
    // A folder a page has opened goes to xdg-open, whose last resort would
    // be a web browser.
    env_.set("BROWSER", "/bin/true");
    if (screen) {
      screen_ = std::make_unique<VirtualScreen>();
      ASSERT_FALSE(screen_->display().empty()) << screen_->log();
    }
    user_ = std::make_unique<RunningUser>(client_->environment(), std::vector<std::string>{},
                                          screen ? screen_->display() : std::string());
    // Its listener makes an RSA key first.
    ASSERT_TRUE(
        user_->awaitLog("Successfully listening at wss://localhost:" + std::to_string(browserPort_),
                        kKeyMakingBound))
        << user_->log() << "BrevantoUser's threads:\n"
        << user_->threads();
    certificate_ =
        work_.write("listener-cert.pem",
                    TempDir::read(fs::path(client_->environment().getSslFolder().toString()) /
                                  browser_certificate::kCertificateFile));
    started_ = true;
  }

  // BrevantoUser ends as at a log-out and starts again, as at the next
  // log-in, with what it stored.
  void restartUser() {
    ASSERT_EQ(::kill(user_->pid(), SIGTERM), 0);
    ASSERT_EQ(user_->awaitExit(), 0) << user_->log() << user_->output();
    const std::size_t before = user_->log().size();
    user_ = std::make_unique<RunningUser>(client_->environment(), std::vector<std::string>{},
                                          screen_ ? screen_->display() : std::string());
    const std::string listening =
        "Successfully listening at wss://localhost:" + std::to_string(browserPort_);
    // A start as the first one, with the key it made: as long as a program's
    // start on a crowded machine.
    ASSERT_TRUE(wait_sparingly(
        [&] {
          const std::string log = user_->log();
          return log.size() > before && log.find(listening, before) != std::string::npos;
        },
        kProgramStartBound))
        << user_->log().substr(std::min(before, user_->log().size())) << user_->output()
        << "BrevantoUser's threads:\n"
        << user_->threads();
  }

  // The stored keys' ids, as the configuration file holds them.
  std::vector<std::string> storedKeys() const {
    const Json::Value tokens =
        parsed(TempDir::read(client_->environment().getConfigFilePath().toString()))["tokens"];
    return tokens.isObject() ? tokens.getMemberNames() : std::vector<std::string>{};
  }

  // The user picks `folder` in the chooser of a page's
  // "autodeliveryfolderselect" (of `direction`). Keys lost before the
  // chooser's field took them may leave Return to accept the folder it
  // opened in: the user picks again.
  // `title` (when given) gets the chooser's title.
  void pickDeliveryFolder(Page& page, const fs::path& folder, const char* direction = "UPLOAD",
                          std::string* title = nullptr) {
    awaitInterface(page);
    bool picked = false;
    for (int attempt = 0; attempt < 3 && !picked; ++attempt) {
      const std::vector<std::string> before = screen_->windowsOf(user_->pid());
      Json::Value select;
      select["direction"] = direction;
      const std::string selecting = page.nextId();
      page.send("autodeliveryfolderselect", select, "setup", selecting);
      const std::string chooser = screen_->awaitWindow(user_->pid(), before);
      ASSERT_FALSE(chooser.empty()) << "no chooser came up";
      if (title) *title = screen_->nameOf(chooser);
      enterInChooser(chooser, before, folder.string(), "alt+c");
      const Json::Value answer = page.answer(selecting, "autodeliveryfolder");
      ASSERT_FALSE(answer.isNull()) << user_->log();
      // The list names the folder picked first, then what it holds.
      picked = answer["content"]["folderlist"][0]["path"].asString() == folder.string();
    }
    ASSERT_TRUE(picked) << user_->log();
  }

  // The user's own page (`own`) picks `watched` (made here, holding
  // report.txt) for the upload subscription "ad-upload", whose portal names
  // it, and sets it up; it runs: report.txt arrives.
  void userUploads(const fs::path& watched, std::unique_ptr<BrowserPage>& own) {
    fs::create_directories(watched);
    std::ofstream(watched / "report.txt") << "for the portal\n";
    Json::Value folder;
    folder["folder"] = watched.string();
    standin_->update_subscription("ad-upload", folder);
    own = browserPage("s-own");
    pickDeliveryFolder(*own, watched);
    setUpDelivery(*own, "ad-upload");
    ASSERT_TRUE(wait_until([&] { return fs::exists(stored("Outbox/report.txt")); }))
        << user_->log();
  }

  std::unique_ptr<BrowserPage> browserPage(const std::string& session,
                                           const std::string& origin = kOrigin) {
    auto page = std::make_unique<BrowserPage>(browserPort_, certificate_, session, origin);
    EXPECT_EQ(page->error(), "");
    return page;
  }

  // A picture of `window` as the user sees it, saved as a test artefact
  // under `name` for a person to look at, once it is drawn: a window just
  // mapped is still one colour, which compresses to almost nothing.
  void savePicture(const std::string& window, const std::string& name) {
    const fs::path folder = BREVANTO_TEST_ARTEFACTS;
    fs::create_directories(folder);
    const fs::path file = folder / name;
    std::string output;
    EXPECT_TRUE(wait_sparingly([&] {
      const auto taken = run_command("import -display " + screen_->display() + " -window " +
                                     window + " " + file.string() + " 2>&1");
      output = taken.second;
      std::error_code error;
      return taken.first == 0 && fs::file_size(file, error) > kDrawnPictureBytes;
    })) << output;
    std::cout << "picture: " << file.string() << std::endl;
  }
  static constexpr std::uintmax_t kDrawnPictureBytes = 2000;

  // The push-service session a link opens: its request, as a brvclient:
  // link carries it, handed to BrevantoClient as the launcher hands it.
  // `extra` adds members to the "websocket" provider's settings.
  std::unique_ptr<PushSessionPage> linkedPage(const std::string& session,
                                              const Json::Value& websocket = Json::Value()) {
    Json::Value request;
    request["sessionid"] = session;
    Json::Value push;
    push["provider"] = "pubnub";
    push["pubchannel"] = session + "-out";
    push["subchannel"] = session + "-in";
    push["pubtoken"] = "pt";
    push["subtoken"] = "st";
    push["providerinfo"]["serviceurl"] = std::string("ps.") + kDomain;
    push["providerinfo"]["pubkey"] = "pk";
    push["providerinfo"]["subkey"] = "sk";
    push["providerinfo"]["usessl"] = true;
    push["providerinfo"]["heartbeat"] = 60;
    push["providerinfo"]["maxsize"] = 1 << 20;
    request["providers"].append(push);
    if (!websocket.isNull()) {
      Json::Value provider;
      provider["provider"] = "websocket";
      provider["providerinfo"] = websocket;
      request["providers"].append(provider);
    }
    const std::size_t polls = standin_->requests("push.subscribe").size();
    auto launcher = client_->connect();
    const std::string link =
        link_command("interactive_request",
                     Json::Value(SSLhelper::base64().encode(json_forms::compact(request))));
    // As the launcher does: again while BrevantoClient has no user session yet.
    EXPECT_TRUE(wait_until([&] {
      launcher->sendText(link);
      return link_next(*launcher)["type"].asString() == "interactive_request_ok";
    }));
    auto page = std::make_unique<PushSessionPage>(*standin_, session + "-in", session + "-out");
    // The session says it is there before it takes requests.
    EXPECT_FALSE(
        page->take([](const Json::Value& m) { return m["context"] == "session-active"; }).isNull())
        << user_->log();
    // Its first subscribe was answered with a time token (the stand-in logs
    // a subscribe once it answers it): a request published now reaches it.
    EXPECT_GE(standin_->wait_for_requests(polls + 1, "push.subscribe").size(), polls + 1);
    return page;
  }

  // A link's session (`page`) sets up `id` with a key of its own ("t-" and
  // the id) and the user agrees to its start when asked: each request
  // answered "success" (the start twice: the account, then the
  // subscription).
  void linkSetsUp(Page& page, const std::string& id, const std::string& originator = "setup") {
    Json::Value save;
    save["autoDeliveryId"] = id;
    save["token"] = "t-" + id;
    const std::string saved = page.nextId();
    page.send("savetoken", save, originator, saved);
    ASSERT_EQ(page.answer(saved, "savetoken")["content"]["status"].asString(), "success");
    const std::vector<std::string> before = screen_->windowsOf(user_->pid());
    Json::Value init;
    init["autoDeliveryId"] = id;
    const std::string started = page.nextId();
    page.send("initautodelivery", init, originator, started);
    ASSERT_TRUE(answerQuestion(before, kAgree)) << user_->log();
    for (int answer = 0; answer < 2; ++answer) {
      ASSERT_EQ(page.answer(started, "initautodelivery")["content"]["status"].asString(),
                "success");
    }
  }

  // The engine properties of a transfer with the test's server.
  Json::Value transfer(const std::string& mode, const std::string& files,
                       const std::string& destination, const std::string& jsId) const {
    Json::Value config(Json::objectValue);
    if (!mode.empty()) config[kEngine + "mode"] = mode;
    Json::Value server;
    server["target"] = "localhost";
    server["protocols"]["tcp"] = server_->port();
    Json::Value servers(Json::arrayValue);
    servers.append(server);
    config[kEngine + "servers"] = json_forms::compact(servers);
    config[kEngine + "user"] = "alice";
    config[kEngine + "password"] = "alice-password";
    config[kEngine + "files"] = files;
    config[kEngine + "destination_dir"] = destination;
    config[kEngine + "jsId"] = jsId;
    return config;
  }

  // Waits until BrevantoUser's user interface takes the page's requests
  // (its handlers come last in its start). Asked again at a pace that
  // leaves the processors to the start it waits for.
  void awaitInterface(Page& page) {
    ASSERT_TRUE(wait_sparingly([&] {
      const std::string id = page.nextId();
      page.send("openfolder", Json::Value(Json::objectValue), "probe", id);
      return page.answer(id, "openfolder")["content"]["error"]["message"].asString() !=
             "No user interface to handle openfolder";
    })) << user_->log();
  }

  // The user picks `file` in the file chooser a page's "fileselect" opened
  // for `originator`, and the checking adapter knows of it.
  void choose(Page& page, const std::string& originator, const std::string& file) {
    awaitInterface(page);
    const std::vector<std::string> before = screen_->windowsOf(user_->pid());
    const std::string id = page.nextId();
    page.send("fileselect", Json::Value(Json::objectValue), originator, id);
    ASSERT_EQ(page.answer(id, "openfileselect")["content"]["status"].asString(), "success");
    const std::string chooser = screen_->awaitWindow(user_->pid(), before);
    ASSERT_FALSE(chooser.empty()) << "no chooser came up";
    enterInChooser(chooser, before, file);
    const Json::Value picked = page.answer(id, "fileselect");
    ASSERT_EQ(picked["content"]["filelist"][0]["path"].asString(), file) << picked;
    // The choice reaches the check over the command bus.
    Json::Value probe;
    probe["filelist"].append(file);
    ASSERT_TRUE(wait_sparingly([&] {
      const std::string sizes = page.nextId();
      page.send("getfilesize", probe, originator, sizes);
      return page.answer(sizes, "getfilesize")["content"]["status"].asString() != "fail";
    }));
  }

  // Once the open `chooser` takes keys (a chooser is a question: none in
  // its first moment), the user types `name`, presses Return (which picks
  // nothing: a folder's name goes into it) and then `pick`, the panel's
  // button ("alt+o" Open, "alt+c" Choose). Keys typed before the chooser's
  // field takes them are lost: the chooser stays open, or says a name with
  // letters missing is no file. The user closes what it said and types the
  // name again.
  void enterInChooser(const std::string& chooser, const std::vector<std::string>& before,
                      const std::string& name, const char* pick = "alt+o") {
    ASSERT_TRUE(awaitAnswerable(chooser)) << user_->log();
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {
        for (const std::string& shown : screen_->windowsOf(user_->pid())) {
          if (shown != chooser && std::find(before.begin(), before.end(), shown) == before.end())
            screen_->key(shown, "Return");
        }
        screen_->key(chooser, "ctrl+a");
      }
      const bool entered = screen_->type(chooser, name) && screen_->key(chooser, "Return") &&
                           screen_->key(chooser, pick);
      if (screen_->awaitGone(user_->pid(), chooser, std::chrono::seconds(10))) return;
      ASSERT_TRUE(entered) << "the chooser is there but takes no keys";
    }
  }

  // The question BrevantoUser shows now is answered with `key` ("Return":
  // its default button, "Escape": no, kAgree: a link's question agreed to);
  // false when none came.
  bool answerQuestion(const std::vector<std::string>& before, const std::string& key) {
    const std::string question = screen_->awaitWindow(user_->pid(), before);
    if (question.empty()) return false;
    return answer(question, key);
  }
  // Once the question in `window` takes answers (a question takes no key
  // for its first moment), `key` there; whether it went.
  bool answer(const std::string& window, const std::string& key) {
    return awaitAnswerable(window) && screen_->key(window, key) &&
           screen_->awaitGone(user_->pid(), window);
  }
  bool awaitAnswerable(const std::string& window) {
    return user_->awaitLog("the question in window " + window + " takes answers now");
  }

  // A link's question refuses on Enter: agreeing is a move to its first
  // button, then Enter.
  static constexpr char kAgree[] = "Tab Return";

  fs::path stored(const std::string& name) const {
    return server_->storage_root() / "alice" / name;
  }
  // A file the server holds for alice at `name`.
  void serve(const std::string& name, const std::string& text) const {
    fs::create_directories(stored(name).parent_path());
    std::ofstream(stored(name), std::ios::binary) << text;
  }

  TempDir work_;
  ScopedEnv env_;
  std::unique_ptr<TransferServerFixture> server_;
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<RunningClient> client_;
  std::unique_ptr<VirtualScreen> screen_;
  std::unique_ptr<RunningUser> user_;
  bool started_ = false;
  // Runs in BrevantoClient's home before it starts.
  std::function<void(const AppEnvironment&)> prepareClient_;
  std::uint16_t browserPort_ = 0;
  fs::path certificate_;
  fs::path downloads_;
};

}  // namespace page_trust
