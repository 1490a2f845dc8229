/*
 * Keeps the folders chosen for auto-deliveries in one file and tells whether a folder may serve a
 * delivery. Changes go through rewrite, which takes a lock, reads the file, applies the change to
 * a copy and writes it back; questions read the file anew without the lock, so picks are not
 * cached here. Stored and asked folders are compared after resolve, and pickOf sorts a match by
 * its direction for isDeliveryFolder, keepForDownloads and downloadGrantFolder. Whatever the file
 * says, mayServe can still rule a folder out.
 */
#include "user/portal/chosen_folders.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include "foundation/config/delivery_folders_file.h"
#include "foundation/config/path_whitelist_config.h"
#include "foundation/fileops/file_lock.h"
#include "foundation/fileops/file_path_operations.h"
#include "foundation/fileops/file_writer.h"
#include "requests/subscription/dv_portal_subscription.h"

namespace {

constexpr char kLockSuffix[] = ".lock";
// Holders only read and replace one small file.
constexpr std::chrono::milliseconds kLockBound{2000};

// The lock has a file of its own beside the data, "x" giving "x.lock": a lock on the data file
// would stay with the old file once that is replaced.
fileops::FilePath lockFileOf(const fileops::FilePath& file) {
  return fileops::FilePath(file.toString() + kLockSuffix);
}

}  // namespace

ChosenFolders::ChosenFolders(const AppEnvironment& environment)
    : ChosenFolders(delivery_folders_file::besideWhitelist(environment.getWhitelistFilePath())) {
  whitelistFile_ = environment.getWhitelistFilePath();
  everyDownload_ = environment.getDefaultWhitelistFolders();
}

// Sets neither whitelistFile_ nor everyDownload_; an object made this way grants downloads by
// stored picks alone.
ChosenFolders::ChosenFolders(fileops::FilePath deliveryFile)
    : deliveryFile_(std::move(deliveryFile)), logger_(logger::getLogger("ChosenFolders")) {}

// Gives the one spelling under which folders are compared: absolute, without dots or a closing
// slash, so "/data/in/../out/" becomes "/data/out" when no links are involved. A relative path, or
// a "~" that does not expand to an absolute path, gives an empty string, which callers take as no
// folder. The part that does not exist yet is kept as text, so a folder may be named before it is
// made.
std::string ChosenFolders::resolve(const std::string& path) {
  static const FilePathOperations operations;
  if (path.empty() || operations.isRelativePath(path)) return {};
  const std::string expanded =
      path[0] == '~' ? operations.expandPath(fileops::FilePath(path)) : path;
  if (expanded.empty() || expanded[0] != '/') return {};
  std::error_code error;
  // Links of the part that exists are followed: a link cannot lead out.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(expanded, error);
  // When the file system reports an error, the dots are taken out by text alone, so there is still
  // a path to compare.
  if (error) resolved = std::filesystem::path(expanded).lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Compares text only, so both paths should come from resolve. The slash at the end of the prefix
// keeps siblings apart: "/data/in" holds "/data/in/a" but not "/data/inbox". The root already ends
// in its slash; a second one would match nothing below it.
bool ChosenFolders::isSameOrInside(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  const std::string prefix = folder == "/" ? folder : folder + "/";
  return path == folder || path.compare(0, prefix.size(), prefix) == 0;
}

// Keeps one pick per folder, newest first: with picks A, B, adding B again gives B, A, and B has
// the new direction. So a folder serves one direction for a subscription at a time. The result is
// true only once the file is written.
bool ChosenFolders::addDeliveryFolder(const std::string& autoDeliveryId, const std::string& folder,
                                      const std::string& direction) {
  const std::string resolved = resolve(folder);
  // A pick that does not say what it was agreed for would be read as an
  // earlier version's.
  if (direction != subscription_keys::kUpload && direction != subscription_keys::kDownload) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("an auto-delivery folder without its direction is not kept: ", folder);
    return false;
  }
  if (resolved.empty() || autoDeliveryId.empty()) return false;
  const bool kept = rewrite([&](delivery_folders_file::Document& stored) {
    std::vector<delivery_folders_file::Pick>& mine = stored.bySubscription[autoDeliveryId];
    // Stored paths are resolved again, since links on the disk may have changed after they were
    // written.
    std::erase_if(mine, [&](const delivery_folders_file::Pick& pick) {
      return resolve(pick.folder) == resolved;
    });
    mine.insert(mine.begin(), {resolved, direction});
    // The newest stands in front, so the cut takes the oldest picks.
    if (mine.size() > kMaxFoldersPerSubscription) mine.resize(kMaxFoldersPerSubscription);
    return true;
  });
  if (kept && logger_->isEnabled(logger::INFO)) {
    logger_->info("auto-delivery folder chosen on this machine for ", autoDeliveryId,
                  direction.empty() ? std::string() : " (" + direction + ")", ": ", resolved);
  }
  return kept;
}

