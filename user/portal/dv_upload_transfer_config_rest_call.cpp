#include "user/portal/dv_upload_transfer_config_rest_call.h"

#include <stdlib.h>
#include <strings.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "foundation/fileops/file_stat_unix.h"
#include "user/portal/portal_rest_words.h"

namespace {

// The character the escape at `at` stands for, or 0 when there is none.
char escapeAt(const std::string& text, std::size_t at, std::size_t end) {
  if (end - at < 4 || text[at] != '\\' || text[at + 1] != 'x') return 0;
  const char* digits = text.c_str() + at + 2;
  if (strncasecmp(digits, "5c", 2) == 0) return '\\';
  if (strncasecmp(digits, "0d", 2) == 0) return '\r';
  if (strncasecmp(digits, "0a", 2) == 0) return '\n';
  return 0;
}

// The entries of an engine list text as the transfer engine reads them
// (engine/wire/list_entry.h): up to a NUL; separated by backslash, backslash,
// "n" while the rest holds one, else by backslash, "n", else by a line feed;
// empty entries skipped; "\x5c", "\x0d" and "\x0a" decoded.
std::vector<std::string> engineListEntries(const std::string& list) {
  const std::string text = list.substr(0, list.find('\0'));
  std::vector<std::string> entries;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t end = text.find("\\\\n", position);
    std::size_t skip = 3;
    if (end == std::string::npos) end = text.find("\\n", position), skip = 2;
    if (end == std::string::npos) end = text.find('\n', position), skip = 1;
    if (end == std::string::npos) end = text.size(), skip = 0;
    if (end > position) {
      std::string entry;
      for (std::size_t i = position; i < end; ++i) {
        const char decoded = escapeAt(text, i, end);
        entry += decoded != 0 ? decoded : text[i];
        if (decoded != 0) i += 3;
      }
      entries.push_back(entry);
    }
    position = end + skip;
  }
  return entries;
}

}  // namespace

DVUploadTransferConfigRestCall::DVUploadTransferConfigRestCall(
    std::shared_ptr<DVUserSubscription> subscription)
    : DVTransferConfigRestCall(std::move(subscription)),
      logger_(logger::getLogger("DVUploadTransferConfigRestCall")) {}

RestCallInfo DVUploadTransferConfigRestCall::buildRequest() {
  return portalRequest(portal_call_type::kTransferConfigForUpload, portal_rest::kPackage,
                       buildBody());
}

void DVUploadTransferConfigRestCall::setFiles(const std::vector<fileops::FilePath>& files) {
  if (&files != &files_) files_ = files;
}

bool DVUploadTransferConfigRestCall::isSync() const {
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
  Json::Value files;
  try {
    for (const fileops::FilePath& file : files_) {
      Json::Value entry(Json::objectValue);
      entry[portal_rest::kFileName] = file.toString();
      entry[portal_rest::kName] = file.getFileName();
      entry[portal_rest::kFileSize] = Json::UInt64(getSize(file));
      entry[portal_rest::kIsDirectory] = isDirectory(file);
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
  request.setRootValue(portal_rest::kMonitorFolder,
                       subscription_->getPortalSubscription()->getFolder());
}

std::shared_ptr<AutoDeliveryTransferRequest> DVUploadTransferConfigRestCall::handleResponse(
    const std::string& answer) {
  std::shared_ptr<AutoDeliveryTransferRequest> request =
      DVTransferConfigRestCall::handleResponse(answer);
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
  std::unique_ptr<char, decltype(&::free)> real(
      folder.empty() ? nullptr : ::realpath(folder.c_str(), nullptr), &::free);
  if (!real) {
    refused = folder;
    return false;
  }
  const std::string root = real.get();
  const std::string prefix = root == "/" ? root : root + "/";
  for (const std::string& entry : engineListEntries(files)) {
    std::error_code error;
    const fs::path resolved =
        entry.empty() || entry.front() != '/' ? fs::path() : fs::weakly_canonical(entry, error);
    const std::string path = resolved.string();
    const bool inside = !error && !path.empty() && (path == root || path.rfind(prefix, 0) == 0);
    if (!inside) {
      refused = entry;
      return false;
    }
  }
  return true;
}
