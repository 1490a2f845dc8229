// libFuzzer target for what the portal answers the transfer id call: an id
// comes only from an answer that says "SUCCESS", and it is that answer's
// "transferId" text.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/value.h>

#include "foundation/format/json_forms.h"
#include "foundation/logging/logger.h"
#include "user/portal/dv_transfer_id_rest_call.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lines are built (and masked) and then dropped.
  logger::setLogLevel(logger::TRACE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto subscription = std::make_shared<DVUserSubscription>();
  static DVTransferIdRestCall call(subscription);
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const std::string id = call.handleResponse(answer);
  if (id.empty()) return 0;
  Json::Value value;
  check(json_forms::read(answer, value) && value.isObject());
  check(value["result"].isString() && value["result"].asString() == "SUCCESS");
  check(value["transferId"].isConvertibleTo(Json::stringValue));
  check(value["transferId"].asString() == id);
  return 0;
}
