// libFuzzer target for what the page sends as text: request contents read by
// the content parsers, and the messaging configuration read by its parser.
// A path read from a request is one line of its member, never a line feed
// more; a configuration whose encryption is usable names "NONE" or
// "AES-256-CBC" with a key of 32 bytes.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "foundation/crypto/base64.h"
#include "user/messaging/message_parser.h"
#include "user/messaging/service_config.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

// Each path is a whole line of the member's text.
void checkLines(const std::set<std::string>& lines, const Json::Value& content, const char* key) {
  if (lines.empty()) return;
  check(content.isObject() && content[key].isString());
  const std::string value = content[key].asString();
  for (const std::string& line : lines) {
    check(line.find('\n') == std::string::npos);
    check(value.find(line) != std::string::npos);
  }
}

// The bytes a key gives the encrypted channel.
size_t decodedSize(const std::string& key) {
  std::vector<unsigned char> bytes;
  SSLhelper::base64().decodeBytes(key, bytes);
  return bytes.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const FileListParser parser(text);
  const Json::Value content = parser.getContent();
  checkLines(parser.getFiles(), content, "com.brevanto.interactivetransfer.engine.files");
  checkLines(parser.getDestinationDirs(), content,
             "com.brevanto.interactivetransfer.engine.destination_dir");
  for (const std::string& path : parser.getFileListPaths()) check(!path.empty());

  MessagingService::ServiceConfigParser configs;
  try {
    configs.parse(text);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::runtime_error&) {
    return 0;  // a "sessionid" that is no text
  }
  for (const char* provider : {"pubnub", "websocket", ""}) {
    if (auto config = configs.getConfig(provider)) {
      const std::string mode = config->getEncryptionMode();
      config->getMaxSize();
      if (!config->getEncryptionError().empty()) continue;
      check(mode == "NONE" || mode == "AES-256-CBC");
      if (mode == "AES-256-CBC") check(decodedSize(config->getSymmetricKey()) == 32);
    }
  }
  return 0;
}
