/*
 * Compares a file's name with the configured exclusion list, and applies the same check to each
 * entry of a folder until one is found that is not excluded. Every check fetches the list anew, so
 * configuration changes take effect at the next call.
 */
#include "foundation/config/exclusion_file_stat.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"

ExclusionFileStat::ExclusionFileStat(const fileops::FilePath& path)
    : path_(path), logger_(logger::getLogger("ExclusionFileStat")) {}

bool ExclusionFileStat::isExcluded() { return isExcluded(path_); }

bool ExclusionFileStat::isExcluded(const fileops::FilePath& path) {
  // Overwrites the member on each call, so one object must not be used by two threads at once.
  exclusionList_ = ioc::Container::get<IJsonConfig>()->getAutomaticExclusionList();
  std::string name = path.getFileName();
  // Only the name is lowered; list entries must already be lower case to match.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool excluded = std::find(exclusionList_.begin(), exclusionList_.end(), name) != exclusionList_.end();
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("checking if ", name, " is in the exclusion list: ", excluded ? 1 : 0);
  }
  return excluded;
}

bool ExclusionFileStat::emptyExceptForExcludedFiles() {
  try {
    for (const auto& entry : std::filesystem::directory_iterator(path_.getStdPath())) {
      // Tested before the name, so a sub-folder counts even if its name is on the list.
      if (entry.is_directory()) return false;  // links followed
      if (!isExcluded(fileops::FilePath(entry.path().string()))) return false;
    }
    return true;
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error(" exception in emptyExceptForExcludedFiles ", e.what());
    return true;
  }
}
