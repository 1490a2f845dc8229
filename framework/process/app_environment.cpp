/*
 * Builds the paths below the data and log folders by appending fixed names to folders that the
 * platform's subclass supplies through virtual getters. The getters nest, so a saved manifest path
 * goes through the manifest folder to the data folder, and a subclass that overrides the data
 * folder moves everything below it. Most results are paths only, with no check that anything
 * exists there.
 */
#include "framework/process/app_environment.h"

#include <exception>

#include "framework/process/linux_app_environment.h"

std::shared_ptr<AppEnvironment> AppEnvironment::create() { return std::make_shared<LinuxAppEnvironment>(); }

AppEnvironment::AppEnvironment() : logger_(logger::getLogger("AppEnvironment")) {}

// The base arrives by value because append changes its object in place; the caller's path stays as
// it was.
fileops::FilePath AppEnvironment::joined(fileops::FilePath base, const std::string& child) {
  base.append(child);
  return base;
}

fileops::FilePath AppEnvironment::getTransferLogFolder() const {
  fileops::FilePath folder = getLogFolder();
  folder.append(getAppFolderName());
  folder.append("Transfers");
  return folder;
}

fileops::FilePath AppEnvironment::getUpdatesFolder() const { return joined(getDataFolder(), "Updates"); }

fileops::FilePath AppEnvironment::getManifestFolder() const { return joined(getDataFolder(), "Manifest"); }

fileops::FilePath AppEnvironment::getSavedManifestFolder() const { return joined(getManifestFolder(), "saved"); }

fileops::FilePath AppEnvironment::getInteractiveManifestFolder() const {
  return joined(getManifestFolder(), "interactive");
}

fileops::FilePath AppEnvironment::getTempManifestFolder() const { return joined(getManifestFolder(), "temp"); }

fileops::FilePath AppEnvironment::getExclusionFolder() const { return joined(getDataFolder(), "Exclusion"); }

fileops::FilePath AppEnvironment::getSslFolder() const {
  fileops::FilePath folder = joined(getDataFolder(), "openssl");
  // A folder already there is returned with its mode unchanged. The key and certificate getters
  // come through here, so merely asking for either path can create the folder.
  if (!folder.exists()) folder.createPrivateFolder();
  return folder;
}

fileops::FilePath AppEnvironment::getSslKeyFile() const { return joined(getSslFolder(), "key.pem"); }

fileops::FilePath AppEnvironment::getSslCertFile() const { return joined(getSslFolder(), "cert.pem"); }

std::vector<std::string> AppEnvironment::getDefaultWhitelistFolders() const {
  std::vector<std::string> folders;
  try {
    folders.push_back(getDownloadsFolder().toString());
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Failed to add Downloads folder to whitelist. ", e.what());
  }
  return folders;
}
