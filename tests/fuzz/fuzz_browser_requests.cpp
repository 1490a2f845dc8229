// libFuzzer target for what a page sends the browser listener: the same
// text as the handshake's ACK, as the ACKACKACK after a valid ACK, and as a
// request after the handshake (read as an envelope); and as the request
// contents the API checks: port-range settings, engine properties, paths
// and origins.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/format/json_forms.h"
#include "user/browser/api_transfer_adapter_secure.h"
#include "user/browser/browser_origin_policy.h"
#include "user/browser/injection_detectors.h"
#include "user/browser/ws_browser_connection.h"
#include "user/browser/ws_browser_port_range.h"
#include "user/messaging/message.h"

namespace {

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
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    FolderInjectionDetector::resolve(line);
    BrowserOriginPolicy("dovrane.example", {}).allows(line);
  }
  return 0;
}
