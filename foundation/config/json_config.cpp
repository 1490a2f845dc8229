/*
 * Keeps one process's copy of a JSON settings file that several processes share, and answers typed
 * reads from it under mutex_. A setter edits document_ and notes the key in changedKeys_, or the
 * token's id in changedTokens_. Storing then takes a lock file, rereads the file and lays the
 * noted changes over it, so that settings stored meanwhile by other processes survive. Loading
 * drops the notes and afterwards brings old token forms up to date, which may itself store. mutex_
 * is not recursive: methods ending in Locked expect it held, and those that take it must not be
 * called while it is held.
 */
#include "foundation/config/json_config.h"

#include <json/reader.h>
#include <json/writer.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "foundation/config/json_config_keys.h"
#include "foundation/fileops/file_lock.h"
#include "foundation/fileops/file_reader.h"
#include "foundation/fileops/file_writer.h"
#include "foundation/format/date_time.h"
#include "foundation/format/json_forms.h"
#include "foundation/logging/secret_names.h"
#include "platform/linux_config_checker.h"

namespace keys = config_keys;
namespace defaults = config_defaults;

namespace {

// Another process holds the lock only while it reads and replaces the file.
constexpr std::chrono::seconds kStoreLockBound{10};


// The built-in names of files never transferred automatically.
const char* const kBuiltInExclusions[] = {".ds_store", "._.ds_store", "thumbs.db", "desktop.ini",
                                          ".brevanto_do_not_delete"};

// Whether `text` as a whole matches ^\d{1,4}[-/. ]\d{1,2}[-/. ]\d{1,2}.* in
// ECMAScript syntax: a date with any separators, then anything but a line
// break.
bool looksLikeDate(const std::string& text) {
  // Both lambdas below move this one cursor along the text. For "2024-1-5 10:00" the steps take
  // "2024", "-", "1", "-" and "5". For "20245-1-1" the first step stops after four digits, the
  // separator step meets "5" and the text is refused. Taking as many digits as allowed needs no
  // stepping back, because no separator is a digit.
  std::size_t at = 0;
  auto digits = [&](std::size_t most) {
    std::size_t start = at;
    while (at < text.size() && at - start < most && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    return at > start;
  };
  auto separator = [&] {
    if (at >= text.size() || std::string_view("-/. ").find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  if (!digits(4) || !separator() || !digits(2) || !separator() || !digits(2)) return false;
  // The cursor now stands behind at most two digits of the last group; what follows is free text,
  // so "2024-01-123" passes as well. A bare date leaves the cursor at the end, where nothing is
  // found and the result is true.
  return text.find_first_of("\r\n", at) == std::string::npos;
}

// Works byte by byte on its own copy. The unsigned char parameter matters: tolower is undefined
// for negative values, which plain char can give for bytes above 127.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Names the file's "log-level" may hold (after lower-casing).
const std::map<std::string, logger::level>& validLevels() {
  // Built on the first call and kept, with initialization that is safe between threads. Callers
  // get a reference to the same map each time, so an iterator from one call may be compared with
  // end() from another.
  static const std::map<std::string, logger::level> levels = {
      {"debug", logger::DEBUG}, {"trace", logger::TRACE}, {"info", logger::INFO},
      {"error", logger::ERROR}, {"warning", logger::WARN}};
  return levels;
}

// The parser's messages on one line ("* Line 3, Column 1\n  Missing ...").
std::string oneLine(const std::string& text) {
  std::string line;
  bool blank = false;
  for (const char c : text) {
    const bool space = c == '\n' || c == ' ' || c == '\t' || c == '\r';
    if (space) {
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    if (c != '*' || !line.empty()) line += c;
  }
  return line.empty() ? "no reason given" : line;
}

bool parseDocument(const std::string& text, Json::Value& root, std::string& errors) {
  // Parsing goes into a local value so that root stays untouched on failure. A document that is
  // just null passes too, so callers may end up with a null document instead of an object; hence
  // the isObject checks before members are looked up elsewhere.
  Json::Value parsed;
  if (!json_forms::parse(text, parsed, {}, &errors)) return false;
  if (!parsed.isObject() && !parsed.isNull()) {
    errors = "the document is not a JSON object";
    return false;
  }
  root = std::move(parsed);
  return true;
}

// Indented, one member per line, members sorted by name, comments kept, a
// final line break.
std::string render(const Json::Value& document) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  return Json::writeString(builder, document) + "\n";
}

// The document as it may be logged: values under secret-like names masked.
Json::Value masked(const Json::Value& value) {
  if (value.isObject()) {
    Json::Value copy(Json::objectValue);
    for (const std::string& name : value.getMemberNames()) {
      // The name is tested before descending, so a whole object or array under a secret name
      // becomes a single mask. Array elements have no name of their own: a plain string in an
      // array is shown unless the array's own name, or one above it, is secret.
      copy[name] = secrets::isSecretName(name) ? Json::Value(secrets::kMask) : masked(value[name]);
    }
    return copy;
  }
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const Json::Value& element : value) copy.append(masked(element));
    return copy;
  }
  return value;
}

// A member read as text: a missing or null member is empty; false for a
// member that is no string.
bool readText(const Json::Value& object, const char* name, std::string& text) {
  // The const lookup gives a null value for an absent member and adds nothing to the object. The
  // caller must make sure that object is an object, since looking up a name in a string or number
  // is an error in JsonCpp.
  const Json::Value& member = object[name];
  if (member.isNull()) {
    text.clear();
    return true;
  }
  if (!member.isString()) return false;
  text = member.asString();
  return true;
}

// Holds only the settings a fresh file spells out. The getters bring their own defaults for absent
// keys, so a new setting need not be added here to work.
Json::Value defaultDocument() {
  Json::Value document(Json::objectValue);
  document[keys::kApiPort] = defaults::kApiPort;
  document[keys::kLogLevel] = defaults::kLogLevel;
  document[keys::kRestServer] = defaults::kPortalDomain;
  document[keys::kUpdateUrl] = defaults::kUpdateServer;
  document[keys::kAutomaticExclusionList] = Json::Value(Json::arrayValue);
  return document;
}

// A bare file name such as "config.json" has an empty parent path; "." then stands for the current
// directory, so that the lock file and the folder's permissions still have a path to work on.
fileops::FilePath folderOf(const fileops::FilePath& file) {
  std::string folder = file.getParentPath();
  return fileops::FilePath(folder.empty() ? std::string(".") : folder);
}

// A member of "tokens" that is no string counts as an empty token.
std::string storedToken(const Json::Value& member) { return member.isString() ? member.asString() : std::string(); }

// A member of "tokens-kept-aside" holds the sealed token kept aside for its
// id, or an array of them when several were kept for the same id.
std::vector<Json::Value> asideValues(const Json::Value& member) {
  // Gives both stored forms as one list, so callers need not tell them apart: "x" gives one
  // element, ["x","y"] gives two and an empty array gives none.
  if (member.isArray()) return {member.begin(), member.end()};
  return {member};
}

// Adds `value` to those kept aside for `id`, once.
void addAside(Json::Value& aside, const std::string& id, const Json::Value& value) {
  // The first token of an id is stored as a plain value, and the second turns the member into an
  // array: "x", then ["x","y"]. Adding "x" again changes nothing, which lets the same token be
  // merged repeatedly. Something that is not an object is replaced by an empty one first.
  if (!aside.isObject()) aside = Json::Value(Json::objectValue);
  std::vector<Json::Value> values;
  if (aside.isMember(id)) values = asideValues(aside[id]);
  if (std::find(values.begin(), values.end(), value) != values.end()) return;
  if (values.empty()) {
    aside[id] = value;
    return;
  }
  Json::Value list(Json::arrayValue);
  for (const Json::Value& kept : values) list.append(kept);
  list.append(value);
  aside[id] = list;
}

// Earlier builds kept a second token of an id aside as "<id>-2", "<id>-3"
// and so on, beside "<id>": such a name stands for that id.
std::string asideId(const Json::Value& aside, const std::string& name) {
  // With "a" present, "a-2" stands for "a"; without it, "a-2" is an id of its own, as are "a-1"
  // and "a-02" in either case. The presence test is needed because an id may itself end in a dash
  // and a number, as those made in convertLegacyToken can. The checks before stoul keep it from
  // throwing: it sees digits only, and at most nine of them.
  const std::size_t dash = name.rfind('-');
  if (dash == std::string::npos || dash == 0) return name;
  const std::string number = name.substr(dash + 1);
  const bool counted = !number.empty() && number.size() < 10 && number[0] != '0' &&
                       std::all_of(number.begin(), number.end(),
                                   [](unsigned char c) { return std::isdigit(c); }) &&
                       std::stoul(number) >= 2;
  const std::string id = name.substr(0, dash);
  return counted && aside.isMember(id) ? id : name;
}

// Counts tokens, not ids: {"a":"x","b":["y","z"]} gives 3. Anything but an object counts as 0.
std::size_t countAside(const Json::Value& aside) {
  std::size_t count = 0;
  if (aside.isObject()) {
    for (const Json::Value& member : aside) count += asideValues(member).size();
  }
  return count;
}

// Permission bits that let users other than the owner in.
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// The mask drops the file type bits that st_mode carries beside the permissions, so a regular
// file's 0100644 is shown as "0644". At most four digits remain, which fit the buffer with the
// closing zero.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What became of a folder or file open to other users.
struct Opening {
  // The whole st_mode, file type included; octal() strips that for display. After a failed change,
  // now holds the same value as was.
  mode_t was = 0;
  mode_t now = 0;
  std::string failure;  // empty when it was made private
};

// Makes the open descriptor's file or folder private (`privateMode`) when
// other users may reach it and this user owns it; nullopt when it was private.
std::optional<Opening> closeToOthers(int fd, mode_t privateMode) {
  // Works on the open descriptor, so that the check and the change concern the same file even if
  // its path is renamed in between. Group bits count as open too: 0640 is changed, 0600 is not. A
  // failing fstat is also answered with nullopt, so the caller stays silent about it.
  struct stat st {};
  if (fstat(fd, &st) != 0 || (st.st_mode & kOthersBits) == 0) return std::nullopt;
  Opening opening{st.st_mode, st.st_mode, {}};
  // A shared folder such as /tmp, or another user's, is not this user's to change.
  if (st.st_uid != geteuid() || (st.st_mode & S_ISVTX) != 0) {
    opening.failure = "it is not this user's to change";
  } else if (fchmod(fd, privateMode) != 0) {
    opening.failure = std::strerror(errno);
  } else {
    opening.now = privateMode;
  }
  return opening;
}

// For "config.json" this is ".config.json.lock" in the same folder. The lock sits on a file of its
// own because the configuration file can be renamed away by keepAside while the lock is held; a
// lock on that file would move with it.
fileops::FilePath lockFileOf(const fileops::FilePath& file) {
  fileops::FilePath lock = folderOf(file);
  lock.append("." + file.getFileName() + ".lock");
  return lock;
}

}  // namespace

// Loads no settings; initialize does that. The token key is looked for beside the configuration
// file, so moving the configuration to another folder without the key leaves its sealed tokens
// unopened. Without an os object the Linux one is created.
JsonConfig::JsonConfig(const fileops::FilePath& configPath, std::shared_ptr<const OSConfigInterface> os)
    : logger_(logger::getLogger("JsonConfig")),
      configPath_(configPath),
      os_(os ? std::move(os) : LinuxConfigChecker::create()),
      sealer_(std::filesystem::path(configPath.toString()).parent_path() /
              TokenSealer::kKeyFileName) {}

std::string JsonConfig::getConfigPath() const { return configPath_.toString(); }

// Permissions are tightened before the file is read. load answers false for a missing or empty
// file as well as a broken one, and resetToDefaults finds out under the file lock which it is. The
// log levels come last because they are taken from the document that either step put in place.
void JsonConfig::initialize() {
  makePrivate();
  if (!load()) resetToDefaults();
  applyLogLevels();
}

// The folder ends as 0700 and the file as 0600. The folder comes first, since closing it already
// keeps other users from reaching the file by its path.
void JsonConfig::makePrivate() const {
  const struct {
    const char* what;
    std::string path;
    int flags;
    mode_t privateMode;
  } places[] = {
      {"folder", folderOf(configPath_).toString(), O_RDONLY | O_DIRECTORY, S_IRWXU},
      // A link is never followed: the next store replaces it with a private file.
      {"file", configPath_.toString(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, S_IRUSR | S_IWUSR},
  };
  for (const auto& place : places) {
    // With O_NOFOLLOW the open fails on a link, and O_NONBLOCK keeps it from hanging on a named
    // pipe put at that path. A place that cannot be opened, such as the file on a first start, is
    // passed over without a message.
    const int fd = ::open(place.path.c_str(), place.flags | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Only a directory or a regular file is changed; a pipe or device that happened to open is
    // left alone.
    const bool kind = fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    const std::optional<Opening> opening =
        kind ? closeToOthers(fd, place.privateMode) : std::nullopt;
    ::close(fd);
    if (!opening || !logger_->isEnabled(logger::WARN)) continue;
    if (opening->failure.empty()) {
      logger_->warn("The configuration ", place.what, " \"", place.path,
                    "\" was open to other users (mode ", octal(opening->was), "); it is now ",
                    octal(opening->now));
    } else {
      logger_->warn("The configuration ", place.what, " \"", place.path,
                    "\" is open to other users (mode ", octal(opening->was),
                    ") and cannot be made private: ", opening->failure);
    }
  }
}

// readConfigFile answers with an empty string for a missing, an unreadable and an empty file
// alike, so this one test covers all three, and document_ stays as it was.
bool JsonConfig::load() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("loading configuration from ", configPath_.toString());
  std::string text = readConfigFile();
  if (text.empty()) return false;
  return parse(text);
}

std::string JsonConfig::readConfigFile() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("reading configuration");
  std::string text;
  // A first start finds no file yet; that is no error.
  if (!configPath_.exists()) {
    if (logger_->isEnabled(logger::INFO)) logger_->info("no configuration file yet at ", configPath_.toString());
    return {};
  }
  if (!FileReader(configPath_).readAll(text, true)) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("invalid config path: ", configPath_.toString());
    return {};
  }
  return text;
}

