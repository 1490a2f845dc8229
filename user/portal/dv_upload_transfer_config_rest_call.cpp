/*
 * Asks the portal for the configuration of an upload and checks which local files the answer wants
 * read. setFiles stores the list that buildBody later describes to the portal, so it comes before
 * send. The answer first passes the base class's checks; then sourcesInsideFolder resolves each
 * listed source and compares it with the watched folder. One source outside that folder refuses
 * the whole upload.
 */
#include "user/portal/dv_upload_transfer_config_rest_call.h"

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "foundation/fileops/file_stat_unix.h"
#include "requests/engine_list.h"
#include "user/portal/portal_rest_words.h"

DVUploadTransferConfigRestCall::DVUploadTransferConfigRestCall(
    std::shared_ptr<DVUserSubscription> subscription)
    : DVTransferConfigRestCall(std::move(subscription)),
      logger_(logger::getLogger("DVUploadTransferConfigRestCall")) {}

RestCallInfo DVUploadTransferConfigRestCall::buildRequest() {
  return portalRequest(RestCallType::transferConfigForUpload, portal_rest::kPackage, buildBody());
}

void DVUploadTransferConfigRestCall::setFiles(const std::vector<fileops::FilePath>& files) {
  // The list is replaced, not extended, so files of an earlier call do not go out again. Passing
  // the call's own list leaves it as it is.
  if (&files != &files_) files_ = files;
}

bool DVUploadTransferConfigRestCall::isSync() const {
  // The size test has to come first, since front() on an empty vector is undefined. With the
  // folder "/data/out", the single entry "/data/out" gives true, while "/data/out/a" or two
  // entries give false.
  return files_.size() == 1 &&
         files_.front().toString() == subscription_->getPortalSubscription()->getFolder();
}

bool DVUploadTransferConfigRestCall::isDirectory(const fileops::FilePath& path) {
  return fileops::FileStatUnix(path).isDirectory();
}

std::uint64_t DVUploadTransferConfigRestCall::getSize(const fileops::FilePath& path) {
  return fileops::FileStatUnix(path).getSize();
}

Json::Value DVUploadTransferConfigRestCall::serializeFilesToJson() {
  // Starts as a null value and becomes an array with the first append, so an empty file list is
  // sent as null and not as [].
  Json::Value files;
  try {
    for (const fileops::FilePath& file : files_) {
      Json::Value entry(Json::objectValue);
      entry[portal_rest::kFileName] = file.toString();
      entry[portal_rest::kName] = file.getFileName();
      entry[portal_rest::kFileSize] = Json::UInt64(getSize(file));
      entry[portal_rest::kIsDirectory] = isDirectory(file);
      // Appended only once size and type have been read, so an exception from either leaves no
      // half-filled entry. It also ends the loop: if the second of three files throws, the list
      // holds just the first.
      files.append(entry);
    }
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("file from the event", masked(files));
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("serializeFilesToJson failed with error: ", e.what());
  }
  return files;
}

Json::Value DVUploadTransferConfigRestCall::buildBody() {
  const auto portal = subscription_->getPortalSubscription();
  Json::Value body(Json::objectValue);
  body[portal_rest::kPortalId] = portal->getPortalUrl();
  body[portal_rest::kPortalFolder] = portal->getPortalFolder();
  body[portal_rest::kMemberFolderPath] = portal->getMemberFolderPath();
  body[portal_rest::kSender] = subscription_->getEmailAddress();
  body[portal_rest::kIsSync] = isSync();
  body[portal_rest::kFiles] = serializeFilesToJson();
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("DV upload transfer config REST call body: ", masked(body));
  return body;
}

void DVUploadTransferConfigRestCall::customizeRequest(AutoDeliveryTransferRequest& request) {
  // The base class calls this before the source check in handleResponse, so a request that is
  // refused there already has its folder set.
  request.setRootValue(portal_rest::kMonitorFolder,
                       subscription_->getPortalSubscription()->getFolder());
}

std::shared_ptr<AutoDeliveryTransferRequest> DVUploadTransferConfigRestCall::handleResponse(
    const std::string& answer) {
  std::shared_ptr<AutoDeliveryTransferRequest> request =
      DVTransferConfigRestCall::handleResponse(answer);
  // A null or flagged request goes back unchanged, since neither is a configuration whose sources
  // could be checked. For the others the check below is needed because refusedMember accepts the
  // file list by its name alone, without looking at the paths.
  if (!request || request->hasNoFolderAccess()) return request;
  std::string refused;
  if (!sourcesInsideFolder(request->getConfigString(portal_rest::kEngineFiles),
                           subscription_->getPortalSubscription()->getFolder(), refused)) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error(
          "Upload refused: the portal's configuration names a file outside the watched folder: ",
          refused);
    }
    return nullptr;
  }
  return request;
}

bool DVUploadTransferConfigRestCall::sourcesInsideFolder(const std::string& files,
                                                         const std::string& folder,
                                                         std::string& refused) {
  namespace fs = std::filesystem;
  refused.clear();
  // realpath allocates the result when its buffer is null, so the pointer frees it on every
  // return. An empty or unresolvable folder gives null and refuses the upload. Resolving the
  // folder matters because the entries are resolved too; a folder reached through a symbolic link
  // would otherwise match none of them.
  std::unique_ptr<char, decltype(&::free)> real(
      folder.empty() ? nullptr : ::realpath(folder.c_str(), nullptr), &::free);
  if (!real) {
    refused = folder;
    return false;
  }
  const std::string root = real.get();
  // The closing slash keeps "/data/out2/a" from passing as part of "/data/out". The root directory
  // already ends in one, and "//" would match no resolved path.
  const std::string prefix = root == "/" ? root : root + "/";
  for (const std::string& entry : engine_list::entries(files)) {
    std::error_code error;
    // An empty or relative entry becomes the empty path and is refused. weakly_canonical follows
    // links in the part that exists and tidies the rest, so a missing file can be judged as well:
    // "/data/out/../x" becomes "/data/x" and falls outside "/data/out".
    const fs::path resolved =
        entry.empty() || entry.front() != '/' ? fs::path() : fs::weakly_canonical(entry, error);
    const std::string path = resolved.string();
    // rfind with position 0 tests only the start of the path. The folder itself is accepted
    // through the comparison with root, because it lacks the closing slash of the prefix.
    const bool inside = !error && !path.empty() && (path == root || path.rfind(prefix, 0) == 0);
    if (!inside) {
      // Reports the entry as the portal wrote it, not its resolved form.
      refused = entry;
      return false;
    }
  }
  // A list without entries also ends here and is accepted.
  return true;
}