// Turns a pick kept without a direction into one for downloads. True means that nothing is left to
// settle, not that the folder takes downloads: a pick for uploads, or no pick at all, also gives
// true.
bool ChosenFolders::keepForDownloads(const std::string& autoDeliveryId, const std::string& folder) {
  const std::string resolved = resolve(folder);
  if (autoDeliveryId.empty() || resolved.empty()) return false;
  // Read first: a file with nothing to settle is not rewritten at every check.
  if (pickOf(autoDeliveryId, folder) != Picked::directionNotKept) return true;
  std::size_t settled = 0;
  // The check above ran without the lock, so the picks are tested again in the document read under
  // it. If another process settled them in between, the count stays 0 and nothing is written; that
  // also discards the empty entry which the [] below makes for an unknown id.
  const bool written = rewrite([&](delivery_folders_file::Document& latest) {
    settled = 0;
    for (delivery_folders_file::Pick& pick : latest.bySubscription[autoDeliveryId]) {
      if (!pick.direction.empty() || resolve(pick.folder) != resolved) continue;
      pick.direction = subscription_keys::kDownload;
      ++settled;
    }
    return settled > 0;
  });
  if (written && settled > 0 && logger_->isEnabled(logger::INFO)) {
    logger_->info("auto-delivery folder ", resolved, " chosen for ", autoDeliveryId,
                  " by an earlier version, which kept no direction, takes its downloads");
  }
  return written;
}

bool ChosenFolders::forget(const std::string& autoDeliveryId) {
  if (autoDeliveryId.empty()) return true;
  bool had = false;
  const bool written = rewrite([&](delivery_folders_file::Document& stored) {
    had = stored.bySubscription.erase(autoDeliveryId) != 0;
    // The erase stands before `|| had` on purpose: the other way round, a subscription with
    // folders would keep its setUpBy entry, because || would skip the erase.
    return stored.setUpBy.erase(autoDeliveryId) != 0 || had;
  });
  if (had && written && logger_->isEnabled(logger::INFO))
    logger_->info("auto-delivery folders chosen for ", autoDeliveryId, " forgotten");
  return written;
}

std::string ChosenFolders::setUpBy(const std::string& autoDeliveryId) const {
  const auto stored = delivery_folders_file::readDocument(deliveryFile_);
  if (!stored) return {};
  const auto found = stored->setUpBy.find(autoDeliveryId);
  return found == stored->setUpBy.end() ? std::string() : found->second.origin;
}

// Names the origin only to a token whose fingerprint for this id equals the stored one. A wrong
// token, an unknown id and an unreadable file all give the same empty answer.
std::string ChosenFolders::setUpBy(const std::string& autoDeliveryId,
                                   const std::string& token) const {
  if (token.empty()) return {};
  const auto stored = delivery_folders_file::readDocument(deliveryFile_);
  if (!stored) return {};
  const auto found = stored->setUpBy.find(autoDeliveryId);
  if (found == stored->setUpBy.end() ||
      found->second.key != delivery_folders_file::keyFingerprint(autoDeliveryId, token)) {
    return {};
  }
  return found->second.origin;
}

// An empty origin or token removes the entry. The token itself is not put in the entry, only its
// fingerprint made with the id.
bool ChosenFolders::setSetUpBy(const std::string& autoDeliveryId, const std::string& origin,
                               const std::string& token) {
  if (autoDeliveryId.empty()) return false;
  return rewrite([&](delivery_folders_file::Document& stored) {
    if (origin.empty() || token.empty()) return stored.setUpBy.erase(autoDeliveryId) != 0;
    const delivery_folders_file::SetUpBy by{
        origin, delivery_folders_file::keyFingerprint(autoDeliveryId, token)};
    // For a new id this makes a blank entry, which differs from `by` because the origin is not
    // empty here, so it gets written. An equal entry leaves the file alone and still counts as
    // success.
    delivery_folders_file::SetUpBy& kept = stored.setUpBy[autoDeliveryId];
    if (kept == by) return false;
    kept = by;
    return true;
  });
}

