/*
 * Keeps a list of folders in a JSON document and decides by text comparison alone what an entry
 * covers. initialize() runs load(), then parse(), then validatePaths(), which fills paths_ and
 * copies it back into document_ before store() writes that out. addPath() ends in the same two
 * steps, so paths_ and document_ agree after each change. Call initialize() before addPath():
 * otherwise the addition starts from an empty list and writes that over the file. The static
 * checks share no state with the list and never touch the file.
 */
#include "foundation/config/path_whitelist_config.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <filesystem>

#include "foundation/fileops/file_path_operations.h"
#include "foundation/fileops/file_reader.h"
#include "foundation/fileops/file_writer.h"
#include "foundation/format/json_forms.h"
#include "platform/xdg_folders.h"

namespace {

const char kFolderWhitelist[] = "folder-whitelist";

// Reads as the keeper of the list does, and leaves the file to it.
class ReadOnlyWhitelist : public PathWhitelistConfig {
 public:
  using PathWhitelistConfig::PathWhitelistConfig;
  // validatePaths() calls store() through the virtual table, so this override lets readPaths() run
  // the same initialize() without a write. Returning true reports success for the write that was
  // skipped.
  bool store() override { return true; }
};

}  // namespace

std::vector<std::string> PathWhitelistConfig::readPaths(const fileops::FilePath& file) {
  ReadOnlyWhitelist whitelist(file);
  whitelist.initialize();
  return whitelist.getPaths();
}

bool PathWhitelistConfig::covers(const std::string& folder, const std::string& destination) {
  if (folder.empty() || destination.empty() || folder[0] != '/') return false;
  std::string prefix = folder;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // A destination shorter than the prefix fails here too, because compare() then sees unequal
  // lengths. Past this line, indexing at prefix.size() is in range once the equal case has
  // returned.
  if (destination.compare(0, prefix.size(), prefix) != 0) return false;
  std::size_t at = prefix.size();
  if (at == destination.size()) return true;
  // A sibling whose name merely begins with the folder's is not inside it.
  if (prefix != "/") {
    // With folder "/data/dl" and destination "/data/dl2", index 8 holds "2", so the answer is no;
    // with "/data/dl/a" it holds "/", and the part below is "a". The root is left out because its
    // prefix already ends in the slash.
    if (destination[at] != '/') return false;
    ++at;
  }
  // Every part below the folder: none hidden, none a way back out.
  const std::string_view below = std::string_view(destination).substr(at);
  // The four tests find ".." as the whole, first, middle or last part. A name such as "a..b"
  // passes, since only complete parts count.
  if (below == ".." || below.rfind("../", 0) == 0 || below.find("/../") != std::string_view::npos ||
      (below.size() >= 3 && below.substr(below.size() - 3) == "/..")) {
    return false;
  }
  return !hasHiddenPart(below);
}

bool PathWhitelistConfig::hasHiddenPart(std::string_view path) {
  while (!path.empty()) {
    // find() gives npos for the last part, which min() turns into the remaining length; the same
    // clamp below keeps remove_prefix() within the view. For "a/.b" the parts are "a", then ".b",
    // which is hidden. Doubled slashes give empty parts, which the size test skips.
    const std::size_t end = std::min(path.find('/'), path.size());
    const std::string_view part = path.substr(0, end);
    if (part.size() > 0 && part[0] == '.' && part != "." && part != "..") return true;
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return false;
}

std::string PathWhitelistConfig::neverAllowed(const std::string& folder, const std::string& home) {
  // The system's own trees: what lies there runs, configures or is the
  // machine, never a place for a page's or the portal's files.
  static const char* const kSystemFolders[] = {"/bin",  "/boot",  "/dev",   "/etc",  "/lib",
                                               "/lib32", "/lib64", "/libx32", "/proc", "/root",
                                               "/run",  "/sbin",  "/sys",   "/usr",  "/var"};
  if (folder.empty() || folder[0] != '/') return "it is not an absolute path";
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "it is the root folder, which holds the whole system";
  std::string ownHome = home;
  while (ownHome.size() > 1 && ownHome.back() == '/') ownHome.pop_back();
  // An empty home, as ownHome() gives on failure, skips both home checks, while the root and
  // system folder checks still apply. A home of "/" is skipped as well, as the root was refused
  // above.
  if (!ownHome.empty() && ownHome != "/") {
    if (path == ownHome) return "it is the home folder itself, which holds your settings and programs";
    if (covers(path, ownHome)) return "it holds the home folder, with your settings and programs";
  }
  for (const char* system : kSystemFolders) {
    // The added slash keeps the match to whole names: "/usr/share" is refused under "/usr", but
    // "/usrdata" is not.
    if (path == system || path.rfind(std::string(system) + "/", 0) == 0)
      return std::string("it is a system folder (") + system + ")";
  }
  // Reached for "/home" only when the given home does not lie below it; otherwise the covers()
  // test above has already answered.
  if (path == "/home") return "it holds every user's home folder";
  return {};
}

std::string PathWhitelistConfig::ownHome() {
  try {
    std::error_code error;
    const std::filesystem::path home = std::filesystem::weakly_canonical(platform::homeFolder(), error);
    // weakly_canonical() reports its failure through the error code, while the handler below takes
    // what is thrown. Both end in the empty string, so callers need no handling of their own.
    return error ? std::string() : home.string();
  } catch (const std::exception&) {
    return {};
  }
}

PathWhitelistConfig::PathWhitelistConfig(const fileops::FilePath& file)
    : logger_(logger::getLogger("WhitelistConfig")), file_(file) {}

void PathWhitelistConfig::initialize() {
  if (fileExists()) {
    if (load()) {
      validatePaths();
      return;
    }
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Folder whitelist config file is not valid json format. Using default list.");
    }
  } else if (logger_->isEnabled(logger::INFO)) {
    logger_->info("Folder whitelist config file does not exist. Using default list.");
  }
  paths_.clear();
}

