// libFuzzer target for what a page sends the browser listener: the same
// text as the handshake's ACK, as the ACKACKACK after a valid ACK, and as a
// request after the handshake (read as an envelope); and as the request
// contents the API checks: port-range settings, engine properties, paths
// and origins.
//
// As a transfer request of a page, the text goes through the checks that
// decide whether the page names files the user did not choose: every file
// the engine would read that was not picked for this page is reported (a
// pick for another page counts for nothing), nothing picked is, and a
// destination passes only inside the folder the user chose. And as the
// content of a page's "upload" and of its "download", it goes through the
// checking adapter's request handling, which picks the check by what the
// transfer will do: a transfer it orders without asking the user reads only
// files picked for that page, or writes only inside a whitelisted folder,
// and goes the way its request's context says. There "$CHOSEN" in the text
// names the folder the user chose.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/format/json_forms.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/process/app_environment.h"
#include "net/proxy/proxy_service.h"
#include "requests/engine_list.h"
#include "requests/messaging/ws_browser_port_range.h"
#include "tests/support/sending_command_channel.h"
#include "user/browser/api_transfer_adapter_secure.h"
#include "user/browser/browser_origin_policy.h"
#include "user/browser/injection_detectors.h"
#include "user/browser/ws_browser_connection.h"
#include "user/messaging/message.h"
#include "user/messaging/message_parser.h"
#include "user/messaging/session_message.h"

namespace {

namespace fs = std::filesystem;

constexpr char kFiles[] = "com.brevanto.interactivetransfer.engine.files";
constexpr char kDestination[] = "com.brevanto.interactivetransfer.engine.destination_dir";

void check(bool condition) {
  if (!condition) abort();
}

// What the user picked: two files for page "s" of originator "o", and one
// folder (empty, made here, without links) as a destination.
struct Picks {
  fs::path folder;
  std::vector<std::string> files{"/home/u/a.txt", "/home/u/b c.txt"};
  FileInjectionDetector fileDetector{4};
  std::unique_ptr<FolderInjectionDetector> folderDetector;

