#include "foundation/config/delivery_folders_file.h"

#include <json/value.h>

#include <filesystem>

#include "foundation/fileops/file_reader.h"
#include "foundation/format/json_forms.h"

namespace delivery_folders_file {

fileops::FilePath besideWhitelist(const fileops::FilePath& whitelistFile) {
  return fileops::FilePath(
      (std::filesystem::path(whitelistFile.toString()).parent_path() / kFileName).string());
}

std::optional<std::vector<std::string>> read(const fileops::FilePath& file) {
  std::vector<std::string> folders;
  if (!file.exists()) return folders;
  std::string text;
  Json::Value document;
  if (!FileReader(file).readAll(text, true) || !json_forms::read(text, document) ||
      !document.isObject() || !document[kFolders].isArray()) {
    return std::nullopt;
  }
  for (const Json::Value& entry : document[kFolders]) {
    if (entry.isString()) folders.push_back(entry.asString());
  }
  return folders;
}

}  // namespace delivery_folders_file
