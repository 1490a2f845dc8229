#pragma once

#include <memory>

#include "transferlib/api_request.h"

namespace Brevanto::Dvt {

// Makes the library's REST requests, bound to its current HTTP helper and proxy.
class APIRequestFactory {
 public:
  static std::shared_ptr<APIRequestPublishStatsDetailed> createPublishStatsRequest();
};

}  // namespace Brevanto::Dvt