// Parses before taking mutex_, so a broken text never touches the document in use. The two token
// steps at the end run after the lock's scope has closed, because they take mutex_ themselves and
// may store the file. The legacy token is converted first and so arrives in "tokens" already
// sealed.
bool JsonConfig::parse(const std::string& text) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("parsing configuration");
  Json::Value root;
  std::string errors;
  if (!parseDocument(text, root, errors)) {
    // The text itself may hold secrets; the parser's messages say where it broke.
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Cannot parse json config file contents: ", errors);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    document_ = std::move(root);
    // The notes describe changes to the document just replaced. Kept, they would make the next
    // store write values of the newly loaded copy over newer ones in the file, so a reload also
    // gives up changes not yet stored.
    changedKeys_.clear();
    changedTokens_.clear();
    keptAside_ = Json::Value();
    collectOverrides(document_);
  }
  convertLegacyToken();
  resealOldTokens();
  return true;
}

// Appends to overrides_, so the caller must hold mutex_. A level of "Debug" gives DEBUG and an
// unknown one such as "loud" gives INFO. An entry lacking its category or level is skipped
// silently; one with a value that is no string is skipped with a warning.
void JsonConfig::collectOverrides(const Json::Value& root) {
  const Json::Value list = values_.getValue(root, keys::kLogLevelOverrides, Json::Value());
  if (!list.isArray()) return;
  for (const Json::Value& entry : list) {
    std::string category;
    std::string level;
    // The order counts: readText may look up names only in an object, and the category is read
    // before the level so that the warning can name it when just the level is bad.
    bool readable = entry.isObject() && readText(entry, keys::kOverrideCategory, category) &&
                    readText(entry, keys::kOverrideLevel, level);
    if (!readable) {
      if (logger_->isEnabled(logger::WARN)) logger_->warn("Invalid override log level for ", category);
      continue;
    }
    if (category.empty() || level.empty()) continue;
    auto known = validLevels().find(lowered(level));
    overrides_.push_back({category, known == validLevels().end() ? logger::INFO : known->second});
  }
}

