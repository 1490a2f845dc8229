#pragma once
// Where a DOWNLOAD subscription's exclusion list lies: the list of the files
// its last completed download delivered, which the transfer client compares
// a new download against. One file per subscription, named after its id, in
// the data folder's "Exclusion" folder.
//
// Made for each use; keeps no state. The launcher also brings an older data
// folder to this layout with the two migrations below, before it starts the
// product's processes.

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

  // An older layout kept the lists in the manifest folder, and its "temp"
  // subfolder held the saved manifests: the manifest folder becomes the
  // exclusion folder and "temp"'s content moves to the saved-manifest folder.
  // "temp" is removed only when every entry was copied; links are copied as
  // links, never followed. Nothing is done when the exclusion folder exists.
  // Whether the layout is the current one afterwards (false is logged).
  bool moveExclusionListsToExclusionFolder() const;
  // Upload subscriptions keep no lists: every folder named "UPLOAD" below
  // the exclusion folder is removed (never one reached through a link).
  void removeUploadExclusionLists() const;

 private:
  std::shared_ptr<AppEnvironment> environment_;
  std::shared_ptr<logger::logger> logger_;
};
