#pragma once
// The one place where the product's folders and files on the user's machine,
// and the locations of its programs, are defined: every program asks here
// instead of building a path. The layout below the data and log folders is
// the same everywhere; LinuxAppEnvironment gives the folders themselves.
// Environments hold no state; paths are worked out anew at every call.

#include <memory>
#include <string>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class AppEnvironment {
 public:
  // A new environment of this platform.
  static std::shared_ptr<AppEnvironment> create();

  AppEnvironment();
  virtual ~AppEnvironment() = default;

  virtual fileops::FilePath getDataFolder() const = 0;
  virtual fileops::FilePath getConfigFilePath() const = 0;
  virtual fileops::FilePath getWhitelistFilePath() const = 0;
  // Empty: nothing keeps backups here.
  virtual fileops::FilePath getBackupFolder() const = 0;
  virtual fileops::FilePath getLogFolder() const = 0;
  // Joined to the log folder: the folder of every program's log file.
  virtual fileops::FilePath getAppFolderName() const = 0;
  // Log folder / application folder name / "Transfers"; may not exist.
  virtual fileops::FilePath getTransferLogFolder() const;
  // The folder the product is installed in.
  virtual fileops::FilePath getLauncherBundlePath() const = 0;
  virtual fileops::FilePath getWatchdogExecutablePath() const = 0;
  virtual fileops::FilePath getUserExecutablePath() const = 0;
  virtual fileops::FilePath getClientExecutablePath() const = 0;
  virtual fileops::FilePath getDownloadsFolder() const = 0;
  virtual fileops::FilePath getApplicationSupportFolder() const = 0;

  fileops::FilePath getUpdatesFolder() const;
  fileops::FilePath getManifestFolder() const;
  fileops::FilePath getSavedManifestFolder() const;
  fileops::FilePath getInteractiveManifestFolder() const;
  fileops::FilePath getExclusionFolder() const;
  // The folder of the local links' credentials: the only one created here,
  // private (mode 0700) with any missing parents, whenever it is asked for.
  fileops::FilePath getSslFolder() const;
  fileops::FilePath getSslKeyFile() const;
  fileops::FilePath getSslCertFile() const;
  // The downloads folder, added to the destination folders the user chose;
  // empty (with an ERROR line) when it cannot be found.
  std::vector<std::string> getDefaultWhitelistFolders() const;

 protected:
  static fileops::FilePath joined(fileops::FilePath base, const std::string& child);

  std::shared_ptr<logger::logger> logger_;
};
