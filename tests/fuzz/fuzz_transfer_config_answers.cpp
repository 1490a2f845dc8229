// libFuzzer target for what the portal answers the transfer configuration
// calls: a request is built from a successful answer, and an upload's
// sources are checked against the watched folder. Whatever the answer says,
// a request goes the way its call goes, a download writes into the
// subscription's folder and an upload reads only files inside it.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/module/ioc_container.h"
#include "foundation/config/json_config.h"
#include "foundation/logging/logger.h"
#include "user/portal/dv_download_transfer_config_rest_call.h"
#include "requests/engine_list.h"
#include "user/portal/dv_upload_transfer_config_rest_call.h"
#include "user/portal/portal_rest_words.h"

namespace {

// The watched folder: empty, so that no link in it leads anywhere.
constexpr char kFolder[] = "/tmp/fuzz-transfer-config";

void check(bool condition) {
  if (!condition) abort();
}

// An absolute name that stays below the folder once "." and ".." are read.
bool inside(const std::string& entry) {
  if (entry.empty() || entry.front() != '/') return false;
  const std::filesystem::path relative =
      std::filesystem::path(entry).lexically_normal().lexically_relative(kFolder);
  return !relative.empty() && *relative.begin() != "..";
}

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
  portal->setFolder(kFolder);
  portal->setTransferDirection("UPLOAD");
  return subscription;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directory(kFolder);
  // Defaults only: the file is never there.
  ioc::Container::add<IJsonConfig>(std::make_shared<JsonConfig>("/nonexistent/BrevantoUser.json"));
  // Lines are built (and masked) and then dropped.
  logger::setLogLevel(logger::TRACE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<DVUserSubscription> user = subscription();
  const std::string answer(reinterpret_cast<const char*>(data), size);
  if (const auto download = Download(user).handleResponse(answer);
      download && !download->hasNoFolderAccess()) {
    check(download->getDirection() == TransferDirection::download);
    check(download->getConfigString(portal_rest::kDestinationDir) == kFolder);
  }
  if (const auto upload = DVUploadTransferConfigRestCall(user).handleResponse(answer);
      upload && !upload->hasNoFolderAccess()) {
    check(upload->getDirection() == TransferDirection::upload);
    for (const std::string& entry :
         engine_list::entries(upload->getConfigString(portal_rest::kEngineFiles)))
      check(inside(entry));
  }
  return 0;
}
