/*
 * Ties a statistics request to the HTTP helper and proxy TransferLibrary gives at the time of the
 * call; later changes there reach only requests made afterwards.
 */
#include "transferlib/api_request_factory.h"

#include "transferlib/transfer_library.h"

namespace Brevanto::Dvt {

std::shared_ptr<APIRequestPublishStatsDetailed> APIRequestFactory::createPublishStatsRequest() {
  std::shared_ptr<HttpHelper> helper = TransferLibrary::getHttpHelper();
  return std::make_shared<APIRequestPublishStatsDetailed>(std::move(helper),
                                                          TransferLibrary::getProxy());
}

}  // namespace Brevanto::Dvt
