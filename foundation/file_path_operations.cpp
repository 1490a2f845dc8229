/*
 * Turns a path as a user may write it into a full one by text work alone. expandPath first puts
 * the home or current directory in front where needed, then splits off a network host, and last
 * resolves "." and ".." element by element. The folder lookups fall back to the root path with a
 * warning, so expansion still has a base when they fail.
 */
#include "foundation/fileops/file_path_operations.h"

#include <boost/filesystem/path.hpp>

#include <deque>
#include <exception>
#include <filesystem>

#include "platform/linux_app_path_resolver.h"
#include "platform/xdg_folders.h"

namespace {

const char kSeparator[] = "/";
const char kCurrent[] = ".";
const char kParent[] = "..";
const char kHome[] = "~";

// `base` followed by `rest` (empty or beginning with "/"), with one separator
// where they meet even when `base` ends in one: a home or current directory
// of "/" must not turn "/x" into the network name "//x".
std::string joined(const std::string& base, const std::string& rest) {
  if (!base.empty() && base.back() == '/' && !rest.empty() && rest.front() == '/') return base + rest.substr(1);
  return base + rest;
}

}  // namespace

FilePathOperations::FilePathOperations() : logger_(logger::getLogger("FilePathOperations")) {}

std::string FilePathOperations::getCurrentDirectory() const {
  try {
    // canonical resolves links, and either call throws if the current directory has been removed.
    return std::filesystem::canonical(std::filesystem::current_path()).string();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn("Could not resolve current path. Using default \"", getRootPath(), "\". Error: ", e.what());
    }
    return getRootPath();
  }
}

bool FilePathOperations::isRelativePath(const std::string& path) const {
  if (path.empty()) return false;
  if (path == kCurrent || path.starts_with(std::string(kCurrent) + kSeparator)) return true;
  if (path == kParent || path.starts_with(std::string(kParent) + kSeparator)) return true;
  // A leading "~" counts as not relative, which keeps the current directory from being put before
  // it.
  if (path.starts_with(getRootPath()) || path.starts_with(kHome)) return false;
  return true;
}

bool FilePathOperations::containsRelativeItems(const std::string& path) const {
  return path.find("/../") != std::string::npos || path.starts_with(kHome);
}

std::string FilePathOperations::homeFolder() const {
  std::string home = LinuxAppPathResolver().getEnvironmentVariable("HOME");
  // An unset, empty or relative HOME is passed over for the platform's own lookup.
  if (home.starts_with('/')) return home;
  try {
    return platform::homeFolder().string();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn("No home folder. Using default \"", getRootPath(), "\". Error: ", e.what());
    }
    return getRootPath();
  }
}

std::string FilePathOperations::expandPath(const fileops::FilePath& path) const {
  const std::string root = getRootPath();
  std::string p = path.toString();
  // Empty text means the root here, not the current directory.
  if (p.empty() || p == root) return root;
  if (p == kHome) return homeFolder();
  if (p.starts_with(std::string(kHome) + kSeparator)) {
    p = joined(homeFolder(), p.substr(1));
  } else if (isRelativePath(p)) {
    const std::string cwd = getCurrentDirectory();
    if (p == kCurrent || p.starts_with(std::string(kCurrent) + kSeparator)) {
      // Drops only the dot: with current directory "/w", "./x/../y" becomes "/w/x/../y", and the
      // loop below reduces it to "/w/y".
      p = joined(cwd, p.substr(1));
    } else {
      p = joined(cwd, kSeparator + p);
    }
  }

  // A network name keeps its "//host/" in front of everything.
  std::string prefix = root;
  if (p.starts_with("//")) {
    std::size_t third = p.find('/', 2);
    if (third == std::string::npos) {
      prefix.clear();
    } else {
      // "//host/share/x" splits into the prefix "//host/" and "share/x". The host is not among the
      // elements, so ".." cannot remove it.
      prefix = p.substr(0, third + 1);
      p = p.substr(third + 1);
    }
    if (prefix.empty()) prefix = root;
  }

  std::deque<std::string> kept;  // each element followed by a separator entry
  for (const boost::filesystem::path& element : boost::filesystem::path(p)) {
    const std::string name = element.string();
    // Skips the root element, and the "." or empty element that boost yields for a trailing slash.
    if (name == kSeparator || name.empty() || name == kCurrent) continue;
    if (name == kParent) {
      // Names and separators are pushed in pairs, so two entries are one folder to drop. With none
      // left, ".." is ignored with a warning and the result stays at the prefix. Links are not
      // looked at: "a/.." vanishes even where "a" is a link.
      if (kept.size() >= 2) {
        kept.pop_back();
        kept.pop_back();
      } else if (logger_->isEnabled(logger::WARN)) {
        logger_->warn("Went above root with relative path: ", p);
      }
      continue;
    }
    kept.push_back(name);
    kept.push_back(kSeparator);
  }
  // Removes the last separator, so "/a/b/" ends as "/a/b"; with nothing kept the prefix alone is
  // returned.
  if (!kept.empty()) kept.pop_back();

  std::string result = prefix;
  for (const std::string& entry : kept) result += entry;
  return result;
}