std::vector<std::string> PathWhitelistConfig::getPaths() const { return paths_; }

bool PathWhitelistConfig::fileExists() const { return file_.exists(); }

bool PathWhitelistConfig::load() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("loading configuration from ", file_.toString());
  std::string text = readFile();
  // An empty file and one that could not be read look the same here, and both make initialize()
  // fall back to the empty list.
  if (text.empty()) return false;
  return parse(text);
}

std::string PathWhitelistConfig::readFile() const {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("reading configuration");
  std::string text;
  if (!FileReader(file_).readAll(text, true)) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to read folder whitelist config file: ", file_.toString());
    return {};
  }
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("successfully read folder whitelist config: ", text);
  return text;
}

bool PathWhitelistConfig::parse(const std::string& text) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("parsing configuration");
  Json::Value parsed;
  // Parsed aside: a text that fails leaves the document as it was.
  if (!json_forms::parse(text, parsed) || !(parsed.isObject() || parsed.isNull())) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Cannot parse json config file contents: ", text);
    return false;
  }
  // The whole document is kept, not just the list, so other members of the file survive each
  // rewrite. A JSON null is accepted because assigning a member turns it into an object.
  document_ = std::move(parsed);
  return true;
}

void PathWhitelistConfig::validatePaths() {
  const FilePathOperations operations;
  std::vector<std::string> valid;
  for (const std::string& path : values_.getStringArray(document_, kFolderWhitelist, {})) {
    if (path.empty() || operations.isRelativePath(path)) {
      if (logger_->isEnabled(logger::ERROR)) {
        logger_->error("The specified path \"", path, "\" is invalid as a destination folder. It must be an absolute path");
      }
      continue;
    }
    // The expanded form is what gets stored, so later comparisons work on it and not on the text
    // the file had.
    std::string expanded = operations.expandPath(fileops::FilePath(path));
    if (operations.containsRelativeItems(path) && logger_->isEnabled(logger::INFO)) {
      logger_->info("path \"", path, "\"contains relative items and was expanded to \"", expanded, "\"");
    }
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("adding valid path from whitelist config: \"", expanded);
    valid.push_back(std::move(expanded));
  }
  // Cutting the tail drops the oldest entries, as the newest stand first. Invalid ones are already
  // gone and do not use up places.
  if (valid.size() > kMaxPaths) valid.resize(kMaxPaths);
  paths_ = std::move(valid);
  document_[kFolderWhitelist] = values_.toJsonArray(paths_);
  store();
}

void PathWhitelistConfig::addPath(const std::string& path) {
  if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("Adding path to whitelist: ", path);
    paths_.insert(paths_.begin(), path);
  }
  // One removal is enough: the list holds at most 100 entries before the call and grows by at most
  // one. The 101st, at the back, is the oldest.
  if (paths_.size() > kMaxPaths) {
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Whitelist exceeded maximum length of ", kMaxPaths, ". Removing old item");
    }
    paths_.pop_back();
  }
  document_[kFolderWhitelist] = values_.toJsonArray(paths_);
  store();
}

bool PathWhitelistConfig::store() {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  return writeFile(Json::writeString(builder, document_) + "\n");
}

bool PathWhitelistConfig::writeFile(const std::string& text) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("storing configuration to ", file_.toString());
  // The configuration folder may not exist yet on a fresh system.
  fileops::FilePath(file_.getParentPath()).createPrivateFolder();
  if (FileWriter(text, file_).write(true)) return true;
  if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("failed to write folder whitelist configuration to ", file_.toString());
  }
  return false;
}
