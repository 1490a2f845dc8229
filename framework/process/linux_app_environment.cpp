/*
 * Composes the product's paths from two sources: the user's XDG and home folders for files, and
 * the location of the running program for executables. The executable getters go through
 * programPath, which builds on the prefix found by getLauncherBundlePath. The class keeps no
 * computed path, so each call works its answer out again.
 */
#include "framework/process/linux_app_environment.h"

#include "foundation/module/process_names.h"
#include "platform/xdg_folders.h"

#ifndef BREVANTO_INSTALL_PREFIX
// A fallback that the build can replace by defining the macro itself.
#define BREVANTO_INSTALL_PREFIX "/usr/local"
#endif

namespace {

const char kAppFolderName[] = "Brevanto";
const char kLogSubfolder[] = "logs";
const char kConfigFileName[] = "BrevantoClient.json";
const char kWhitelistFileName[] = "DownloadFolderWhitelist.json";
const char kProgramFolder[] = "bin";

fileops::FilePath productFolderIn(const std::filesystem::path& base) {
  return fileops::FilePath((base / kAppFolderName).string());
}

}  // namespace

LinuxAppEnvironment::LinuxAppEnvironment() : LinuxAppEnvironment(std::make_shared<platform::LinuxProgramLocation>()) {}

// The location must not be null, because getLauncherBundlePath uses it without a test.
LinuxAppEnvironment::LinuxAppEnvironment(std::shared_ptr<const platform::ProgramLocation> program)
    : program_(std::move(program)) {}

fileops::FilePath LinuxAppEnvironment::getApplicationSupportFolder() const {
  return fileops::FilePath(platform::dataHome().string());
}

fileops::FilePath LinuxAppEnvironment::getDataFolder() const { return productFolderIn(platform::dataHome()); }

fileops::FilePath LinuxAppEnvironment::getConfigFilePath() const {
  return joined(productFolderIn(platform::configHome()), kConfigFileName);
}

fileops::FilePath LinuxAppEnvironment::getWhitelistFilePath() const {
  return joined(productFolderIn(platform::configHome()), kWhitelistFileName);
}

// An empty path stands for having no backup folder.
fileops::FilePath LinuxAppEnvironment::getBackupFolder() const { return fileops::FilePath(); }

fileops::FilePath LinuxAppEnvironment::getLogFolder() const { return productFolderIn(platform::stateHome()); }

// A bare relative name, unlike the full paths of the other getters.
fileops::FilePath LinuxAppEnvironment::getAppFolderName() const { return fileops::FilePath(kLogSubfolder); }

fileops::FilePath LinuxAppEnvironment::getDownloadsFolder() const {
  // Takes the fixed name under the home folder; a downloads folder that the user has configured
  // elsewhere is not looked up here.
  return fileops::FilePath((platform::homeFolder() / "Downloads").string());
}

fileops::FilePath LinuxAppEnvironment::getLauncherBundlePath() const {
  const std::filesystem::path program = program_->executablePath();
  // A program at /opt/app/bin/tool gives the prefix /opt/app, while one at /home/u/build/tool does
  // not lie in a bin folder and gets the default. The first test also covers an empty path.
  if (program.has_parent_path() && program.parent_path().filename() == kProgramFolder) {
    return fileops::FilePath(program.parent_path().parent_path().string());
  }
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Failed to get Brevanto App bundle path. Using default: ", BREVANTO_INSTALL_PREFIX);
  }
  return fileops::FilePath(BREVANTO_INSTALL_PREFIX);
}

// With the default prefix the result is /usr/local/bin/name, and the warning is logged again on
// every call.
fileops::FilePath LinuxAppEnvironment::programPath(const char* name) const {
  fileops::FilePath path = getLauncherBundlePath();
  path.append(kProgramFolder);
  path.append(name);
  return path;
}

fileops::FilePath LinuxAppEnvironment::getWatchdogExecutablePath() const {
  return programPath(process_names::kWatchdog);
}

fileops::FilePath LinuxAppEnvironment::getUserExecutablePath() const {
  return programPath(process_names::kUser);
}

fileops::FilePath LinuxAppEnvironment::getClientExecutablePath() const {
  return programPath(process_names::kClient);
}

fileops::FilePath LinuxAppEnvironment::getLauncherExecutablePath() const {
  return programPath(process_names::kLauncherProgram);
}