// getLogLevel takes mutex_ itself, so it has to be called before the lock further down. The
// general level is set first and the overrides after it, in the order collected, so for a category
// listed twice the later entry wins.
void JsonConfig::applyLogLevels() {
  const std::string name = getLogLevel();
  logger::level level;
  try {
    level = logger::getLevelFromName(name);
  } catch (const std::out_of_range&) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("invalid log level: ", name);
    return;
  }
  logger::setLogLevel(level);
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Set log level: ", name);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LevelOverride& entry : overrides_) logger::getLogger(entry.category)->setLevel(entry.level);
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("config file: ", masked(document_).toStyledString());
}

bool JsonConfig::store() {
  std::lock_guard<std::mutex> lock(mutex_);
  return storeLocked();
}

// Needs mutex_ held. If the file holds {"a":1,"b":3}, where b was just stored by another process,
// and this one changed a to 5, the result is {"a":5,"b":3}. finish may edit that result while the
// file lock is still held. On failure document_ and the notes stay as they are, so a later store
// tries the same changes again.
bool JsonConfig::storeLocked(const std::function<void(Json::Value&)>& finish) {
  // Must come before the lock, because the lock file lives in this folder.
  folderOf(configPath_).createPrivateFolder();
  FileLock fileLock(lockFileOf(configPath_), kStoreLockBound);
  if (!fileLock.locked()) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to store configuration to ", configPath_.toString());
    return false;
  }
  Json::Value current;
  Json::Value merged;
  std::string why;
  const FileState state = readCurrentFile(current, &why);
  switch (state) {
    case FileState::Usable:
      // What the other processes stored, with this process's changes on top.
      merged = current;
      // A key noted here but absent from document_ was removed by this process, and so it is
      // removed from the file's version too. Code that deletes a member must therefore note its
      // key, or the deletion is undone by the next store.
      for (const std::string& key : changedKeys_) {
        if (document_.isMember(key)) {
          merged[key] = document_[key];
        } else {
          merged.removeMember(key);
        }
      }
      // Runs after the whole keys are laid over, because it edits single ids within whatever
      // "tokens" object merged now holds.
      mergeTokens(merged);
      // Kept aside by this process: added to what others kept aside.
      for (const std::string& id : keptAside_.getMemberNames()) {
        // Values go in one at a time through addAside, so a token that another process has already
        // kept aside is not listed twice.
        for (const Json::Value& value : asideValues(keptAside_[id]))
          addAside(merged[keys::kTokensKeptAside], id, value);
      }
      break;
    case FileState::Unusable:
      // The broken file has to be out of the way before anything is written. If it cannot be
      // renamed the store fails, and its contents are not overwritten.
      if (!keepAside(why, "this program's settings are written in its place")) {
        if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to store configuration to ", configPath_.toString());
        return false;
      }
      // There is nothing usable to merge with, so the whole copy is written, not just the noted
      // changes.
      merged = document_;
      break;
    case FileState::Missing:
      merged = document_;
      break;
  }
  if (finish) finish(merged);
  // Nothing to change: the file stays as it is, byte for byte.
  if (state != FileState::Usable || !(merged == current)) {
    if (!writeConfigFile(render(merged))) return false;
  }
  // From here on the getters also see what other processes had stored. The notes are cleared only
  // now that the file holds the changes; clearing them before the write would lose the changes on
  // a failure.
  document_ = std::move(merged);
  changedKeys_.clear();
  changedTokens_.clear();
  keptAside_ = Json::Value();
  return true;
}

// Works per id: with {"a":1,"b":2} in the file, a process that removed a and added c gets
// {"b":2,"c":3}. An id noted but absent from this copy counts as removed. When no token is left
// and the file's "tokens" was no object to begin with, that member is left as it is.
void JsonConfig::mergeTokens(Json::Value& merged) const {
  if (changedTokens_.empty()) return;
  const Json::Value held =
      merged.isObject() ? merged.get(keys::kTokens, Json::Value()) : Json::Value();
  const bool stored = held.isObject();
  Json::Value tokens = stored ? held : Json::Value(Json::objectValue);
  const Json::Value mine =
      document_.isObject() ? document_.get(keys::kTokens, Json::Value()) : Json::Value();
  for (const std::string& id : changedTokens_) {
    if (mine.isObject() && mine.isMember(id)) {
      tokens[id] = mine[id];
    } else {
      tokens.removeMember(id);
    }
  }
  if (!tokens.empty()) {
    merged[keys::kTokens] = tokens;
  } else if (stored) {
    // "tokens" goes with its last member.
    merged.removeMember(keys::kTokens);
  }
}

// Needs mutex_ held. With "tokens" itself in changedKeys_ the store copies the whole object from
// document_, which already contains the change to this id, so a note for the id would add nothing.
void JsonConfig::recordTokenChange(const std::string& id) {
  // "tokens" replaced as a whole is stored as a whole.
  if (!changedKeys_.count(keys::kTokens)) changedTokens_.insert(id);
}

// Takes the same two locks as storeLocked, mutex_ first and then the file lock, and looks at the
// file again under them, since its state may have changed after load failed.
bool JsonConfig::resetToDefaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  folderOf(configPath_).createPrivateFolder();
  FileLock fileLock(lockFileOf(configPath_), kStoreLockBound);
  Json::Value current;
  std::string why;
  // Without the file lock the file's state is not known and Unusable stands in for that. The
  // defaults still go into memory, but the lock test further down returns before the file is
  // renamed or written.
  FileState state = fileLock.locked() ? readCurrentFile(current, &why) : FileState::Unusable;
  if (state == FileState::Usable) {
    // Another process wrote the file since this one failed to load it.
    if (logger_->isEnabled(logger::INFO)) logger_->info("using the configuration file another process has written");
    document_ = std::move(current);
    changedKeys_.clear();
    changedTokens_.clear();
    keptAside_ = Json::Value();
    // Fills overrides_ from the adopted file, because applyLogLevels reads that list and not the
    // document's entries.
    collectOverrides(document_);
    return true;
  }
  if (state == FileState::Missing) {
    if (logger_->isEnabled(logger::INFO)) logger_->info("writing the default configuration to ", configPath_.toString());
  } else if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("Config file is not valid json format. Resetting config file to default");
  }
  // Set before the steps that can fail, so the process has settings to run on even when false is
  // returned and nothing could be written.
  document_ = defaultDocument();
  changedKeys_.clear();
  changedTokens_.clear();
  keptAside_ = Json::Value();
  if (!fileLock.locked() ||
      (state == FileState::Unusable && !keepAside(why, "the default settings are used"))) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to store configuration to ", configPath_.toString());
    return false;
  }
  return writeConfigFile(render(document_));
}

