#pragma once
// The product's locations on Linux, following the XDG folders of the user
// (every path honours HOME and the XDG variables):
// - configuration and whitelist files in $XDG_CONFIG_HOME/Brevanto;
// - data in $XDG_DATA_HOME/Brevanto;
// - log files in $XDG_STATE_HOME/Brevanto/logs, transfer logs in its
//   Transfers folder;
// - programs in <prefix>/bin, the prefix being the folder above the running
//   program's bin folder.

#include <memory>

#include "framework/process/app_environment.h"
#include "platform/program_location.h"

class LinuxAppEnvironment : public AppEnvironment {
 public:
  LinuxAppEnvironment();
  explicit LinuxAppEnvironment(std::shared_ptr<const platform::ProgramLocation> program);

  fileops::FilePath getDataFolder() const override;
  fileops::FilePath getConfigFilePath() const override;
  fileops::FilePath getWhitelistFilePath() const override;
  fileops::FilePath getBackupFolder() const override;
  // $XDG_STATE_HOME/Brevanto.
  fileops::FilePath getLogFolder() const override;
  // "logs".
  fileops::FilePath getAppFolderName() const override;
  // The install prefix; when the running program does not lie in a bin
  // folder, the prefix the product was built for, with a WARN line.
  fileops::FilePath getLauncherBundlePath() const override;
  fileops::FilePath getWatchdogExecutablePath() const override;
  fileops::FilePath getUserExecutablePath() const override;
  fileops::FilePath getClientExecutablePath() const override;
  fileops::FilePath getDownloadsFolder() const override;
  // $XDG_DATA_HOME.
  fileops::FilePath getApplicationSupportFolder() const override;

  fileops::FilePath getLauncherExecutablePath() const;

 private:
  fileops::FilePath programPath(const char* name) const;

  std::shared_ptr<const platform::ProgramLocation> program_;
};
