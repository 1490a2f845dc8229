/*
 * Works out where a subscription's exclusion list lies and brings an older data folder to that
 * layout. The path is computed from the subscription's id and the environment's exclusion folder
 * without touching the disk. The two migrations do touch it: one renames the manifest folder and
 * then empties its "temp" subfolder into the saved-manifest folder, the other deletes the "UPLOAD"
 * folders. Both report trouble in the log and judge folders by isRealFolder, which does not count
 * a link as a folder.
 */
#include "user/autodelivery/subscription/auto_delivery_exclusion_file_writer.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

AutoDeliveryExclusionFileWriter::AutoDeliveryExclusionFileWriter(
    std::shared_ptr<AppEnvironment> environment)
    : environment_(std::move(environment)),
      logger_(logger::getLogger("AutoDeliveryExclusionFileWriter")) {}

fileops::FilePath AutoDeliveryExclusionFileWriter::getExclusionListPath(
    const std::shared_ptr<DVUserSubscription>& subscription) const {
  if (!subscription || !subscription->isValid()) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error(
          "cannot get exclusion list path because Auto Delivery subscription is invalid");
    }
    return {};
  }
  const std::string name = subscription->getAutoDeliveryId() + ".json";
  // The bare id is tested, not the name with its extension: ".." would turn into "...json", which
  // looks like an ordinary file name.
  if (!fileops::FilePath(subscription->getAutoDeliveryId()).isPlainFileName()) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("cannot get exclusion list path because the Auto Delivery id is no file name");
    }
    return {};
  }
  fileops::FilePath path = environment_->getExclusionFolder();
  path.append(fileops::FilePath(name));
  return path;
}

namespace {

namespace fs = std::filesystem;

// Copies everything below `from` into `to`; false when any entry was not
// copied, so the caller keeps the source.
bool copyFolderContents(const fs::path& from, const fs::path& to, logger::logger& log) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) {
    if (log.isEnabled(logger::ERROR)) log.error("cannot create directory: ", to.string());
    return false;
  }
  bool all = true;
  fs::recursive_directory_iterator walk(from, fs::directory_options::none, ec);
  for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    // The path below the source is kept at the target: "temp/a.json" walked from "temp" gives
    // "a.json", which goes to `to`/"a.json".
    const fs::path relative = walk->path().lexically_relative(from);
    // Each entry has an error code of its own. A failed copy clears `all` and is logged, and the
    // walk goes on; in `ec` the failure would end the loop.
    std::error_code copyError;
    fs::copy(walk->path(), to / relative, fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing,
             copyError);
    if (copyError) {
      all = false;
      if (log.isEnabled(logger::ERROR)) {
        log.error("cannot copy ", relative.string(), " from folder '", from.string(), "' to '", to.string(),
                  "'. Error: ", copyError.message());
      }
    }
  }
  // Set when the source could not be opened or the walk broke off, so entries may be unvisited
  // even if each copy tried so far succeeded.
  if (ec) {
    if (log.isEnabled(logger::ERROR)) {
      log.error("cannot copy contents of folder: ", from.string(), " to: ", to.string(), " error: ", ec.message());
    }
    return false;
  }
  return all;
}

// symlink_status looks at the entry itself, so a link to a folder gives false. A missing path also
// gives false, without an exception.
bool isRealFolder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

}  // namespace

bool AutoDeliveryExclusionFileWriter::moveExclusionListsToExclusionFolder() const {
  const fs::path exclusion = environment_->getExclusionFolder().toString();
  const fs::path manifest = environment_->getManifestFolder().toString();
  // An exclusion folder means there is nothing left to do, and no manifest folder means there is
  // nothing to move; both count as success.
  if (isRealFolder(exclusion) || !isRealFolder(manifest)) return true;
  if (logger_->isEnabled(logger::INFO)) logger_->info("Attempting to move exclusion lists to exclusion folder");
  std::error_code ec;
  fs::rename(manifest, exclusion, ec);
  bool moved = !ec;
  if (ec && logger_->isEnabled(logger::DEBUG)) logger_->debug("renameFolder threw exception : ", ec.message());
  // The rename has carried "temp" along, so it is looked for under the new folder name.
  const fs::path temp = exclusion / "temp";
  if (moved && isRealFolder(temp)) {
    moved = copyFolderContents(temp, environment_->getSavedManifestFolder().toString(), *logger_);
    if (moved) {
      fs::remove_all(temp, ec);
      // A "temp" that could not be removed completely also makes the result false.
      moved = !ec;
    }
  } else {
    moved = false;
  }
  if (!moved && logger_->isEnabled(logger::ERROR)) {
    logger_->error("Cannot separate Manifest & Exclusion list folders. Tried to rename \"", manifest.string(),
                   "\" to \"", exclusion.string(), "\" and shuffle files around");
  }
  return moved;
}

void AutoDeliveryExclusionFileWriter::removeUploadExclusionLists() const {
  const fs::path exclusion = environment_->getExclusionFolder().toString();
  if (!isRealFolder(exclusion)) return;
  try {
    std::vector<fs::path> found;
    // Collected first: nothing is removed under a walk in progress.
    for (fs::recursive_directory_iterator walk(exclusion), end; walk != end; ++walk) {
      // is_directory follows links, so the separate is_symlink test is what keeps a linked folder
      // from being listed.
      if (walk->path().filename() == "UPLOAD" && walk->is_directory() && !walk->is_symlink()) {
        found.push_back(walk->path());
        // The folder goes as a whole, so the walk need not enter it, and an "UPLOAD" inside an
        // "UPLOAD" is not listed a second time.
        walk.disable_recursion_pending();
      }
    }
    for (const fs::path& path : found) {
      if (logger_->isEnabled(logger::INFO)) {
        logger_->info("upload exclusion lists are not supported. Removing lists in path: ", path.string());
      }
      // This overload throws, as does the walk above. The first error ends the pass and is logged
      // once; folders removed before it stay removed.
      fs::remove_all(path);
    }
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("failed to remove upload exclusion lists from path starting with \"", exclusion.string(),
                     "\", error: ", e.what());
    }
  }
}