// An empty file counts as Missing, so it is written over without being kept aside. document is set
// only for Usable, and why, which may be null, only for Unusable.
JsonConfig::FileState JsonConfig::readCurrentFile(Json::Value& document, std::string* why) const {
  if (!configPath_.exists()) return FileState::Missing;
  std::string text;
  if (!FileReader(configPath_).readAll(text, false)) {
    if (why) *why = "it cannot be read";
    return FileState::Unusable;
  }
  if (text.empty()) return FileState::Missing;
  std::string errors;
  if (parseDocument(text, document, errors)) return FileState::Usable;
  if (why) *why = "it is not a JSON object: " + oneLine(errors);
  return FileState::Unusable;
}

// To be called with the file lock held. RENAME_NOREPLACE makes the rename fail instead of
// overwriting a file kept earlier; the next try then adds a number. The names tried are the plain
// one, then "-1" up to "-99". An error other than an existing name ends the loop at once, as
// another name would not help.
bool JsonConfig::keepAside(const std::string& why, const char* instead) const {
  const std::string base = configPath_.toString() + ".broken-" +
                           BrevantoApp::DateTime().currentTimeUtcWithMillis(BrevantoApp::DateTime::FILE_NAME_FORMAT);
  std::string aside = base;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    if (::renameat2(AT_FDCWD, configPath_.toString().c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      if (logger_->isEnabled(logger::WARN)) {
        logger_->warn("kept the unusable configuration file as ", aside, " (", why, "); ", instead);
      }
      // Whoever started the program by hand learns it at once; the user
      // program also shows it on the screen (it finds the kept file).
      std::fprintf(stderr,
                   "%s: the configuration file %s cannot be used (%s); it is kept as %s and %s: "
                   "mend it and put it back to use its settings again\n",
                   program_invocation_short_name, configPath_.toString().c_str(), why.c_str(),
                   aside.c_str(), instead);
      return true;
    }
    if (errno != EEXIST) break;
    aside = base + "-" + std::to_string(attempt);
  }
  if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("cannot keep the unusable configuration file aside: ", configPath_.toString(), ", ",
                   std::strerror(errno));
  }
  return false;
}

// Both callers hold the file lock when they get here. It is needed, because the text was built
// from what was read under that lock.
bool JsonConfig::writeConfigFile(const std::string& text) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("storing configuration to ", configPath_.toString());
  if (FileWriter(text, configPath_).write(true)) return true;
  if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to store configuration to ", configPath_.toString());
  return false;
}

// Changes memory only; the noted key reaches the file with the next store, whichever method causes
// it.
void JsonConfig::setValue(const std::string& key, const Json::Value& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  setLocked(key, value);
}

// Needs mutex_ held. The value and its note belong together: a value set without the note is left
// out when the store merges with a usable file.
void JsonConfig::setLocked(const std::string& key, const Json::Value& value) {
  document_[key] = value;
  changedKeys_.insert(key);
}

// Edits and stores under one hold of mutex_, so no other thread's change comes between. When the
// store fails, false is returned but the value stays in memory and noted, and a later store writes
// it.
bool JsonConfig::setAndStore(const std::string& key, const Json::Value& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  setLocked(key, value);
  return storeLocked();
}

// The value is read before its key is removed, and the removal is noted so that a store deletes
// the key from the file too. Without any overrides the backup becomes null, replacing an earlier
// backup. Loggers already set keep their levels, since nothing is applied here.
void JsonConfig::backupLogLevelOverrides() {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value held = values_.getValue(document_, keys::kLogLevelOverrides, Json::Value());
  document_.removeMember(keys::kLogLevelOverrides);
  changedKeys_.insert(keys::kLogLevelOverrides);
  setLocked(keys::kLogLevelOverridesBackup, held);
}

// The mirror of backupLogLevelOverrides, with both keys changed under one lock so that no reader
// finds the levels in neither place. If there is no backup, the overrides become null, which
// collectOverrides treats as an empty list.
void JsonConfig::restoreLogLevelOverrides() {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value held = values_.getValue(document_, keys::kLogLevelOverridesBackup, Json::Value());
  document_.removeMember(keys::kLogLevelOverridesBackup);
  changedKeys_.insert(keys::kLogLevelOverridesBackup);
  setLocked(keys::kLogLevelOverrides, held);
}

std::string JsonConfig::getLogLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value value = values_.getValue(document_, keys::kLogLevel, Json::Value(defaults::kLogLevel));
  if (value.isString()) {
    std::string name = lowered(value.asString());
    if (validLevels().count(name)) return name;
  }
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Log level: ", value.toStyledString(), " in config file is not a valid log level, using default: ",
                  defaults::kLogLevel);
  }
  return defaults::kLogLevel;
}

// "Debug" is ignored here, although getLogLevel accepts that spelling from the file. Only the
// document changes: running loggers keep their level, as this does not call applyLogLevels.
void JsonConfig::setLogLevel(const std::string& level) {
  static const char* const kSettable[] = {"info", "debug", "warning", "trace", "error"};
  if (std::find_if(std::begin(kSettable), std::end(kSettable),
                   [&](const char* name) { return level == name; }) == std::end(kSettable)) {
    return;
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Setting log-level to ", level);
  setValue(keys::kLogLevel, Json::Value(level));
}

std::uint16_t JsonConfig::getApiPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return apiPortLocked();
}

bool JsonConfig::setApiPort(std::uint16_t port) {
  return setAndStore(keys::kApiPort, Json::Value(static_cast<Json::UInt>(port)));
}

std::uint16_t JsonConfig::getStoredApiPort() {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value current;
  if (!changedKeys_.count(keys::kApiPort) && readCurrentFile(current) == FileState::Usable) {
    if (current.isObject() && current.isMember(keys::kApiPort)) {
      // Deliberately not noted in changedKeys_. This is the file's value, not a change by this
      // process; noting it would make a later store write this port back over one that another
      // process has set since. A key missing from the file is removed from the copy in the same
      // way, so that the default applies.
      document_[keys::kApiPort] = current[keys::kApiPort];
    } else if (document_.isObject()) {
      document_.removeMember(keys::kApiPort);
    }
  }
  return apiPortLocked();
}

std::uint16_t JsonConfig::apiPortLocked() const {
  Json::Value value = values_.getValue(document_, keys::kApiPort, Json::Value(defaults::kApiPort));
  // Only a number written as an integer: 10001.0 is refused like "10001".
  if (value.type() == Json::intValue || value.type() == Json::uintValue) {
    // The isInt64 test keeps asInt64 from throwing on an unsigned number beyond the signed range.
    // 0, 65536 and 18446744073709551615 all end at the default below.
    if (value.isInt64() && value.asInt64() >= 1 && value.asInt64() <= 65535) {
      return static_cast<std::uint16_t>(value.asInt64());
    }
  }
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Api port: ", value.toStyledString(), " in config file is not an integer between 1 and 65535, using default: ",
                  defaults::kApiPort);
  }
  return defaults::kApiPort;
}

// A value that is too small gives the default, not the minimum: with a minimum of 30 and a default
// of 60, a configured 29 gives 60. The default itself is not compared with the minimum, so a new
// caller must pass one that meets it.
std::uint32_t JsonConfig::minimumSeconds(const char* key, std::uint32_t defaultValue,
                                         std::uint32_t minimum) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint32_t value = values_.getUInt32(document_, key, defaultValue);
  if (value >= minimum) return value;
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Value \"", value, "\" for json config key \"", key, "\" is smaller than minimum of ", minimum,
                  " seconds. Using default value of ", defaultValue, " seconds.");
  }
  return defaultValue;
}

