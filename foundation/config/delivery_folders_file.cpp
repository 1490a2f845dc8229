#include "foundation/config/delivery_folders_file.h"

#include <json/value.h>

#include <filesystem>

#include "foundation/fileops/file_reader.h"
#include "foundation/format/json_forms.h"

namespace delivery_folders_file {

namespace {

std::vector<std::string> texts(const Json::Value& list) {
  std::vector<std::string> out;
  for (const Json::Value& entry : list) {
    if (entry.isString()) out.push_back(entry.asString());
  }
  return out;
}

}  // namespace

fileops::FilePath besideWhitelist(const fileops::FilePath& whitelistFile) {
  return fileops::FilePath(
      (std::filesystem::path(whitelistFile.toString()).parent_path() / kFileName).string());
}

std::optional<Document> readDocument(const fileops::FilePath& file) {
  Document stored;
  if (!file.exists()) return stored;
  std::string text;
  Json::Value document;
  if (!FileReader(file).readAll(text, true) || !json_forms::read(text, document) ||
      !document.isObject()) {
    return std::nullopt;
  }
  const Json::Value& folders = document[kFolders];
  const Json::Value& subscriptions = document[kSubscriptions];
  if (!(folders.isArray() || (folders.isNull() && subscriptions.isObject())) ||
      !(subscriptions.isObject() || subscriptions.isNull())) {
    return std::nullopt;
  }
  stored.unbound = texts(folders);
  if (subscriptions.isObject()) {
    for (const std::string& id : subscriptions.getMemberNames()) {
      if (subscriptions[id].isArray()) stored.bySubscription[id] = texts(subscriptions[id]);
    }
  }
  // What an earlier version never wrote, or anything but text, names no site.
  const Json::Value& setUpBy = document[kSetUpBy];
  if (setUpBy.isObject()) {
    for (const std::string& id : setUpBy.getMemberNames()) {
      if (setUpBy[id].isString()) stored.setUpBy[id] = setUpBy[id].asString();
    }
  }
  return stored;
}

}  // namespace delivery_folders_file
