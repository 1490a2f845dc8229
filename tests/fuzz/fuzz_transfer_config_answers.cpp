// libFuzzer target for what the portal answers the transfer configuration
// calls: a request is built from a successful answer, and an upload's
// sources are checked against the watched folder.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/module/ioc_container.h"
#include "foundation/config/json_config.h"
#include "foundation/logging/logger.h"
#include "user/portal/dv_download_transfer_config_rest_call.h"
#include "user/portal/dv_upload_transfer_config_rest_call.h"

namespace {

// The exclusion list's place without the user's folders.
class Download : public DVDownloadTransferConfigRestCall {
 public:
  using DVDownloadTransferConfigRestCall::DVDownloadTransferConfigRestCall;
  std::string getExclusionListPath() override { return "/nonexistent/Exclusion/ad-1.json"; }
};

std::shared_ptr<DVUserSubscription> subscription() {
  auto subscription = std::make_shared<DVUserSubscription>();
  subscription->setToken("t");
  subscription->setAutoDeliveryId("ad-1");
  subscription->setEmailAddress("dana@dovrane.example");
  auto portal = subscription->getPortalSubscription();
  portal->setPortalUrl("demo");
  portal->setPortalId("p-1");
  portal->setFolder("/tmp");
  portal->setTransferDirection("UPLOAD");
  return subscription;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Defaults only: the file is never there.
  ioc::Container::add<IJsonConfig>(std::make_shared<JsonConfig>("/nonexistent/BrevantoUser.json"));
  // Lines are built (and masked) and then dropped.
  logger::setLogLevel(logger::TRACE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<DVUserSubscription> user = subscription();
  const std::string answer(reinterpret_cast<const char*>(data), size);
  Download(user).handleResponse(answer);
  DVUploadTransferConfigRestCall(user).handleResponse(answer);
  return 0;
}