  Picks() {
    std::string name = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                       std::string("/fuzz-browser-requests-XXXXXX");
    check(mkdtemp(name.data()) != nullptr);
    folder = fs::path(name) / "chosen";
    fs::create_directory(folder);
    fileDetector.recordSelection(FileInjectionDetector::pageOf("s", "o"), files);
    folderDetector = std::make_unique<FolderInjectionDetector>(
        4, fileops::FilePath((fs::path(name) / "whitelist.json").string()),
        std::vector<std::string>{});
    folderDetector->addToWhitelist(folder.string());
  }
  ~Picks() {
    std::error_code ignored;
    fs::remove_all(folder.parent_path(), ignored);
  }
};

// A destination that stays in the chosen folder once "." and ".." are read.
bool inside(const fs::path& folder, const std::string& destination) {
  if (destination.empty() || destination.front() != '/') return false;
  const fs::path relative = fs::path(destination).lexically_normal().lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// The files of a request that its page did not pick, as the upload's check finds them.
std::vector<std::string> unpicked(FileInjectionDetector& detector,
                                  const MessagingService::SessionMessage& request) {
  const Json::Value config = FileListParser(request).getContent();
  return detector.detect(FileInjectionDetector::pageOf(request),
                         FileInjectionDetector::uploadFiles(config).paths);
}

void checkChoices(const std::string& text) {
  static Picks picks;
  MessagingService::SessionMessage request;
  request.content = text;
  request.sessionId = "s";
  request.originator = "o";
  Json::Value content;
  const bool parsed = json_forms::read(text, content) && content.isObject();
  const std::vector<std::string> read =
      parsed && content[kFiles].isString() ? engine_list::entries(content[kFiles].asString())
                                           : std::vector<std::string>{};
  const std::vector<std::string> injected = unpicked(picks.fileDetector, request);
  for (const std::string& file : read) {
    const bool picked =
        std::find(picks.files.begin(), picks.files.end(), file) != picks.files.end();
    const bool reported = std::find(injected.begin(), injected.end(), file) != injected.end();
    check(picked != reported);
  }
  // The same files named by another page of that originator: none was picked there.
  request.sessionId = "t";
  const std::vector<std::string> elsewhere = unpicked(picks.fileDetector, request);
  check(elsewhere.size() == std::set<std::string>(read.begin(), read.end()).size());

  request.sessionId = "s";
  const std::vector<std::string> folders = picks.folderDetector->checkRequest(request);
  if (!parsed || !content[kDestination].isString()) return;
  std::istringstream lines(content[kDestination].asString());
  for (std::string line; std::getline(lines, line);) {
    if (std::find(folders.begin(), folders.end(), line) == folders.end())
      check(inside(picks.folder, line));
  }
}

// The user's side of the adapter: picks come as the choosers' results, and
// a question is only noted (never answered).
class Notifier : public IEventNotifier {
 public:
  std::uint64_t subscribe(UserCommandType type, Handler handler) override {
    handlers_.emplace_back(type, std::move(handler));
    return handlers_.size();
  }
  void unsubscribe(std::uint64_t) override {}
  void notify(const UserCommandMessage& message) override {
    for (const auto& [type, handler] : handlers_)
      if (type == message.getType()) handler(message);
  }
  void request(const UserCommandMessage&, ReplyCallback) override { ++questions; }
  void reply(const UserCommandMessage&) override {}
  int questions = 0;

 private:
  std::vector<std::pair<UserCommandType, Handler>> handlers_;
};

// BrevantoClient's end: the transfers ordered, never answered.
class Client : public brevanto::test::SendingCommandChannel {
 public:
  void sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback) override {
    if (request->getCommandName() == "create_transfer") ordered.push_back(request->getPayload());
  }
  std::vector<std::string> ordered;
};

// The checking adapter, its requests handed in directly and its answers dropped.
class CheckingAdapter : public ApiTransferAdapterSecure {
 public:
  using ApiTransferAdapterSecure::processTransferRequest;
  void publishResponse(const SessionMessage&) override {}

 protected:
  std::shared_ptr<MsgProvider> messaging() override { return nullptr; }
};

// An adapter started in a home of its own, with the picks of page "s" of
// originator "o" made in its choosers.
struct Adapter {
  fs::path home;
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
  std::shared_ptr<Client> client = std::make_shared<Client>();
  std::shared_ptr<CheckingAdapter> adapter;
  Picks& picks;
  std::vector<fs::path> whitelisted;

