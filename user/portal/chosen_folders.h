#pragma once
// The folders the user picked for auto-delivery subscriptions on this
// machine: the one place that knows them, for the check that a subscription
// runs only on a folder the user chose for it, not one a page, a link or the
// portal named.
//
// A pick belongs to the one subscription and the one direction it was made
// for, in a file of its own beside the destination-folder whitelist
// ("AutoDeliveryFolders.json", see delivery_folders_file.h): a folder picked
// to receive a subscription's downloads is not read for its uploads when
// the portal turns the subscription round, nor the other way round. The
// picks of earlier versions, which named no subscription, serve none: they
// stay in the file as they were until the user confirms a folder for its
// subscription. Those that named their subscription but no direction were
// agreed for a direction nobody can tell now, whatever the portal says:
// they serve its downloads, as they did there (keepForDownloads), and no
// upload until the user confirms the folder for its uploads.
//
// Beside the picks it keeps the site (origin) of the page that gave each
// subscription's stored key, with that key's fingerprint, so that a page of
// that site may end it without asking while that key is the one stored and
// any other asks the user; it goes with the picks.
//
// Folders are compared resolved ("~" expanded, "." and ".." and the links of
// the existing part resolved). Every question reads the file again and
// every addition rewrites it under the product's file lock, so any number
// of these objects, threads and programs share one list.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config/delivery_folders_file.h"
#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "framework/process/app_environment.h"

class ChosenFolders {
 public:
  // The most folders kept for one subscription, the latest first.
  static constexpr std::size_t kMaxFoldersPerSubscription = 10;

  // The file of this environment.
  explicit ChosenFolders(const AppEnvironment& environment = *AppEnvironment::create());
  // The picks in `deliveryFile`; no folder takes every download.
  explicit ChosenFolders(fileops::FilePath deliveryFile);

  // What a folder is to a subscription: not picked for it, picked for one
  // direction, or picked by an earlier version that kept no direction.
  enum class Picked { no, forUploads, forDownloads, directionNotKept };

  // The user picked `folder` for the subscription `autoDeliveryId` of
  // `direction` ("UPLOAD" or "DOWNLOAD"); a pick of the same folder for the
  // other direction gives way to it. A relative path, an empty id or any
  // other direction is not kept. False when it was not kept (the file could
  // not be locked, read or written: logged).
  bool addDeliveryFolder(const std::string& autoDeliveryId, const std::string& folder,
                         const std::string& direction);
  // The subscription's pick of `folder` that an earlier version kept
  // without a direction is its download pick from now on, which BrevantoClient
  // reads; never an upload pick. False when it could not be written so.
  bool keepForDownloads(const std::string& autoDeliveryId, const std::string& folder);
  // The subscription's picks go, and the site that set it up: they were
  // made under a key it no longer has. False when the file could not be
  // rewritten.
  bool forget(const std::string& autoDeliveryId);
  // The origin of the page that gave the subscription's key `token`; empty
  // when none is known (a link's, an earlier version's, or none stored), or
  // when the key recorded with it is not `token`.
  std::string setUpBy(const std::string& autoDeliveryId, const std::string& token) const;
  // The origin recorded, whatever key it was recorded with.
  std::string setUpBy(const std::string& autoDeliveryId) const;
  // Records `origin` as the site of the page that gave the key `token`; an
  // empty one forgets it. False when the file could not be rewritten.
  bool setSetUpBy(const std::string& autoDeliveryId, const std::string& origin,
                  const std::string& token);
  // `folder` is one the user picked for that subscription (the folder
  // itself, not one inside it) for `direction`; for any direction, also
  // none kept, when empty. A pick without a direction is one of no
  // direction given.
  bool isDeliveryFolder(const std::string& autoDeliveryId, const std::string& folder,
                        const std::string& direction = {}) const;
  // What `folder` was picked for in that subscription's chooser; the latest
  // pick when there are several spellings of it.
  Picked pickOf(const std::string& autoDeliveryId, const std::string& folder) const;
  // `folder` may take the downloads of that subscription: one the user
  // picked for its downloads, or one a folder every download may use (the
  // destination-folder whitelist and Downloads, of this environment)
  // covers (PathWhitelistConfig::covers: not a hidden one inside it).
  bool takesDownloadsOf(const std::string& autoDeliveryId, const std::string& folder) const;
  // The folder (resolved) a download grant of that subscription into
  // `folder` names: the pick itself, or the allowed folder that takes it;
  // empty when neither does.
  std::string downloadGrantFolder(const std::string& autoDeliveryId,
                                  const std::string& folder) const;
  // No pick and no allowed folder that may never be allowed
  // (PathWhitelistConfig::neverAllowed: the root, the home folder, a system
  // folder) serves anything.
  static bool mayServe(const std::string& resolved);

  // Where the picks are kept.
  const fileops::FilePath& file() const { return deliveryFile_; }

  // "~" expanded, made absolute and resolved as far as it exists, without a
  // trailing "/"; empty for a relative or empty path.
  static std::string resolve(const std::string& path);
  // `path` is `folder` or lies inside it; both resolved.
  static bool isSameOrInside(const std::string& path, const std::string& folder);

 private:
  // Reads the file under its lock, lets `change` change what it holds and
  // writes it back when it says so; false when that failed.
  bool rewrite(const std::function<bool(delivery_folders_file::Document&)>& change);

  fileops::FilePath deliveryFile_;
  std::optional<fileops::FilePath> whitelistFile_;
  std::vector<std::string> everyDownload_;  // besides the whitelist
  std::shared_ptr<logger::logger> logger_;
};