std::uint32_t JsonConfig::hoursAsSeconds(const char* key, int defaultHours) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const float hours = values_.getFloat(document_, key, static_cast<float>(defaultHours));
  const float seconds = 3600.0f * hours;
  // 0.5 hours gives 1800 seconds, and 0.1 just passes with 360. 0.05 gives 180 and falls to the
  // default, as do zero, negative numbers and a value that is not a number, for which both
  // comparisons are false. The upper bound is tested before the cast because converting a float
  // beyond the 32-bit range is undefined; 2000000 hours would be such a value.
  if (hours > 0 && seconds >= 360.0f) {
    // A number of hours beyond the 32-bit range of seconds means "never".
    if (seconds >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(seconds);
  }
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Invalid json config value \"", hours, "\" for \"", key,
                  "\". Should be at least 0.1 hours (6 minutes). Using default of ", defaultHours, " hours.");
  }
  return static_cast<std::uint32_t>(defaultHours) * 3600;
}

std::string JsonConfig::getAdminUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getString(document_, keys::kAdminUrl, defaults::kAdminUrl);
}

std::uint16_t JsonConfig::getUdpIpMtuSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getUInt16(document_, keys::kUdpIpMtuSize, defaults::kUdpIpMtuSize);
}

std::string JsonConfig::getRestVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getString(document_, keys::kRestVersion, defaults::kRestVersion);
}

// A fixed value with no key in the file, so it needs no lock.
std::string JsonConfig::getRestVersionV5() const { return defaults::kRestVersionV5; }

std::string JsonConfig::getRestServer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getString(document_, keys::kRestServer, defaults::kPortalDomain);
}

std::uint32_t JsonConfig::getRestCallTimeout() const {
  return minimumSeconds(keys::kRestCallTimeout, defaults::kRestCallTimeout, defaults::kMinimumSeconds);
}

std::string JsonConfig::getUpdateUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getString(document_, keys::kUpdateUrl, defaults::kUpdateServer);
}

std::string JsonConfig::getUpdateInfoFileName() const { return defaults::kUpdateInfoFileName; }

std::uint32_t JsonConfig::getMinEventInterval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getUInt32(document_, keys::kMinEventInterval, defaults::kMinEventInterval);
}

// Takes no lock of its own, because both getters called here lock mutex_. Nothing is put between
// the server, the version and "analytics", so a configured version has to bring its own slashes at
// both ends.
std::string JsonConfig::getAnalyticsUrl() const {
  return std::string("https://") + defaults::kPortalHostLabel + "." + getRestServer() + getRestVersion() + "analytics";
}

std::string JsonConfig::getUploadKavlRestarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::to_string(values_.getUInt32(document_, keys::kUploadKavlRestarts, defaults::kUploadKavlRestarts));
}

std::string JsonConfig::getDownloadKavlRestarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::to_string(values_.getUInt32(document_, keys::kDownloadKavlRestarts, defaults::kDownloadKavlRestarts));
}

// "ab" gives "-ab", 7 gives "-7", true gives "-1" and 3.9 gives "-3"; an absent key, an array or
// an object gives no suffix. convertLegacyToken builds a subscription id from this, so a change to
// the mapping would put a converted token under another id.
std::string JsonConfig::getUniqueIdSuffix() const {
  Json::Value value;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    value = values_.getValue(document_, keys::kUniqueId, Json::Value(""));
  }
  std::string id;
  switch (value.type()) {
    case Json::stringValue: id = value.asString(); break;
    case Json::nullValue: id = "0"; break;
    case Json::booleanValue: id = value.asBool() ? "1" : "0"; break;
    case Json::intValue: id = std::to_string(value.asLargestInt()); break;
    case Json::uintValue: id = std::to_string(value.asLargestUInt()); break;
    case Json::realValue: {
      // Truncated toward zero; a number no integer can hold has no id.
      const double whole = std::trunc(value.asDouble());
      // The bound lies a little below 2 to the power of 63, so the cast cannot overflow. A value
      // that is not a number fails the comparison too and leaves the id empty.
      if (std::fabs(whole) < 9.2e18) id = std::to_string(static_cast<long long>(whole));
      break;
    }
    default: break;  // arrays and objects
  }
  return id.empty() ? id : "-" + id;
}

std::string JsonConfig::getUpdateChecked() const {
  std::string checked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    checked = values_.getString(document_, keys::kUpdateChecked, "");
  }
  return looksLikeDate(checked) ? checked : std::string();
}

bool JsonConfig::setUpdateCheckedNow() {
  return setAndStore(keys::kUpdateChecked,
                     BrevantoApp::DateTime().currentTimeUtc(BrevantoApp::DateTime::DATE_TIME_FORMAT));
}

bool JsonConfig::setUpdateCheckedFarFuture() {
  return setAndStore(keys::kUpdateChecked,
                     BrevantoApp::DateTime().farFutureTimeUtc(BrevantoApp::DateTime::DATE_TIME_FORMAT));
}

std::uint32_t JsonConfig::getAckTimeout() const {
  return minimumSeconds(keys::kAckTimeout, defaults::kAckTimeout, defaults::kMinimumSeconds);
}

std::uint32_t JsonConfig::getFileDetectionRetry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getUInt32(document_, keys::kFileDetectionRetry, defaults::kFileDetectionRetry);
}

bool JsonConfig::getSaveManifest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getBool(document_, keys::kSaveManifest, defaults::kSaveManifest);
}

std::uint32_t JsonConfig::getRetryFrequency() const {
  return minimumSeconds(keys::kRetryFrequency, defaults::kRetryFrequency, defaults::kMinimumSeconds);
}

// Built on the first call and then served from exclusionList_; the built-in names keep a built
// list from being empty, so emptiness can mean "not built yet". A configured "Thumbs.db" is
// lower-cased, matches a built-in name and is skipped. Configured names are compared with the
// built-in ones only, not with each other.
std::vector<std::string> JsonConfig::getAutomaticExclusionList() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!exclusionList_.empty()) return exclusionList_;
  exclusionList_.assign(std::begin(kBuiltInExclusions), std::end(kBuiltInExclusions));
  for (const std::string& configured : values_.getStringArray(document_, keys::kAutomaticExclusionList, {})) {
    std::string name = lowered(configured);
    if (name.empty()) continue;  // names no file
    if (std::find(std::begin(kBuiltInExclusions), std::end(kBuiltInExclusions), name) !=
        std::end(kBuiltInExclusions)) {
      continue;
    }
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("adding ", name, " to the exclusion list");
    exclusionList_.push_back(std::move(name));
  }
  return exclusionList_;
}

std::uint32_t JsonConfig::getFileInjectionQueueSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getUInt32(document_, keys::kFileInjectionQueueSize, defaults::kFileInjectionQueueSize);
}

std::string JsonConfig::getRecordTransferEvents() const {
  std::string value;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    value = lowered(values_.getString(document_, keys::kRecordTransferEvents, defaults::kRecordTransferEvents));
  }
  if (value == "off" || value == "info" || value == "trace") return value;
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Invalid value for record-transfer-events: ", value,
                  ". Valid values: off/info/trace, using value \"off\".");
  }
  return defaults::kRecordTransferEvents;
}

std::uint16_t JsonConfig::getWsBrowserPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getUInt16(document_, keys::kWsBrowserPort, defaults::kWsBrowserPort);
}

bool JsonConfig::setWsBrowserPort(std::uint16_t port) {
  return setAndStore(keys::kWsBrowserPort, Json::Value(static_cast<Json::UInt>(port)));
}

Json::Value JsonConfig::getWsBrowserSetting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getValue(document_, keys::kWsBrowserSetting, Json::Value());
}

bool JsonConfig::setWsBrowserSetting(const Json::Value& setting) {
  return setAndStore(keys::kWsBrowserSetting, setting);
}

std::uint16_t JsonConfig::getStatisticPeriodSecs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.getUInt16(document_, keys::kStatisticPeriodSecs, defaults::kStatisticPeriodSecs);
}

