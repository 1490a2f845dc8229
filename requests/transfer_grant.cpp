/*
 * Writes a grant as JSON, reads it back strictly, and decides whether a path falls under it.
 * fromJson fills a local grant and stops at the first fault with a reason, so a caller gets a
 * whole grant or none. The folder loses its trailing slashes on reading, and allowsSource builds
 * its prefix on that. allowsSource compares paths as text and does not look at the disk.
 */
#include "requests/transfer_grant.h"

#include <algorithm>
#include <filesystem>

#include "foundation/config/path_whitelist_config.h"

namespace {

constexpr char kDirection[] = "direction";
constexpr char kFolder[] = "folder";
constexpr char kFiles[] = "files";
constexpr char kFor[] = "for";
constexpr char kWhom[] = "whom";
constexpr char kOnce[] = "once";

bool absolute(const std::string& path) {
  // A std::string can hold a NUL byte where a C file call would stop, so the path checked would
  // not be the path opened.
  return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos;
}

bool hasDotDot(const std::string& path) {
  const std::filesystem::path parts(path);
  // Compares whole parts: "/a/../b" is caught, "/a/..b" is not.
  return std::any_of(parts.begin(), parts.end(),
                     [](const std::filesystem::path& part) { return part == ".."; });
}

// A lone "/" is kept: "/data//" becomes "/data", "/" stays.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

const char* TransferGrant::word(For who) {
  switch (who) {
    case For::page: return "page";
    case For::link: return "link";
    case For::subscription: return "subscription";
  }
  return "page";
}

Json::Value TransferGrant::toJson() const {
  Json::Value out(Json::objectValue);
  out[kDirection] = transfer_direction::word(direction);
  // Left out when empty, since fromJson accepts a missing folder but refuses an empty text.
  if (!folder.empty()) out[kFolder] = folder;
  if (!files.empty()) {
    Json::Value list(Json::arrayValue);
    for (const std::string& file : files) list.append(file);
    out[kFiles] = list;
  }
  out[kFor] = word(who);
  out[kWhom] = whom;
  out[kOnce] = once;
  return out;
}

std::optional<TransferGrant> TransferGrant::fromJson(const Json::Value& value, std::string& why) {
  if (!value.isObject()) {
    why = "its grant is no object";
    return std::nullopt;
  }
  TransferGrant grant;
  const Json::Value& direction = value[kDirection];
  const std::optional<TransferDirection> named =
      direction.isString() ? transfer_direction::fromWord(direction.asString()) : std::nullopt;
  if (!named) {
    why = "its grant names no direction";
    return std::nullopt;
  }
  grant.direction = *named;
  const Json::Value& folder = value[kFolder];
  if (!folder.isNull()) {
    if (!folder.isString() || !absolute(folder.asString()) || hasDotDot(folder.asString())) {
      why = "its grant's folder is no absolute path";
      return std::nullopt;
    }
    grant.folder = withoutTrailingSlash(folder.asString());
  }
  const Json::Value& files = value[kFiles];
  if (!files.isNull()) {
    if (!files.isArray()) {
      why = "its grant's files are no list";
      return std::nullopt;
    }
    for (const Json::Value& file : files) {
      if (!file.isString() || !absolute(file.asString()) || hasDotDot(file.asString())) {
        why = "its grant names a file by no absolute path";
        return std::nullopt;
      }
      grant.files.push_back(file.asString());
    }
  }
  // An empty files list with no folder ends here too.
  if (grant.folder.empty() && grant.files.empty()) {
    why = "its grant names no folder and no files";
    return std::nullopt;
  }
  const std::string who = value[kFor].isString() ? value[kFor].asString() : std::string();
  if (who == word(For::page)) {
    grant.who = For::page;
  } else if (who == word(For::link)) {
    grant.who = For::link;
  } else if (who == word(For::subscription)) {
    grant.who = For::subscription;
  } else {
    why = "its grant names nobody it is for";
    return std::nullopt;
  }
  grant.whom = value[kWhom].isString() ? value[kWhom].asString() : std::string();
  grant.once = value[kOnce].isBool() && value[kOnce].asBool();
  return grant;
}

bool TransferGrant::holds(const std::string& folder, const std::string& destination) {
  return PathWhitelistConfig::covers(folder, destination);
}

bool TransferGrant::allowsSource(const std::string& source) const {
  if (!absolute(source) || hasDotDot(source)) return false;
  const std::string path = withoutTrailingSlash(source);
  // Files are kept as they came, so the source is looked up both as given and without trailing
  // slashes: "/a/b/" finds "/a/b".
  if (std::find(files.begin(), files.end(), source) != files.end() ||
      std::find(files.begin(), files.end(), path) != files.end())
    return true;
  // An empty folder would make the prefix "/" and so allow every absolute path.
  if (folder.empty()) return false;
  // The added slash keeps "/data/in" from matching "/data/inbox/x". For the root it would give
  // "//", which "/data" does not start with.
  const std::string prefix = folder == "/" ? folder : folder + "/";
  return path == folder || path.compare(0, prefix.size(), prefix) == 0;
}
