/*
 * Reads a request's compare mode, exclusion list and progress interval while the object is being
 * constructed. read takes the controls first and, for a compare, passes the manifest path to
 * loadExclusionList, which gets the checked text from readExclusionFile and fills the map of
 * entries by file name. A path is accepted either as a list that does not exist yet or as a
 * regular file directly in the exclusion folder. Failures are logged and leave the defaults or the
 * entries read so far.
 */
#include "client/transfer_controls.h"

#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/fileops/file_reader.h"
#include "foundation/format/json_forms.h"
#include "foundation/format/utf8_text.h"
#include "framework/process/app_environment.h"

namespace fs = std::filesystem;
using Brevanto::Dvt::FileManifestEntry;

namespace {

bool isListOrNull(const Json::Value& root) { return root.isArray() || root.isNull(); }

// stoull alone would accept "-1" and wrap it to 18446744073709551615, and would read "12abc" as
// 12; the two checks refuse both. An empty text, as a missing field gives, makes stoull throw, so
// such an entry fails too.
uint64_t toUnsigned(const Json::Value& value, const char* name) {
  const std::string text = value.asString();
  std::size_t used = 0;
  const unsigned long long number = std::stoull(text, &used);
  if (used != text.size() || text.find('-') != std::string::npos) {
    throw std::invalid_argument(std::string("invalid ") + name + ": " + text);
  }
  return number;
}

}  // namespace

TransferControls::TransferControls(const TransferConfigProperties& request)
    : TransferControls(request, AppEnvironment::create()->getExclusionFolder()) {}

TransferControls::TransferControls(const TransferConfigProperties& request,
                                   const fileops::FilePath& exclusionFolder)
    : exclusionFolder_(exclusionFolder), logger_(logger::getLogger("TransferControls")) {
  // Runs in the constructor, so the virtual loadExclusionList and readExclusionFile called from
  // here are this class's own, not a derived class's overrides.
  read(request.getRoot());
}

void TransferControls::read(const Json::Value& root) {
  if (!root.isObject()) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Could not parse transfer controls.");
    return;
  }
  try {
    controlType_ = root["controls"].asString();
    if (isCompare()) {
      manifestPath_ = root["manifest"].asString();
      if (!manifestPath_.empty()) loadExclusionList(manifestPath_);
    }
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Error parsing transfer control: ", e.what());
  }
  // A separate try block, so a bad manifest does not cost the request its progress interval. A
  // missing, empty or non-numeric value gives 3, and so does one beyond 16 bits: 65535 is kept,
  // 65536 is not.
  try {
    const unsigned long seconds = std::stoul(root["progressThrottle"].asString());
    if (seconds > std::numeric_limits<uint16_t>::max()) throw std::out_of_range("progressThrottle");
    progressThrottle_ = static_cast<uint16_t>(seconds);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Error parsing transfer stats throttle: ", e.what());
    progressThrottle_ = 3;
  }
}

bool TransferControls::isInExclusionFolder(const std::string& path) const {
  std::error_code error;
  const fs::path given(path);
  if (!given.is_absolute() || path.find('\0') != std::string::npos) return false;
  // symlink_status looks at the link itself, so a link to a regular file is refused as well.
  const fs::file_status status = fs::symlink_status(given, error);
  // A missing file is fine (there is simply no list yet); a link or a folder is not.
  if (fs::exists(status) && !fs::is_regular_file(status)) return false;
  const fs::path folder = fs::canonical(exclusionFolder_.getStdPath(), error);
  if (error) return false;
  // Only the parent is resolved and it must equal the folder, so a file in a subfolder does not
  // count.
  const fs::path parent = fs::canonical(given.parent_path(), error);
  return !error && parent == folder;
}

bool TransferControls::isListNotMadeYet(const std::string& path) const {
  const fs::path given(path);
  std::error_code error;
  if (!given.is_absolute() || path.find('\0') != std::string::npos ||
      fs::symlink_status(given, error).type() != fs::file_type::not_found) {
    return false;
  }
  // Compared as text, because canonical would fail while the folder does not exist. Appending ""
  // gives both sides a trailing separator, so /a/b and /a/b/ compare equal.
  return (given.parent_path() / "").lexically_normal() ==
         (exclusionFolder_.getStdPath() / "").lexically_normal();
}

std::string TransferControls::readExclusionFile(const std::string& path) {
  // A subscription's first download finds no list yet, nor on a first
  // install the exclusion folder: every file is new.
  if (isListNotMadeYet(path)) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("No exclusion list yet: ", path);
    return {};
  }
  if (!isInExclusionFolder(path)) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Exclusion list is not a file of the exclusion folder: ", path);
    }
    return {};
  }
  std::string text;
  FileReader(fileops::FilePath(path)).readAll(text, true);
  Json::Value root;
  // An empty file is no error, and a file holding null counts as an empty list.
  if (!text.empty() && (!json_forms::parse(text, root) || !isListOrNull(root))) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Exclusion list is not valid json array: ", text);
    return {};
  }
  return text;
}

void TransferControls::loadExclusionList(const std::string& path) {
  const std::string text = readExclusionFile(path);
  if (text.empty()) return;
  Json::Value root;
  if (!json_forms::parse(text, root) || !isListOrNull(root)) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Could not parse the exclusion list.");
    return;
  }
  try {
    for (const Json::Value& element : root) {
      const std::string name = exclusionName(element);
      // A later entry with the same name replaces the earlier one. The right side is evaluated
      // first, so an entry that throws leaves no null pointer under its name; it also ends the
      // loop, and the entries after it are not read.
      exclusions_[name] = makeExclusionEntry(element);
    }
  } catch (const std::exception& e) {
    // The entries made so far stay.
    if (logger_->isEnabled(logger::ERROR)) logger_->error(e.what());
  }
}

std::string TransferControls::exclusionName(const Json::Value& element) {
  // A name that is no UTF-8 is exact only in its escaped form.
  const Json::Value& escaped = element["nameEscaped"];
  if (escaped.isString()) {
    // If the escaped form cannot be decoded, the plain name is used instead.
    if (std::optional<std::string> name = utf8_text::unescape(escaped.asString())) return *name;
  }
  return element["name"].asString();
}

std::shared_ptr<FileManifestEntry> TransferControls::makeExclusionEntry(const Json::Value& element) {
  // Taken from the same function as the map key, so the entry and its key carry the same name.
  const std::string name = exclusionName(element);
  const std::string type = element["type"].asString();
  const uint64_t size = toUnsigned(element["size"], "size");
  const std::string status = element["status"].asString();
  const uint64_t modifyTime = toUnsigned(element["modifyTime"], "modifyTime");
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("created exclusion entry: ");
    logger_->trace("\t name: ", name);
    logger_->trace("\t size: ", size);
    logger_->trace("\t type: ", type);
    logger_->trace("\t status: ", status);
    logger_->trace("\t time: ", modifyTime);
  }
  return std::make_shared<FileManifestEntry>(name, type, static_cast<int64_t>(size),
                                             static_cast<int64_t>(modifyTime), status);
}