bool JsonConfig::setStatisticPeriodSecs(std::uint16_t seconds) {
  return setAndStore(keys::kStatisticPeriodSecs, Json::Value(static_cast<Json::UInt>(seconds)));
}

std::uint32_t JsonConfig::getAutoRestartAfterSecs() const {
  return hoursAsSeconds(keys::kAutoRestartAfterHrs, defaults::kAutoRestartAfterHrs);
}

std::uint32_t JsonConfig::getCheckAdConfigSec() const {
  return minimumSeconds(keys::kCheckAdConfigSec, defaults::kCheckAdConfigSec, defaults::kMinimumSeconds);
}

std::uint32_t JsonConfig::getAutoLaunchIntervalSec() const {
  return minimumSeconds(keys::kAutoLaunchIntervalSec, defaults::kAutoLaunchIntervalSec,
                        defaults::kMinimumAutoLaunchIntervalSec);
}

std::uint32_t JsonConfig::getLogPruneCheckSecs() const {
  return hoursAsSeconds(keys::kLogPruneCheckHrs, defaults::kLogPruneCheckHrs);
}

// size counts bytes, so 32 asks for 64 hex digits. Text that cannot be decoded and text of the
// wrong length end in the same warning. The default is not checked against size, and an error in
// decoding it would reach the caller, so a default passed here must be valid hex of the right
// length. Takes mutex_ itself.
std::vector<unsigned char> JsonConfig::hexSetting(const char* key, const char* defaultHex,
                                                  std::size_t size) const {
  std::string hex;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hex = values_.getString(document_, key, defaultHex);
  }
  try {
    std::vector<unsigned char> bytes = brevanto::crypto::hex_to_bytes(hex);
    if (bytes.size() == size) return bytes;
  } catch (const std::exception&) {
  }
  // The value is a secret: only its key is named.
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Value for json config key \"", key, "\" is not ", size * 2,
                  " hex digits, using the default");
  }
  return brevanto::crypto::hex_to_bytes(defaultHex);
}

std::vector<unsigned char> JsonConfig::getLocalCredentialKey() const {
  return hexSetting(keys::kLocalCredentialKey, defaults::kLocalCredentialKey, 32);
}

std::vector<std::string> JsonConfig::getTrustedCertificateFiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!document_.isObject() || !document_.isMember(keys::kTrustedCertificates)) return {};
  return values_.getStringArray(document_, keys::kTrustedCertificates, {});
}

// The inner scope must end before getRestServer is called, because that locks mutex_ again and
// would block for ever. A configured list replaces the default domain and does not add to it; an
// empty list stays empty.
std::vector<std::string> JsonConfig::getMessagingServiceHosts() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (document_.isObject() && document_.isMember(keys::kMessagingServiceHosts)) {
      return values_.getStringArray(document_, keys::kMessagingServiceHosts, {});
    }
  }
  return {getRestServer()};
}

// Serves the older token form, which decryptToken still reads. Built from the current settings on
// each call with a 32-byte key and a 16-byte vector. Both lookups lock mutex_, so neither this nor
// decryptToken may be called with it held.
JsonConfigObfuscator JsonConfig::tokenObfuscator() const {
  return JsonConfigObfuscator(hexSetting(keys::kTokenEncryptionKey, defaults::kTokenEncryptionKey, 32),
                              hexSetting(keys::kTokenEncryptionIv, defaults::kTokenEncryptionIv, 16));
}

// Failures come back as an empty string, never as an exception, so a caller tests for empty before
// storing. KeyUnusable is caught first to tell a key that affects all tokens from a failure of
// this one text.
std::string JsonConfig::encryptToken(const std::string& text) {
  try {
    return sealer_.seal(text);
  } catch (const TokenSealer::KeyUnusable& e) {
    // The key's refusal is told once; each token it keeps out, as a warning.
    if (firstTold(e.what())) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("unable to encrypt token: ", e.what());
    } else if (logger_->isEnabled(logger::WARN)) {
      logger_->warn("token not stored: ", e.what());
    }
    return {};
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("unable to encrypt token: ", e.what());
    return {};
  }
}

// The stored text itself says which form it has: sealed text goes to sealer_, and anything else is
// read as the older form. Nothing is moved or stored here, unlike in openTokens.
std::string JsonConfig::decryptToken(const std::string& text) {
  try {
    if (TokenSealer::isSealed(text)) return sealer_.open(text);
    return tokenObfuscator().deobfuscate(text);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("unable to decrypt token: ", e.what());
    return {};
  }
}

// Works on a snapshot without holding mutex_, because decryptToken may need it. In
// {"a":sealed,"b":old} a is copied unchanged and only b is sealed anew. The new object is put in
// place only when complete: one empty result ends the run with document_ untouched, and the next
// load tries again.
void JsonConfig::resealOldTokens() {
  const Json::Value tokens = tokenObject();
  if (tokens.isNull() || !tokens.isObject()) return;
  bool old = false;
  for (const std::string& id : tokens.getMemberNames())
    old = old || !TokenSealer::isSealed(storedToken(tokens[id]));
  if (!old) return;
  Json::Value sealed(Json::objectValue);
  for (const std::string& id : tokens.getMemberNames()) {
    const std::string stored = storedToken(tokens[id]);
    std::string value = TokenSealer::isSealed(stored) ? stored : encryptToken(decryptToken(stored));
    // Nothing is lost: a token that cannot be sealed now stays as it was.
    if (value.empty()) return;
    sealed[id] = value;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // This notes "tokens" as a whole key, so the single ids noted before are covered by it and are
  // dropped on the next line.
  setLocked(keys::kTokens, sealed);
  changedTokens_.clear();
  if (storeLocked() && logger_->isEnabled(logger::INFO))
    logger_->info("tokens sealed under this installation's key");
}

// Returns a copy, so callers can open tokens without holding mutex_, which the opening code takes
// itself. An absent member and one that is no object both come back as null, so a null test is
// enough for callers.
Json::Value JsonConfig::tokenObject() const {
  Json::Value tokens;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens = values_.getValue(document_, keys::kTokens, Json::Value());
  }
  if (tokens.isNull()) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("key tokens tokens object does not exist, returning null");
    return Json::Value();
  }
  if (!tokens.isObject()) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("key tokens tokens is not an object");
    return Json::Value();
  }
  return tokens;
}

// First asks whether the key is refused; if so, no token is moved. Otherwise openTokens puts aside
// what does not open, and only then may takeBackKeptAside fill the freed ids. Tokens still aside
// give one notice, a refused key the other, and an empty notice means neither applies.
JsonConfig::TokenStoreNotice JsonConfig::checkTokenStore() {
  const Json::Value tokens = tokenObject();
  std::vector<std::string> sealed;
  if (tokens.isObject()) {
    for (const std::string& id : tokens.getMemberNames()) {
      if (TokenSealer::isSealed(storedToken(tokens[id]))) sealed.push_back(id);
    }
  }
  TokenStoreNotice notice;
  // openTokens writes to this variable again, since a key accepted here can still turn out
  // unusable when it is first used. In that case nothing is taken back and the refused notice at
  // the end applies.
  std::string refused = sealer_.refusal();
  if (!refused.empty()) {
    // Only the log entry is limited to the first time; the notice is returned on each call.
    // firstTold stands first in the condition, so the reason counts as told even while ERROR
    // messages are switched off.
    if (firstTold(refused) && logger_->isEnabled(logger::ERROR)) {
      logger_->error("The auto-delivery token key cannot be used: ", refused, ". ", sealed.size(),
                     " stored token(s) stay as they are, not used; none can be "
                     "stored until this user's own key (mode 0600) is in place");
    }
  } else {
    // Those that do not open go aside first: one kept aside for the same id
    // may open in its place.
    if (!sealed.empty()) openTokens(tokens, sealed, &refused);
    const std::size_t aside = refused.empty() ? takeBackKeptAside() : 0;
    if (aside > 0) {
      notice.line = "Auto-delivery: tokens kept aside";
      notice.detail = std::to_string(aside) +
                      " stored auto-delivery token(s) do not open under the key " +
                      sealer_.keyFile().string() + " and are kept aside under \"" +
                      keys::kTokensKeptAside + "\" in " + configPath_.toString() +
                      ". Set those subscriptions up again from the portal page, or put back "
                      "the key they were sealed under and start Brevanto again.";
      return notice;
    }
  }
  if (refused.empty()) return notice;
  notice.line = "Auto-delivery: token key refused";
  notice.detail = refused +
                  ". Stored auto-delivery tokens stay as they are and are not used, and no new "
                  "one can be stored. Put this user's own key back in place (a regular file, "
                  "mode 0600) and start Brevanto again.";
  return notice;
}

