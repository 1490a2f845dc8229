/*
 * Keeps string settings in a map that is loaded once from a JSON file and written back whole on
 * every change. Reads are served from memory, and one mutex covers both the map and the saving.
 */
#include "user/ui/user_defaults.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "foundation/fileops/file_writer.h"
#include "foundation/format/json_forms.h"

UserDefaults::UserDefaults(fileops::FilePath file)
    : file_(std::move(file)), logger_(logger::getLogger("UserDefaults")) {
  std::ifstream in(file_.toString());
  // A file that cannot be opened means empty settings, without a warning.
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  Json::Value root;
  if (!json_forms::parse(text.str(), root) || !root.isObject()) {
    if (logger_->isEnabled(logger::WARN))
      logger_->warn(file_.toString(), " holds no settings, ignored");
    return;
  }
  for (const std::string& key : root.getMemberNames()) {
    // Members that are not strings are left out, and since setString writes only this map, the
    // next save drops them from the file.
    if (root[key].isString()) values_[key] = root[key].asString();
  }
}

std::string UserDefaults::stringForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = values_.find(key);
  // A missing key and a stored empty string look the same to the caller.
  return found == values_.end() ? std::string() : found->second;
}

bool UserDefaults::setString(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The change is made on a copy that replaces values_ only after the write succeeds, so a failed
  // save leaves the old value readable.
  std::map<std::string, std::string> next = values_;
  next[key] = value;
  Json::Value root(Json::objectValue);
  for (const auto& [name, text] : next) root[name] = text;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  std::error_code error;
  // The error is not checked here; if the directory is missing, the write below fails and returns
  // false.
  std::filesystem::create_directories(std::filesystem::path(file_.toString()).parent_path(), error);
  FileWriter writer(Json::writeString(builder, root) + "\n", file_);
  writer.setPrivate();
  if (!writer.write(true)) return false;
  values_ = std::move(next);
  return true;
}