  explicit Adapter(Picks& chosen) : picks(chosen) {
    home = chosen.folder.parent_path() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    const fs::path config = home / "config.json";
    std::ofstream(config) << "{}";
    auto json = std::make_shared<JsonConfig>(fileops::FilePath(config.string()));
    json->load();
    ioc::Container::add<IJsonConfig>(json);
    ioc::Container::add<IEventNotifier>(notifier);
    ioc::Container::add<IRemoteCmdChannel>(client);
    ioc::Container::add<ProxyService>(std::make_shared<ProxyService>());
    adapter = std::make_shared<CheckingAdapter>();
    adapter->start();
    UserCommandMessage files(UserCommandType::FILE_SELECTION_RESULT);
    files.setParam(user_command_params::kSession, "s");
    files.setParam(user_command_params::kOriginator, "o");
    files.setParam(user_command_params::kFileList, UserCommandMessage::encodeStringList(chosen.files));
    notifier->notify(files);
    UserCommandMessage folder(UserCommandType::FOLDER_SELECTION_RESULT);
    folder.setParam(user_command_params::kSession, "s");
    folder.setParam(user_command_params::kOriginator, "o");
    folder.setParam(user_command_params::kFileList,
                    UserCommandMessage::encodeStringList({chosen.folder.string()}));
    notifier->notify(folder);
    whitelisted.push_back(chosen.folder);
    for (const std::string& f : AppEnvironment::create()->getDefaultWhitelistFolders())
      whitelisted.emplace_back(f);
  }
};

// The text as the content of a page's request of that context: what the
// adapter orders without asking goes that way and stays within the user's
// choices.
void checkAdapter(const std::string& text, const std::string& context) {
  static Picks picks;
  static Adapter world(picks);
  MessagingService::SessionMessage request;
  // "$CHOSEN" names the folder the user chose, whose name is made anew by each run.
  request.content = text;
  for (size_t at; (at = request.content.find("$CHOSEN")) != std::string::npos;)
    request.content.replace(at, 7, picks.folder.string());
  request.context = context;
  request.sessionId = "s";
  request.originator = "o";
  request.messageid = "m";
  request.type = "request";
  const size_t before = world.client->ordered.size();
  const int asked = world.notifier->questions;
  world.adapter->processTransferRequest(request);
  if (world.notifier->questions != asked) return;  // held for the user
  for (size_t i = before; i < world.client->ordered.size(); ++i) {
    Json::Value order;
    check(json_forms::read(world.client->ordered[i], order) && order.isObject());
    const Json::Value& config = order["transferConfig"];
    const std::string mode =
        config["com.brevanto.interactivetransfer.engine.mode"].isString()
            ? config["com.brevanto.interactivetransfer.engine.mode"].asString()
            : "";
    check(mode == (context == "upload" ? "SEND" : "RECEIVE"));
    if (mode == "SEND") {
      const std::vector<std::string> read =
          config[kFiles].isString() ? engine_list::entries(config[kFiles].asString())
                                    : std::vector<std::string>{};
      for (const std::string& file : read)
        check(std::find(picks.files.begin(), picks.files.end(), file) != picks.files.end());
    } else {
      check(config[kDestination].isString());
      std::istringstream lines(config[kDestination].asString());
      for (std::string line; std::getline(lines, line);) {
        const std::string resolved = FolderInjectionDetector::resolve(line);
        check(std::any_of(world.whitelisted.begin(), world.whitelisted.end(),
                          [&](const fs::path& folder) {
                            return inside(folder, line) || inside(folder, resolved);
                          }));
      }
    }
  }
  world.client->ordered.resize(before);
}

std::shared_ptr<WSBrowserConnection> connection() {
  auto holder = std::make_shared<int>(0);
  return std::make_shared<WSBrowserConnection>(
      [](WSBrowserConnection::Handle, const std::string&) { return true; }, holder);
}

}  // namespace

// Each input makes three connections and their handshakes; with the default
// quarantine (256 MB) their memory is fresh to fault in every time.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:max_malloc_fill_size=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  connection()->handleMessage(text);

  auto acknowledged = connection();
  acknowledged->handleMessage(R"({"provider":"websocket","sessionid":"s","apiVersion":"2"})");
  acknowledged->handleMessage(text);

  auto verified = connection();
  verified->setMessageHandler([](const std::string&, const Json::Value* document) {
    if (document != nullptr) messaging::message envelope(*document);
  });
  verified->handleMessage(R"({"provider":"websocket","sessionid":"s","apiVersion":"2"})");
  verified->handleMessage(R"({"originator":"o","messageid":"m","type":"request","context":"c",)"
                          R"("content":{"provider":"websocket","encryptionInfo":null}})");
  verified->handleMessage(text);

  Json::Value root;
  if (json_forms::read(text, root)) {
    WSBrowserPortRange range;
    if (range.setConfig(root)) {
      for (std::uint16_t port = range.first(); port != 0; port = range.next()) {
      }
    }
    std::string refused;
    if (root.isObject()) ApiTransferAdapterSecure::propertiesAllowed(root, refused);
  }
  checkChoices(text);
  checkAdapter(text, "upload");
  checkAdapter(text, "download");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    FolderInjectionDetector::resolve(line);
    BrowserOriginPolicy("dovrane.example", {}).allows(line);
  }
  return 0;
}
