/*
 * Keeps two maps from path to file version, one for versions delivered and one for versions being
 * sent. take() expands folders, compares what it finds with both maps and claims the rest as
 * sending; delivered() or failed() must later settle each claim. The delivered map is read from
 * its JSON file on first need and written back whole when it changes. One mutex guards the maps
 * and flags, and the walk through folders is done outside it.
 */
#include "user/autodelivery/delivered_files.h"

#include <json/value.h>
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/config/exclusion_file_stat.h"
#include "foundation/fileops/file_writer.h"
#include "foundation/format/json_forms.h"
#include "foundation/format/utf8_text.h"
#include "framework/process/app_environment.h"

namespace {

namespace fs = std::filesystem;

constexpr char kFolder[] = "Delivered";
constexpr char kSuffix[] = ".json";
constexpr char kPath[] = "path";
constexpr char kPathEscaped[] = "pathEscaped";

// The entry's path; none when it has neither form, or a broken escaped one.
std::optional<std::string> pathOf(const Json::Value& entry) {
  if (entry[kPath].isString()) return entry[kPath].asString();
  if (entry[kPathEscaped].isString()) return utf8_text::unescape(entry[kPathEscaped].asString());
  return std::nullopt;
}

// Writes exactly one of the two forms, so the order in which pathOf() tries them does not matter
// for entries stored here.
void setPath(Json::Value& entry, const std::string& path) {
  if (utf8_text::isWellFormed(path)) {
    entry[kPath] = path;
  } else {
    entry[kPathEscaped] = utf8_text::escape(path);
  }
}

bool excluded(const std::string& path) {
  try {
    return ExclusionFileStat(fileops::FilePath(path)).isExcluded();
  } catch (const std::exception&) {
    return false;  // no configuration: nothing is excluded by name
  }
}

// True only for paths below the folder, not for the folder itself: under "/up", "/up/a" counts and
// "/upper/a" does not. The folder must not be empty because of back(); prune() has by then checked
// that it is a directory.
bool isUnder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == '/' || path[folder.size()] == '/');
}

}  // namespace

DeliveredFiles::DeliveredFiles(fileops::FilePath file)
    : file_(std::move(file)), log_(logger::getLogger("DeliveredFiles")) {}

fileops::FilePath DeliveredFiles::fileOf(const std::string& autoDeliveryId) {
  // An empty result switches storage off: loadLocked() and save() both return early on it.
  if (autoDeliveryId.empty()) return fileops::FilePath(std::string());
  const fileops::FilePath folder = AppEnvironment::create()->getDataFolder();
  return fileops::FilePath(folder.toString() + "/" + kFolder + "/" + autoDeliveryId + kSuffix);
}

std::optional<DeliveredFiles::Version> DeliveredFiles::versionOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return std::nullopt;
  Version version;
  version.inode = static_cast<std::uint64_t>(status.st_ino);
  // A folder's own size depends on the file system, so it is left at 0 and a folder is told apart
  // by inode and time alone.
  version.size = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
  // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
  version.modified =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  return version;
}

void DeliveredFiles::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
}

void DeliveredFiles::loadLocked() {
  if (loaded_) return;
  // Set before the reading, so a file that fails to read is not tried again with each call.
  loaded_ = true;
  if (file_.toString().empty()) return;
  std::ifstream in(file_.toString());
  if (!in) return;  // nothing delivered yet
  // The file's existence is enough: even with unreadable content hasHistory() is true, and the
  // first start then relies on the monitor instead of a sync.
  history_ = true;
  std::stringstream text;
  text << in.rdbuf();
  Json::Value root;
  // The order matters: a member may be looked up by name only once the root is known to be an
  // object.
  if (!json_forms::read(text.str(), root) || !root.isObject() || !root["files"].isArray()) {
    if (log_->isEnabled(logger::ERROR)) {
      log_->error("Cannot read the list of delivered files ", file_.toString(),
                  "; what is in the folder is sent again");
    }
    return;
  }
  for (const Json::Value& file : root["files"]) {
    if (!file.isObject() || !file["inode"].isUInt64() || !file["size"].isUInt64() ||
        !file["modified"].isInt64()) {
      // One bad entry costs only itself; its file counts as new. The type checks also keep the
      // conversions below from throwing.
      continue;
    }
    const std::optional<std::string> path = pathOf(file);
    if (!path) continue;
    Version version;
    version.inode = file["inode"].asUInt64();
    version.size = file["size"].asUInt64();
    version.modified = file["modified"].asInt64();
    delivered_[*path] = version;
  }
}

bool DeliveredFiles::hasHistory() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  return history_;
}

bool DeliveredFiles::isKnown(const std::string& path) {
  // Read from the disk before the lock is taken. A known path with another version is not known.
  const auto version = versionOf(path);
  if (!version) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  for (const auto* known : {&delivered_, &sending_}) {
    const auto found = known->find(path);
    if (found != known->end() && found->second == *version) return true;
  }
  return false;
}

