#pragma once
// The folders the user chose on this machine: the one place that knows
// them, for every check that must tell a folder the user chose from one a
// page, a link or the portal named.
//
// - Download destinations: the destination-folder whitelist (the page's
//   folder chooser and a "yes" to the destination question add to it; the
//   browser API's folder detector writes it), and Downloads.
// - Auto-delivery folders: the folders the user picked in a subscription's
//   folder chooser ("autodeliveryfolderselect"), in a file of their own
//   beside the whitelist ("AutoDeliveryFolders.json", {"folders": [...]}).
//
// Folders are compared resolved ("~" expanded, "." and ".." and the links of
// the existing part resolved). Every question reads the files again and
// every addition rewrites its file under the product's file lock, so any
// number of these objects, threads and programs share one list.

#include <memory>
#include <string>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "framework/process/app_environment.h"

class ChosenFolders {
 public:
  static constexpr std::size_t kMaxDeliveryFolders = 100;

  // The files of this environment.
  explicit ChosenFolders(const AppEnvironment& environment = *AppEnvironment::create());
  ChosenFolders(fileops::FilePath whitelistFile, fileops::FilePath deliveryFile,
                std::vector<std::string> defaultDestinations);

  // The user picked `folder` for an auto-delivery subscription. A relative
  // path is not kept.
  void addDeliveryFolder(const std::string& folder);
  // `folder` is one the user picked for a subscription (the folder itself,
  // not one inside it).
  bool isDeliveryFolder(const std::string& folder) const;
  std::vector<std::string> deliveryFolders() const;
  // The download destinations, resolved: the whitelist's and Downloads.
  std::vector<std::string> destinations() const;

  // A folder a page may have shown: a chosen folder of either kind, or one
  // inside it (where transfers write).
  bool holds(const std::string& folder) const;

  // "~" expanded, made absolute and resolved as far as it exists, without a
  // trailing "/"; empty for a relative or empty path.
  static std::string resolve(const std::string& path);
  // `path` is `folder` or lies inside it; both resolved.
  static bool isSameOrInside(const std::string& path, const std::string& folder);

 private:
  std::vector<std::string> readDeliveryFolders() const;

  fileops::FilePath whitelistFile_;
  fileops::FilePath deliveryFile_;
  std::vector<std::string> defaultDestinations_;
  std::shared_ptr<logger::logger> logger_;
};
