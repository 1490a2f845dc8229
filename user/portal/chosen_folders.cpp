#include "user/portal/chosen_folders.h"

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "foundation/config/delivery_folders_file.h"
#include "foundation/config/path_whitelist_config.h"
#include "foundation/fileops/file_lock.h"
#include "foundation/fileops/file_path_operations.h"
#include "foundation/fileops/file_writer.h"
#include "foundation/format/json_forms.h"

namespace {

constexpr char kLockSuffix[] = ".lock";
// Holders only read and replace one small file.
constexpr std::chrono::milliseconds kLockBound{2000};

// The whitelist as its owner keeps it; this class only reads it, and never
// rewrites it in the reading.
class ReadOnlyWhitelist : public PathWhitelistConfig {
 public:
  using PathWhitelistConfig::PathWhitelistConfig;
  bool store() override { return true; }
};

fileops::FilePath lockFileOf(const fileops::FilePath& file) {
  return fileops::FilePath(file.toString() + kLockSuffix);
}

}  // namespace

ChosenFolders::ChosenFolders(const AppEnvironment& environment)
    : ChosenFolders(environment.getWhitelistFilePath(),
                    delivery_folders_file::besideWhitelist(environment.getWhitelistFilePath()),
                    environment.getDefaultWhitelistFolders()) {}

ChosenFolders::ChosenFolders(fileops::FilePath whitelistFile, fileops::FilePath deliveryFile,
                             std::vector<std::string> defaultDestinations)
    : whitelistFile_(std::move(whitelistFile)),
      deliveryFile_(std::move(deliveryFile)),
      defaultDestinations_(std::move(defaultDestinations)),
      logger_(logger::getLogger("ChosenFolders")) {}

std::string ChosenFolders::resolve(const std::string& path) {
  static const FilePathOperations operations;
  if (path.empty() || operations.isRelativePath(path)) return {};
  const std::string expanded =
      path[0] == '~' ? operations.expandPath(fileops::FilePath(path)) : path;
  if (expanded.empty() || expanded[0] != '/') return {};
  std::error_code error;
  // Links of the part that exists are followed: a link cannot lead out.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(expanded, error);
  if (error) resolved = std::filesystem::path(expanded).lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool ChosenFolders::isSameOrInside(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  const std::string prefix = folder == "/" ? folder : folder + "/";
  return path == folder || path.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> ChosenFolders::readDeliveryFolders() const {
  std::vector<std::string> folders;
  const auto stored = delivery_folders_file::read(deliveryFile_);
  if (!stored) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("the chosen auto-delivery folders cannot be read: ", deliveryFile_.toString());
    return folders;
  }
  for (const std::string& entry : *stored) {
    if (!resolve(entry).empty()) folders.push_back(entry);
  }
  return folders;
}

void ChosenFolders::addDeliveryFolder(const std::string& folder) {
  const std::string resolved = resolve(folder);
  if (resolved.empty()) return;
  fileops::FilePath(deliveryFile_.getParentPath()).createPrivateFolder();
  const FileLock lock(lockFileOf(deliveryFile_), kLockBound);
  if (!lock.locked()) return;  // logged by the lock
  std::vector<std::string> folders = readDeliveryFolders();
  folders.erase(std::remove(folders.begin(), folders.end(), resolved), folders.end());
  folders.insert(folders.begin(), resolved);
  if (folders.size() > kMaxDeliveryFolders) folders.resize(kMaxDeliveryFolders);
  Json::Value document(Json::objectValue);
  Json::Value& list = document[delivery_folders_file::kFolders] = Json::Value(Json::arrayValue);
  for (const std::string& entry : folders) list.append(entry);
  if (!FileWriter(json_forms::styled(document), deliveryFile_).write(true)) return;
  if (logger_->isEnabled(logger::INFO))
    logger_->info("auto-delivery folder chosen on this machine: ", resolved);
}

std::vector<std::string> ChosenFolders::deliveryFolders() const {
  std::vector<std::string> resolved;
  for (const std::string& folder : readDeliveryFolders()) resolved.push_back(resolve(folder));
  return resolved;
}

bool ChosenFolders::isDeliveryFolder(const std::string& folder) const {
  const std::string resolved = resolve(folder);
  if (resolved.empty()) return false;
  const std::vector<std::string> folders = deliveryFolders();
  return std::find(folders.begin(), folders.end(), resolved) != folders.end();
}

std::vector<std::string> ChosenFolders::destinations() const {
  ReadOnlyWhitelist whitelist(whitelistFile_);
  whitelist.initialize();
  std::vector<std::string> listed = whitelist.getPaths();
  listed.insert(listed.end(), defaultDestinations_.begin(), defaultDestinations_.end());
  std::vector<std::string> resolved;
  for (const std::string& folder : listed) {
    const std::string text = resolve(folder);
    if (!text.empty()) resolved.push_back(text);
  }
  return resolved;
}

bool ChosenFolders::holds(const std::string& folder) const {
  const std::string resolved = resolve(folder);
  if (resolved.empty()) return false;
  std::vector<std::string> chosen = destinations();
  const std::vector<std::string> delivery = deliveryFolders();
  chosen.insert(chosen.end(), delivery.begin(), delivery.end());
  return std::any_of(chosen.begin(), chosen.end(), [&](const std::string& candidate) {
    return isSameOrInside(resolved, candidate);
  });
}
