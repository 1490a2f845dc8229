// libFuzzer target for what the portal answers the transfer id call.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "user/portal/dv_transfer_id_rest_call.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lines are built (and masked) and then dropped.
  logger::setLogLevel(logger::TRACE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto subscription = std::make_shared<DVUserSubscription>();
  static DVTransferIdRestCall call(subscription);
  call.handleResponse(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