// Remembers just the latest reason: for the reasons A, A, B, A the answers are true, false, true,
// true. It has a mutex of its own and so does not depend on who holds mutex_.
bool JsonConfig::firstTold(const std::string& why) {
  std::lock_guard<std::mutex> lock(refusalMutex_);
  if (why == toldRefusal_) return false;
  toldRefusal_ = why;
  return true;
}

// Returns the tokens that could be read; ids not in the object are left out. Sealed tokens that do
// not open are moved aside and the file is stored, so even a plain read may write. Call it without
// mutex_, since decryptToken and keepTokensAside lock it.
std::map<std::string, std::string> JsonConfig::openTokens(const Json::Value& tokens,
                                                          const std::vector<std::string>& ids,
                                                          std::string* refused) {
  std::map<std::string, std::string> opened;
  std::vector<std::string> unopened;
  std::string why;
  for (const std::string& id : ids) {
    if (!tokens.isObject() || !tokens.isMember(id)) continue;
    const std::string stored = storedToken(tokens[id]);
    if (!TokenSealer::isSealed(stored)) {
      // A token in the older form that cannot be read ends up here as an empty string; only sealed
      // ones are candidates for being kept aside.
      opened[id] = decryptToken(stored);
      continue;
    }
    // Once the key has been refused, the remaining sealed tokens are not tried. The loop still
    // goes on, because tokens in the older form do not need that key.
    if (!why.empty()) continue;
    try {
      opened[id] = sealer_.open(stored);
    } catch (const TokenSealer::KeyUnusable& e) {
      why = e.what();
    } catch (const std::exception&) {
      unopened.push_back(id);
    }
  }
  if (!why.empty()) {
    // Nothing is kept aside under a key that was never read.
    unopened.clear();
    if (firstTold(why)) {
      if (logger_->isEnabled(logger::ERROR)) {
        logger_->error("Stored auto-delivery tokens not used: ", why,
                       ". They stay stored as they are until this user's own key (mode 0600) is "
                       "in place");
      }
    } else if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Stored auto-delivery tokens not used: ", why);
    }
  }
  // Written even when all went well, so a caller can rely on empty meaning that the key was not
  // refused.
  if (refused) *refused = why;
  if (!unopened.empty()) keepTokensAside(unopened);
  return opened;
}

// Returns how many tokens are still aside afterwards, not how many were taken back.
std::size_t JsonConfig::takeBackKeptAside() {
  // A key made now would open none of them.
  const bool keyAtHand = sealer_.hasKey();
  const auto opens = [&](const Json::Value& value) {
    // Uses sealer_ directly and not decryptToken, because this runs inside storeLocked with mutex_
    // held, and decryptToken may lock it.
    if (!keyAtHand || !value.isString() || !TokenSealer::isSealed(value.asString())) return false;
    try {
      sealer_.open(value.asString());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::vector<std::string> taken;
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing aside: the file is left alone.
  if (!document_.isObject() || !document_.isMember(keys::kTokensKeptAside)) return 0;
  // On the file as it is under its lock, in one replacement: a token is
  // never both stored and kept aside, nor neither.
  const bool stored = storeLocked([&](Json::Value& merged) {
    taken.clear();
    if (!merged.isObject() || !merged.isMember(keys::kTokensKeptAside) ||
        !merged[keys::kTokensKeptAside].isObject())
      return;
    Json::Value tokens = merged.get(keys::kTokens, Json::Value());
    if (tokens.isNull()) tokens = Json::Value(Json::objectValue);
    if (!tokens.isObject()) return;
    // A reference into merged, so merged must not be changed until the loop is done; the results
    // are collected in tokens and staying.
    const Json::Value& aside = merged[keys::kTokensKeptAside];
    Json::Value staying(Json::objectValue);
    for (const std::string& name : aside.getMemberNames()) {
      const std::string id = asideId(aside, name);
      // With {"a":["x","y"]} aside, no token stored for a and both opening, x becomes the token of
      // a; from then on a is taken, so y stays aside. Names of the older numbered form are put
      // back under their plain id.
      for (const Json::Value& value : asideValues(aside[name])) {
        // A token stored for the id meanwhile is the newer one: it stays.
        if (!tokens.isMember(id) && opens(value)) {
          tokens[id] = value;
          taken.push_back(id);
        } else {
          addAside(staying, id, value);
        }
      }
    }
    // Without a token to take back, merged is left exactly as read, so storeLocked finds nothing
    // new here and need not rewrite the file.
    if (taken.empty()) return;
    merged[keys::kTokens] = tokens;
    if (staying.empty()) {
      merged.removeMember(keys::kTokensKeptAside);
    } else {
      merged[keys::kTokensKeptAside] = staying;
    }
  });
  if (stored && !taken.empty() && logger_->isEnabled(logger::INFO)) {
    std::string names;
    for (const std::string& id : taken) names += (names.empty() ? "" : ", ") + id;
    logger_->info("Took back ", taken.size(), " auto-delivery token(s) kept aside under \"",
                  keys::kTokensKeptAside, "\", which open under the key ",
                  sealer_.keyFile().string(), ": ", names);
  }
  // After a successful store document_ is the merged file, so this count includes tokens other
  // processes kept aside. After a failed one it is the count of this process's copy.
  const std::size_t aside =
      countAside(values_.getValue(document_, keys::kTokensKeptAside, Json::Value()));
  if (aside > 0 && logger_->isEnabled(logger::WARN)) {
    logger_->warn(aside, " auto-delivery token(s) stay kept aside under \"", keys::kTokensKeptAside,
                  "\" in ", configPath_.toString(), ", not used: they do not open under the key ",
                  sealer_.keyFile().string(),
                  keyAtHand ? "" : ", which is not there");
  }
  return aside;
}

// Each token is entered twice on purpose: aside becomes the copy this process reads, while
// keptAside_ is what the store adds to the file's own list. recordTokenChange makes the same store
// drop the id from the file's "tokens", so both halves of the move land in one write. If that
// write fails, the notes remain for the next store.
void JsonConfig::keepTokensAside(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value tokens = values_.getValue(document_, keys::kTokens, Json::Value());
  if (!tokens.isObject()) return;
  Json::Value aside = values_.getValue(document_, keys::kTokensKeptAside, Json::Value());
  if (!aside.isObject()) aside = Json::Value(Json::objectValue);
  std::string names;
  for (const std::string& id : ids) {
    if (!tokens.isMember(id)) continue;
    // An earlier one kept aside for the same id stays too.
    addAside(aside, id, tokens[id]);
    addAside(keptAside_, id, tokens[id]);
    tokens.removeMember(id);
    recordTokenChange(id);
    names += (names.empty() ? "" : ", ") + id;
  }
  // The ids came from an earlier snapshot; if none of them is stored any more, there is nothing to
  // write.
  if (names.empty()) return;
  if (tokens.empty()) {
    document_.removeMember(keys::kTokens);
  } else {
    document_[keys::kTokens] = tokens;
  }
  document_[keys::kTokensKeptAside] = aside;
  const bool stored = storeLocked();
  if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("Stored auto-delivery tokens of ", names, " do not open under the key ",
                   sealer_.keyFile().string(), ": ",
                   stored ? "kept aside under \"" : "not stored, to be kept aside under \"",
                   keys::kTokensKeptAside, "\" in ", configPath_.toString(),
                   ", not used and not deleted");
  }
}

// The token is sealed before mutex_ is taken. When the store fails the result is false, yet the
// token stays in this copy and noted, so a later store writes it. A "tokens" member that is no
// object is replaced by a new object.
bool JsonConfig::addToken(const std::string& id, const std::string& token) {
  if (id.empty() || token.empty()) return false;
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Adding autoDeliveryId: ", id, ", token: ", secrets::kMask);
  }
  const std::string stored = encryptToken(token);
  // A token that cannot be sealed is not stored in another form.
  if (stored.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value tokens = values_.getValue(document_, keys::kTokens, Json::Value());
  if (!tokens.isObject()) tokens = Json::Value(Json::objectValue);
  tokens[id] = stored;
  document_[keys::kTokens] = tokens;
  recordTokenChange(id);
  return storeLocked();
}

// Empty can also mean that a token is stored but does not open; hasStoredToken tells the two
// apart. In that case openTokens may have moved it aside and stored the file before this returns.
std::string JsonConfig::getToken(const std::string& id) {
  const Json::Value tokens = tokenObject();
  if (tokens.isNull()) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("called getToken but no token in the config");
    return {};
  }
  if (!tokens.isMember(id)) return {};
  const auto opened = openTokens(tokens, {id});
  const auto found = opened.find(id);
  return found == opened.end() ? std::string() : found->second;
}

