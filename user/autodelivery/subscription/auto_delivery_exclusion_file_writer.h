#pragma once
// Where a DOWNLOAD subscription's exclusion list lies: the list of the files
// its last completed download delivered, which the transfer client compares
// a new download against. One file per subscription, named after its id, in
// the data folder's "Exclusion" folder.
//
// Made for each use; keeps no state.

#include <memory>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "framework/process/app_environment.h"
#include "user/autodelivery/subscription/dv_user_subscription.h"

class AutoDeliveryExclusionFileWriter {
 public:
  explicit AutoDeliveryExclusionFileWriter(std::shared_ptr<AppEnvironment> environment);
  virtual ~AutoDeliveryExclusionFileWriter() = default;

  // Exclusion folder / (auto-delivery id + ".json"); the empty path, with an
  // ERROR line, for a missing or invalid subscription. The id is a file
  // name of its own: one that is not (a "/", "." or "..") also gives the
  // empty path.
  fileops::FilePath getExclusionListPath(
      const std::shared_ptr<DVUserSubscription>& subscription) const;

 private:
  std::shared_ptr<AppEnvironment> environment_;
  std::shared_ptr<logger::logger> logger_;
};
