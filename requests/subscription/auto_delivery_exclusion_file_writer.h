#pragma once
// Where a DOWNLOAD subscription's exclusion list lies, and its writing: the
// list of the files its last completed download delivered, which the
// transfer client compares a new download against. One file per
// subscription, named after its id, in the data folder's "Exclusion" folder.
//
// The list is replaced atomically (temporary file, flush, rename), so a
// failed write keeps the old list. A list in the old layout (Exclusion /
// address / direction / portal id ".json") is moved to the current place
// when the path is asked for: links are never followed, and the old file
// and its emptied folders go only once its copy is in place.
//
// Made for each use; keeps no state. The launcher also brings an older data
// folder to this layout with the two migrations below, before it starts the
// product's processes.

#include <memory>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "framework/process/app_environment.h"
#include "requests/subscription/dv_user_subscription.h"

class AutoDeliveryExclusionFileWriter {
 public:
  explicit AutoDeliveryExclusionFileWriter(std::shared_ptr<AppEnvironment> environment);
  virtual ~AutoDeliveryExclusionFileWriter() = default;

  // Exclusion folder / (auto-delivery id + ".json"), after moving an old
  // list there; the empty path, with an ERROR line, for a missing or invalid
  // subscription. The id is a file name of its own: one that is not (a "/",
  // "." or "..") also gives the empty path.
  fileops::FilePath getExclusionListPath(
      const std::shared_ptr<DVUserSubscription>& subscription) const;

  // Replaces the subscription's list with `text`; false (logged) when the
  // subscription is invalid or the file could not be written.
  bool write(const std::shared_ptr<DVUserSubscription>& subscription,
             const std::string& text) const;
  // An older layout kept the lists in the manifest folder, and its "temp"
  // subfolder held the saved manifests: the manifest folder becomes the
  // exclusion folder and "temp"'s content moves to the saved-manifest folder.
  // "temp" is removed only when every entry was copied; links are copied as
  // links, never followed. Nothing is done when the exclusion folder exists,
  // or when the manifest folder holds only what the current layout keeps
  // there ("temp", "interactive", "saved"): then there are no lists to move.
  // Whether the layout is the current one afterwards (false is logged).
  bool moveExclusionListsToExclusionFolder() const;
  // Upload subscriptions keep no lists: every folder named "UPLOAD" below
  // the exclusion folder is removed (never one reached through a link).
  void removeUploadExclusionLists() const;

 private:
  // The current path, or the empty path (logged with `why`).
  fileops::FilePath currentPath(const std::shared_ptr<DVUserSubscription>& subscription,
                                const char* why) const;
  void migrate(const DVUserSubscription& subscription, const fileops::FilePath& current) const;
  // Removes the folder when it is an empty folder (not a link to one).
  void removeIfEmptyFolder(const fileops::FilePath& folder) const;

  std::shared_ptr<AppEnvironment> environment_;
  std::shared_ptr<logger::logger> logger_;
};
