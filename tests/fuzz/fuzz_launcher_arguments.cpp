// libFuzzer target for what reaches the launcher from outside: its command
// line (the input split at NUL bytes into arguments) and the browser's link
// (the whole input). The request taken from a link is always its text after
// the prefix, and a wiped argument holds no byte.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "launcher/app/launch_mode.h"
#include "launcher/app/protocol_handler_msg_parser.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The portal's domain and the loopback address, as a test's configuration
  // names them.
  const ProtocolHandlerMsgParser parser(
      messaging::service_host_policy{{"dovrane.example", "127.0.0.1"}});
  const auto payload = parser.parseBrowserInteractiveLaunchPayload(input);
  check(payload.has_value() == parser.recognizesURL(input));
  if (payload) {
    check(input.size() >= 16 && input.compare(0, 12, "brvclient://") == 0);
    check(*payload == input.substr(16));
    for (const char c : *payload) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }

  std::vector<std::string> arguments{"brevanto-app"};
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      arguments.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const LaunchRequest request = chooseLaunchMode(static_cast<int>(arguments.size()), argv.data());
  if (!request.error.empty()) return 0;
  check(request.url.has_value() == (request.mode == LaunchMode::Browser));
  if (request.url) {
    check(request.urlIndex > 0 && request.urlIndex < static_cast<int>(arguments.size()));
    wipeArgument(argv[request.urlIndex]);
    check(argv[request.urlIndex][0] == '\0');
  }
  return 0;
}
