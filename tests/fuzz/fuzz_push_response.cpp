// libFuzzer target for the push service's subscribe answers: any body the
// service (or anything posing as it) may send. Reading either fails with an
// exception or accounts for every element it was given.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include <json/reader.h>

#include "user/messaging/pub_nub_response_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  messaging::pub_nub_response_parser parser("chan-pnpres");
  try {
    const auto response = parser.parseMessages(body);
    // Read the same way the parser reads.
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    std::string errors;
    std::istringstream in(body);
    if (Json::parseFromStream(builder, in, &root, &errors) && root.isArray() && !root.empty() &&
        root[0].isArray() &&
        response.messages.size() + response.presenceEvents.size() != root[0].size()) {
      abort();
    }
  } catch (const std::exception&) {
  }
  try {
    parser.parseTimeToken(body);
  } catch (const std::exception&) {
  }
  return 0;
}
