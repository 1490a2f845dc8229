/*
 * Finds and writes each subscription's exclusion list and brings two older on-disk layouts
 * forward. Both getExclusionListPath and write build their target through currentPath, which
 * answers with the empty path for a subscription it refuses; only getExclusionListPath then runs
 * migrate. The per-subscription steps use POSIX calls so that links can be told from real files
 * and folders, while the two folder-level migrations work with std::filesystem.
 * moveExclusionListsToExclusionFolder acts only while there is no exclusion folder, and both write
 * and migrate ask for that folder to be created, so it has to run before them.
 */
#include "requests/subscription/auto_delivery_exclusion_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/fileops/file_writer.h"

namespace {

// An old list is a small document: anything larger is not one of ours.
constexpr off_t kMaxListBytes = 64 * 1024 * 1024;

// The content of a regular file at `path`, the path's last element not
// followed when it is a link; false for anything else.
bool readRegularFile(const std::string& path, std::string& content) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is checked
  // afterwards on the open descriptor, so the file that was examined is also the one that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status {};
  // A file of exactly 67108864 bytes still passes; one byte more is refused before anything is
  // read.
  bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kMaxListBytes;
  content.clear();
  char buffer[65536];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    // A signal that interrupts the read is no failure, so it is tried again. Other errors end the
    // loop with false, and `content` may then hold part of the file: look at the result first.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      ok = false;
    else
      content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ok;
}

// An lstat that fails for whatever reason counts as missing, which makes migrate leave the old
// file alone.
bool isLinkOrMissing(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode);
}

std::string quoted(const fileops::FilePath& path) { return "\"" + path.toString() + "\""; }

}  // namespace

AutoDeliveryExclusionFileWriter::AutoDeliveryExclusionFileWriter(
    std::shared_ptr<AppEnvironment> environment)
    : environment_(std::move(environment)),
      logger_(logger::getLogger("AutoDeliveryExclusionFileWriter")) {}

// The null test comes first because isValid is called through the pointer. `why` lets each caller
// name its own failed operation in the log.
fileops::FilePath AutoDeliveryExclusionFileWriter::currentPath(
    const std::shared_ptr<DVUserSubscription>& subscription, const char* why) const {
  if (!subscription || !subscription->isValid()) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error(why);
    return {};
  }
  // The id becomes part of a path: without this test one like "../x" would put the list outside
  // the exclusion folder.
  if (!fileops::FilePath(subscription->getAutoDeliveryId()).isPlainFileName()) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("cannot get exclusion list path because the Auto Delivery id is no file name");
    }
    return {};
  }
  fileops::FilePath path = environment_->getExclusionFolder();
  path.append(fileops::FilePath(subscription->getAutoDeliveryId() + ".json"));
  return path;
}

fileops::FilePath AutoDeliveryExclusionFileWriter::getExclusionListPath(
    const std::shared_ptr<DVUserSubscription>& subscription) const {
  // A path that is not empty also proves that the subscription is not null, so it can be
  // dereferenced for migrate. The path is returned whether or not a list was moved, and its file
  // need not exist.
  fileops::FilePath path = currentPath(
      subscription, "cannot get exclusion list path because Auto Delivery subscription is invalid");
  if (!path.toString().empty()) migrate(*subscription, path);
  return path;
}

