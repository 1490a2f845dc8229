/*
 * Decides whether a transfer folder is usable and renders the configuration as a payload or log
 * text. The member checks choose folder and access mode by transferDirection(), then use the
 * static path helpers. As that getter returns kNone, both direction switches end in false, while
 * the static helpers still test real paths.
 */
#include "user/ui/user_interface_configuration.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

UserTransferConfiguration::UserTransferConfiguration()
    : logger_(logger::getLogger("UserTransferConfiguration")) {}

UserTransferConfiguration::~UserTransferConfiguration() {
  if (logger_ && logger_->isEnabled(logger::TRACE)) logger_->trace("DELETED ", description());
}

bool UserTransferConfiguration::hasRequiredPermissionForLocalTransferFolder() const {
  switch (transferDirection()) {
    case kUpload: return isLocalUploadFolderValid();
    case kDownload: return isLocalDownloadFolderValid();
    default: return false;
  }
}

bool UserTransferConfiguration::pathHasRequiredPermissionForLocalTransferFolder(
    const std::string& path) const {
  switch (transferDirection()) {
    case kDownload: return isWritableFolderAtPath(path);
    case kUpload: return isReadableFolderAtPath(path);
    default: return false;
  }
}

bool UserTransferConfiguration::isReadableFolderAtPath(const std::string& path) {
  // access() checks with the real user ID, and a failure of any kind, such as a missing path,
  // gives false.
  return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

bool UserTransferConfiguration::isWritableFolderAtPath(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), W_OK) == 0;
}

std::string UserTransferConfiguration::validFolderFromRequestedFolder(const std::string& requested,
                                                                      const std::string& fallback) {
  std::error_code error;
  // The error_code overload yields false on failure instead of throwing; the fallback is returned
  // unchecked.
  return std::filesystem::is_directory(requested, error) ? requested : fallback;
}

std::map<std::string, std::string> UserTransferConfiguration::toPayload() const {
  std::map<std::string, std::string> payload{{"folder", hotFolder()}, {"destfolder", destFolder()}};
  // While hasUserSelectedPortal() is false, the payload holds just the two folder entries.
  if (hasUserSelectedPortal()) {
    payload["monitorID"] = portalID();
    payload["transferDirection"] = direction();
  }
  return payload;
}

std::string UserTransferConfiguration::description() const {
  return "UserTransferConfiguration[ direction=" + direction() + "; folder=" + folder() +
         "; localUploadFolder=" + hotFolder() + "; localDownloadFolder=" + destFolder() +
         "; portalId=" + portalID() + "; ]";
}

// OR keeps bits already set: 0 becomes 1, and a repeated call leaves 1.
void ExecutionConfiguration::inititalize() { executionModeMask_ |= BrowserInteractive; }