// `change` returns whether there is something to write; on false its edits to the copy are dropped
// and the result is true. False means no lock, an unreadable file or a failed write.
bool ChosenFolders::rewrite(const std::function<bool(delivery_folders_file::Document&)>& change) {
  // The lock file lies in this folder, so the folder has to exist before the lock is taken.
  fileops::FilePath(deliveryFile_.getParentPath()).createPrivateFolder();
  const FileLock lock(lockFileOf(deliveryFile_), kLockBound);
  if (!lock.locked()) return false;  // logged by the lock
  // Read under the lock, which is held until the write is done: two processes that both read first
  // would each write their own change, and the later write would lose the other.
  const auto stored = delivery_folders_file::readDocument(deliveryFile_);
  if (!stored) {
    // Replacing a file that cannot be read would lose what it holds.
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("the chosen auto-delivery folders cannot be read: ", deliveryFile_.toString());
    return false;
  }
  delivery_folders_file::Document changed = *stored;
  if (!change(changed)) return true;  // nothing to write
  // The earlier versions' list stays as it was.
  changed.unbound = stored->unbound;
  return FileWriter(delivery_folders_file::text(changed), deliveryFile_).write(true);
}

// An empty direction asks for a pick of any kind. A pick stored without a direction therefore
// answers true to that, but false to both uploads and downloads until keepForDownloads has settled
// it.
bool ChosenFolders::isDeliveryFolder(const std::string& autoDeliveryId, const std::string& folder,
                                     const std::string& direction) const {
  const Picked picked = pickOf(autoDeliveryId, folder);
  if (direction.empty()) return picked != Picked::no;
  if (direction == subscription_keys::kUpload) return picked == Picked::forUploads;
  if (direction == subscription_keys::kDownload) return picked == Picked::forDownloads;
  return false;
}

ChosenFolders::Picked ChosenFolders::pickOf(const std::string& autoDeliveryId,
                                            const std::string& folder) const {
  const std::string resolved = resolve(folder);
  if (resolved.empty() || autoDeliveryId.empty()) return Picked::no;
  const auto stored = delivery_folders_file::readDocument(deliveryFile_);
  if (!stored) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("the chosen auto-delivery folders cannot be read: ", deliveryFile_.toString());
    return Picked::no;
  }
  const auto found = stored->bySubscription.find(autoDeliveryId);
  // A folder that can never be allowed serves nothing, whatever was kept.
  if (found == stored->bySubscription.end() || !mayServe(resolved)) return Picked::no;
  // The first pick that resolves to the folder decides; later ones are not looked at.
  for (const delivery_folders_file::Pick& pick : found->second) {
    if (resolve(pick.folder) != resolved) continue;
    if (pick.direction.empty()) return Picked::directionNotKept;
    if (pick.direction == subscription_keys::kUpload) return Picked::forUploads;
    if (pick.direction == subscription_keys::kDownload) return Picked::forDownloads;
    // A direction this version does not know serves none.
    return Picked::no;
  }
  return Picked::no;
}

bool ChosenFolders::takesDownloadsOf(const std::string& autoDeliveryId,
                                     const std::string& folder) const {
  return !downloadGrantFolder(autoDeliveryId, folder).empty();
}

// Returns the folder that gives the permission, which may lie above the one asked for: "/data/in"
// covered by an allowed "/data" gives "/data". A pick for downloads comes first, then the
// whitelist, then the default folders; empty means no grant. The whitelist is read at each call,
// while the defaults date from construction.
std::string ChosenFolders::downloadGrantFolder(const std::string& autoDeliveryId,
                                               const std::string& folder) const {
  const std::string resolved = resolve(folder);
  if (resolved.empty()) return {};
  if (isDeliveryFolder(autoDeliveryId, folder, subscription_keys::kDownload)) return resolved;
  std::vector<std::string> every;
  if (whitelistFile_) every = PathWhitelistConfig::readPaths(*whitelistFile_);
  every.insert(every.end(), everyDownload_.begin(), everyDownload_.end());
  for (const std::string& allowed : every) {
    const std::string taking = resolve(allowed);
    // The allowed folder itself has to pass mayServe, so a listed folder that is ruled out grants
    // nothing below it either.
    if (mayServe(taking) && PathWhitelistConfig::covers(taking, resolved)) return taking;
  }
  return {};
}

// neverAllowed answers with an empty result when it has nothing against the folder. It is given
// the resolved path, so dots cannot hide which folder is meant.
bool ChosenFolders::mayServe(const std::string& resolved) {
  return PathWhitelistConfig::neverAllowed(resolved, PathWhitelistConfig::ownHome()).empty();
}
