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
// destination passes only inside the folder the user chose.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/format/json_forms.h"
#include "requests/engine_list.h"
#include "user/browser/api_transfer_adapter_secure.h"
#include "user/browser/browser_origin_policy.h"
#include "user/browser/injection_detectors.h"
#include "user/browser/ws_browser_connection.h"
#include "user/browser/ws_browser_port_range.h"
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
  return detector.detect(FileInjectionDetector::pageOf(request.sessionId, request.originator),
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
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    FolderInjectionDetector::resolve(line);
    BrowserOriginPolicy("dovrane.example", {}).allows(line);
  }
  return 0;
}
