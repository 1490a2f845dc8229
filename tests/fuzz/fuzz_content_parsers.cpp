// libFuzzer target for what the page sends as text: request contents read by
// the content parsers, and the messaging configuration read by its parser.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "user/messaging/message_parser.h"
#include "user/messaging/service_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const FileListParser parser(text);
  parser.getFiles();
  parser.getDestinationDirs();
  parser.getFileListPaths();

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
      config->getEncryptionMode();
      config->getSymmetricKey();
      config->getMaxSize();
      config->getEncryptionError();
    }
  }
  return 0;
}