void JsonConfig::removeToken(const std::string& id) {
  // Read before the lock is taken, because tokenObject locks mutex_ itself.
  Json::Value tokens = tokenObject();
  std::lock_guard<std::mutex> lock(mutex_);
  if (tokens.isNull()) {
    // Another process may have stored it since this copy was read.
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("called removeToken but no tokens in the config");
  } else {
    tokens.removeMember(id);
    if (tokens.empty()) {
      document_.removeMember(keys::kTokens);
    } else {
      document_[keys::kTokens] = tokens;
    }
  }
  // Noted even if this copy has no such token: mergeTokens then finds the id missing here and
  // removes it from the file's object as well.
  recordTokenChange(id);
  storeLocked();
}

// Tokens that do not open are left out, so the map can be smaller than the number stored, or empty
// while hasTokens says true.
std::map<std::string, std::string> JsonConfig::getTokens() {
  const Json::Value tokens = tokenObject();
  if (tokens.isNull()) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("called getTokens but no tokens in the config");
    return {};
  }
  return openTokens(tokens, tokens.getMemberNames());
}

// Never opens anything, so the answer does not depend on the key. With "a" and "a-2" both kept
// aside, a question for "a" gives true and one for "a-2" gives false, since that name stands for
// "a".
bool JsonConfig::hasStoredToken(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!document_.isObject()) return false;
  const Json::Value& tokens = document_[keys::kTokens];
  if (tokens.isObject() && tokens.isMember(id)) return true;
  const Json::Value& aside = document_[keys::kTokensKeptAside];
  if (!aside.isObject()) return false;
  for (const std::string& name : aside.getMemberNames()) {
    if (asideId(aside, name) == id) return true;
  }
  return false;
}

void JsonConfig::removeKeptAside(const std::string& id) {
  // The names standing for `id` in a "tokens-kept-aside" object, gone; true
  // when any was there.
  const auto drop = [&](Json::Value& document) {
    if (!document.isObject() || !document[keys::kTokensKeptAside].isObject()) return false;
    Json::Value& aside = document[keys::kTokensKeptAside];
    // The names are gathered before any is removed, because asideId asks whether the plain id is
    // still present. If "a" were removed first, "a-2" would be taken for an id of its own and stay
    // behind.
    std::vector<std::string> names;
    for (const std::string& name : aside.getMemberNames()) {
      if (asideId(aside, name) == id) names.push_back(name);
    }
    for (const std::string& name : names) aside.removeMember(name);
    if (aside.empty()) document.removeMember(keys::kTokensKeptAside);
    return !names.empty();
  };
  std::lock_guard<std::mutex> lock(mutex_);
  bool had = drop(document_);
  // Without this, the store below would add the tokens this process had noted for the id to the
  // file again. The plain id is enough here, as keptAside_ is filled under plain ids only.
  if (keptAside_.isObject()) keptAside_.removeMember(id);
  // On the file as it is under its lock: what another process kept aside
  // for the id goes too.
  storeLocked([&](Json::Value& merged) { had = drop(merged) || had; });
  if (had && logger_->isEnabled(logger::INFO))
    logger_->info("auto-delivery tokens kept aside for ", id, " forgotten");
}

// Counts stored members without opening them, and leaves out those kept aside.
bool JsonConfig::hasTokens() {
  const Json::Value tokens = tokenObject();
  if (tokens.isNull()) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("called hasTokens but no tokens in the config");
    return false;
  }
  return !tokens.empty();
}

// Compares in plain text, opening one token after another until one matches. It goes through
// decryptToken and not openTokens, so a token that does not open is logged but not moved aside.
bool JsonConfig::tokenExists(const std::string& token) {
  const Json::Value tokens = tokenObject();
  if (tokens.isNull()) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("token does not exist");
    return false;
  }
  for (const std::string& id : tokens.getMemberNames()) {
    if (decryptToken(storedToken(tokens[id])) == token) return true;
  }
  return false;
}

// Replaces the object as a whole: tokens that another process stored meanwhile go too, unlike with
// addToken. The notes for single ids are cleared, since they belong to the object being replaced.
// Tokens kept aside are not touched.
void JsonConfig::setTokens(const std::map<std::string, std::string>& tokens) {
  Json::Value stored;  // null for no tokens
  for (const auto& [id, token] : tokens) stored[id] = encryptToken(token);
  std::lock_guard<std::mutex> lock(mutex_);
  setLocked(keys::kTokens, stored);
  changedTokens_.clear();
  storeLocked();
}

// The lock covers only the lookup and ends before decryptToken, which may take mutex_ again to
// read the key settings.
std::string JsonConfig::getLegacyToken() {
  std::string stored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stored = values_.getString(document_, keys::kLegacyToken, "");
  }
  if (stored.empty()) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("token is empty");
    return {};
  }
  return decryptToken(stored);
}

// The new entry is stored first and the old key removed only after that succeeded. A failure or a
// stop in between leaves the old token in the file, and the next load converts it again. A token
// that cannot be read comes back empty and also stays where it is.
void JsonConfig::convertLegacyToken() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("checking if old style, single auto delivery token exists");
  const std::string token = getLegacyToken();
  if (token.empty()) {
    if (logger_->isEnabled(logger::TRACE)) {
      logger_->trace("old style single auto delivery token doesn't exist, no conversion required");
    }
    return;
  }
  // The id is the serial number followed by the suffix: a serial "S1" with a "unique-id" of 7
  // gives "S1-7". addToken locks mutex_ itself, so the lock for the removal is taken only
  // afterwards.
  if (!addToken(os_->getSerialNumber() + getUniqueIdSuffix(), token)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    document_.removeMember(keys::kLegacyToken);
    changedKeys_.insert(keys::kLegacyToken);
    storeLocked();
  }
  if (logger_->isEnabled(logger::INFO)) logger_->info("converted auto delivery token to new format");
}