// Works by best effort and reports nothing to its caller. Each early return leaves the old file in
// place, and the next request for the path tries again.
void AutoDeliveryExclusionFileWriter::migrate(const DVUserSubscription& subscription,
                                              const fileops::FilePath& current) const {
  const auto portal = subscription.getPortalSubscription();
  const std::string address = subscription.getEmailAddress();
  const std::string direction = portal->getTransferDirection();
  const std::string oldName = portal->getPortalId() + ".json";
  // The old layout is built from portal text: only plain names make a path.
  for (const std::string& name : {address, direction, oldName}) {
    if (!fileops::FilePath(name).isPlainFileName()) return;
  }
  // The two folders are kept apart from the full path because each is tested for being a link and
  // may be removed at the end.
  fileops::FilePath addressFolder = environment_->getExclusionFolder();
  addressFolder.append(fileops::FilePath(address));
  fileops::FilePath directionFolder = addressFolder;
  directionFolder.append(fileops::FilePath(direction));
  fileops::FilePath old = directionFolder;
  old.append(fileops::FilePath(oldName));
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("attempting to move old exclusion file ", quoted(old), " to new file path ",
                   quoted(current));
  }
  // O_NOFOLLOW guards only the last path element, so the folders above it are tested here. Once a
  // list has been moved, or when there never was one, this is the usual quiet way out.
  if (isLinkOrMissing(addressFolder.toString()) || isLinkOrMissing(directionFolder.toString()) ||
      isLinkOrMissing(old.toString())) {
    return;
  }
  // Only what was copied here is removed there: a list already in place
  // stays, and so does the old file beside it.
  struct stat existing {};
  // lstat also sees a link whose target is gone, so such a link counts as a list already in place.
  if (::lstat(current.toString().c_str(), &existing) == 0) return;
  std::string content;
  if (!readRegularFile(old.toString(), content)) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Cannot copy file: ", old.toString());
    return;
  }
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info("moving exclusion file ", quoted(old), " to ", quoted(current),
                  ". If this fails, files may be re-trasferred");
  }
  // The folder is created first, and the write is attempted only if that succeeded. Until it
  // returns true the old file is the only copy.
  FileWriter writer(content, current);
  if (!environment_->getExclusionFolder().createPrivateFolder() || !writer.write(true)) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Cannot copy file: ", old.toString());
    return;
  }
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("removing old exclusion file ", quoted(old), " since new file ", quoted(current),
                   " exists");
  }
  // If the old file cannot be removed, its folders are not empty and need no attempt.
  if (::unlink(old.toString().c_str()) != 0) return;
  // The inner folder goes first, since the address folder can only become empty once the direction
  // folder is gone.
  removeIfEmptyFolder(directionFolder);
  removeIfEmptyFolder(addressFolder);
}

// A failing rmdir is expected while lists of other portals remain, so it is neither logged nor
// returned.
void AutoDeliveryExclusionFileWriter::removeIfEmptyFolder(const fileops::FilePath& folder) const {
  struct stat status {};
  if (::lstat(folder.toString().c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  // rmdir removes nothing but an empty folder.
  if (::rmdir(folder.toString().c_str()) == 0 && logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("removing empty folder ", quoted(folder));
  }
}

// Does not call migrate. Once this has written a list, migrate finds it in place and no longer
// takes over an old one.
bool AutoDeliveryExclusionFileWriter::write(const std::shared_ptr<DVUserSubscription>& subscription,
                                            const std::string& text) const {
  const fileops::FilePath path =
      currentPath(subscription,
                  "cannot write exclusion list file because Auto Delivery subscription is invalid");
  if (path.toString().empty()) return false;
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info("writing exclusion list file \"", path.getFileName(),
                  "\" to: ", environment_->getExclusionFolder().toString());
  }
  if (!environment_->getExclusionFolder().createPrivateFolder()) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("Cannot write to file: ", path.toString(), ", no exclusion folder");
    return false;
  }
  FileWriter writer(text, path);
  return writer.write(true);
}

namespace {

namespace fs = std::filesystem;

// Copies everything below `from` into `to`; false when any entry was not
// copied, so the caller keeps the source.
bool copyFolderContents(const fs::path& from, const fs::path& to, logger::logger& log) {
  // `ec` belongs to the walk and ends it; each copy has its own error code, so one entry that
  // fails does not keep the others from being tried.
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) {
    if (log.isEnabled(logger::ERROR)) log.error("cannot create directory: ", to.string());
    return false;
  }
  bool all = true;
  fs::recursive_directory_iterator walk(from, fs::directory_options::none, ec);
  for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    // With `from` ending in "/temp", the entry "/temp/x.json" below it becomes "x.json" and lands
    // at `to`/x.json.
    const fs::path relative = walk->path().lexically_relative(from);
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
  // Reached with an error when the folder could not be opened or a step of the walk failed.
  // Entries copied until then stay in the target.
  if (ec) {
    if (log.isEnabled(logger::ERROR)) {
      log.error("cannot copy contents of folder: ", from.string(), " to: ", to.string(), " error: ", ec.message());
    }
    return false;
  }
  return all;
}