// Needs mutex_ held. Since the claim is made at once, a path listed twice in one batch is taken
// only the first time.
void DeliveredFiles::takeOne(const std::string& path, const Version& version,
                             std::vector<Entry>& taken) {
  for (const auto* known : {&delivered_, &sending_}) {
    const auto found = known->find(path);
    if (found != known->end() && found->second == version) return;
  }
  // Replaces an older version still under way: if the file changes during its upload, the new
  // version is claimed beside the old transfer.
  sending_[path] = version;
  taken.push_back(Entry{path, version});
}

std::vector<DeliveredFiles::Entry> DeliveredFiles::take(const std::vector<std::string>& paths) {
  // Looked at before the lock: a large folder is walked without holding it.
  std::vector<Entry> found;
  for (const std::string& path : paths) {
    const auto version = versionOf(path);
    if (!version) continue;
    struct stat status {};
    // The version does not tell a file from a folder, so the type is asked for separately.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      found.push_back(Entry{path, *version});
      continue;
    }
    std::size_t files = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
    // An error ends the walk, but what was found up to then is kept.
    for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
      std::error_code typeError;
      // The link itself is looked at, not its target, so links count as neither folder nor file
      // and are passed over.
      const fs::file_type type = it->symlink_status(typeError).type();
      if (type == fs::file_type::directory) {
        // An empty folder goes as itself, as the watching releases it.
        std::error_code emptyError;
        if (fs::is_empty(it->path(), emptyError) && !emptyError) {
          if (const auto folderVersion = versionOf(it->path().string()))
            found.push_back(Entry{it->path().string(), *folderVersion});
        }
        continue;
      }
      if (type != fs::file_type::regular) continue;
      const std::string file = it->path().string();
      if (excluded(file)) continue;
      if (const auto fileVersion = versionOf(file)) {
        found.push_back(Entry{file, *fileVersion});
        ++files;
      }
    }
    // Only files are counted. A folder with a.txt and an empty subfolder b yields those two; one
    // holding nothing but excluded files yields itself.
    if (files == 0) found.push_back(Entry{path, *version});  // an empty folder goes as itself
  }
  std::vector<Entry> taken;
  // Comparing and claiming happen under one lock, so two threads cannot both take the same
  // version.
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  for (const Entry& entry : found) takeOne(entry.path, entry.version, taken);
  return taken;
}

void DeliveredFiles::delivered(const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  for (const Entry& entry : entries) {
    const auto sending = sending_.find(entry.path);
    // Only the claim of this very version is dropped; a newer version claimed meanwhile stays
    // marked as sending.
    if (sending != sending_.end() && sending->second == entry.version) sending_.erase(sending);
    // Stores the version that was claimed, not the one on the disk now, so a file changed during
    // the upload still counts as new.
    delivered_[entry.path] = entry.version;
  }
  history_ = true;
  save();
}

// Touches the claims in memory only, so there is nothing to load or save, and an older delivered
// version of the path stays recorded.
void DeliveredFiles::failed(const std::vector<Entry>& entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries) {
    const auto sending = sending_.find(entry.path);
    if (sending != sending_.end() && sending->second == entry.version) sending_.erase(sending);
  }
}

void DeliveredFiles::prune(const std::string& folder) {
  std::error_code error;
  // With the folder away every path would look deleted, and the whole record would be lost.
  if (!fs::is_directory(folder, error)) return;  // away: nothing can be told
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  bool changed = false;
  for (auto it = delivered_.begin(); it != delivered_.end();) {
    // The folder itself may be an entry, since take() records an empty one under its own path.
    if ((it->first == folder || isUnder(it->first, folder)) && !versionOf(it->first)) {
      it = delivered_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) save();
}

// Writes the complete delivered map each time; versions still being sent are left out, so a
// restart offers them again.
void DeliveredFiles::save() {
  if (file_.toString().empty()) return;
  Json::Value root(Json::objectValue);
  root["files"] = Json::Value(Json::arrayValue);
  for (const auto& [path, version] : delivered_) {
    Json::Value file(Json::objectValue);
    setPath(file, path);
    file["inode"] = Json::UInt64(version.inode);
    file["size"] = Json::UInt64(version.size);
    file["modified"] = Json::Int64(version.modified);
    root["files"].append(file);
  }
  const fs::path target(file_.toString());
  FileWriter writer(json_forms::compact(root), fileops::FilePath(target.parent_path().string()));
  // The name is handed over in two parts, "abc" and ".json" for abc.json.
  writer.setTarget(target.stem().string(), target.extension().string());
  writer.setPrivate();
  // A failed write is only logged: the map in memory still holds for the rest of this run.
  if (!writer.write(true) && log_->isEnabled(logger::ERROR)) {
    log_->error("Cannot store the list of delivered files ", file_.toString(),
                "; they may be sent again after a restart");
  }
}