// symlink_status looks at the link itself, so a link to a folder gives false, as do a missing path
// and a failed query.
bool isRealFolder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Whether the manifest folder holds anything besides the current layout's
// own folders: the exclusion lists of the earlier layout. The current
// layout's "temp" (the transfer client's new manifests) is no sign of the
// earlier one, which kept a "temp" too.
bool holdsExclusionLists(const fs::path& manifest, const AppEnvironment& environment) {
  // Only last path elements are compared, because the entries below are looked up by name alone.
  const std::set<fs::path> current = {
      fs::path(environment.getTempManifestFolder().toString()).filename(),
      fs::path(environment.getInteractiveManifestFolder().toString()).filename(),
      fs::path(environment.getSavedManifestFolder().toString()).filename()};
  std::error_code ec;
  // A folder that cannot be listed counts as holding no lists, so the caller then leaves it as it
  // is.
  for (fs::directory_iterator entry(manifest, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (!current.count(entry->path().filename())) return true;
  }
  return false;
}

}  // namespace

bool AutoDeliveryExclusionFileWriter::moveExclusionListsToExclusionFolder() const {
  const fs::path exclusion = environment_->getExclusionFolder().toString();
  const fs::path manifest = environment_->getManifestFolder().toString();
  // A fresh installation with neither folder also ends here with true.
  if (isRealFolder(exclusion) || !isRealFolder(manifest)) return true;
  if (!holdsExclusionLists(manifest, *environment_)) return true;
  if (logger_->isEnabled(logger::INFO)) logger_->info("Attempting to move exclusion lists to exclusion folder");
  std::error_code ec;
  // The rename takes the whole manifest tree away in one step, so the saved-manifest folder has to
  // be created anew; copyFolderContents does that before it copies.
  fs::rename(manifest, exclusion, ec);
  bool moved = !ec;
  if (ec && logger_->isEnabled(logger::DEBUG)) logger_->debug("renameFolder threw exception : ", ec.message());
  // After the rename the old "temp" is found below the exclusion folder, no longer below the
  // manifest folder.
  const fs::path temp = exclusion / "temp";
  if (moved && isRealFolder(temp)) {
    moved = copyFolderContents(temp, environment_->getSavedManifestFolder().toString(), *logger_);
    if (moved) {
      fs::remove_all(temp, ec);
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
  // The recursive walk below would throw on a missing folder.
  if (!isRealFolder(exclusion)) return;
  // The throwing overloads are used here, so the first error ends the whole run. Folders removed
  // before it stay removed.
  try {
    std::vector<fs::path> found;
    // Collected first: nothing is removed under a walk in progress.
    for (fs::recursive_directory_iterator walk(exclusion), end; walk != end; ++walk) {
      // is_directory follows links, hence the extra is_symlink test. Recursion stops at a match
      // because the whole folder goes anyway: of "UPLOAD/UPLOAD" only the outer one is recorded.
      if (walk->path().filename() == "UPLOAD" && walk->is_directory() && !walk->is_symlink()) {
        found.push_back(walk->path());
        walk.disable_recursion_pending();
      }
    }
    for (const fs::path& path : found) {
      if (logger_->isEnabled(logger::INFO)) {
        logger_->info("upload exclusion lists are not supported. Removing lists in path: ", path.string());
      }
      fs::remove_all(path);
    }
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("failed to remove upload exclusion lists from path starting with \"", exclusion.string(),
                     "\", error: ", e.what());
    }
  }
}
