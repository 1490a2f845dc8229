/*
 * Keeps a manifest as a parsed JSON tree between reading it from disk and writing or posting it.
 * load goes through readFile and parse, the setters change the tree in memory only, and save
 * writes the text that toString makes of it. Getters read through stringMember, so a member that
 * is missing or of another type looks like empty text.
 */
#include "user/portal/manifest_object.h"

#include "foundation/fileops/file_reader.h"
#include "foundation/fileops/file_writer.h"
#include "foundation/format/json_forms.h"
#include "foundation/format/secret_masker.h"
#include "requests/statistics_parser.h"
#include "transferlib/transfer_state_event.h"

namespace {

// clang-format off
constexpr char kManifestEndpoint[]  = "manifestEndpoint";
constexpr char kManifestToken[]     = "manifestToken";
constexpr char kTransferId[]        = "transferId";
constexpr char kDestinationFolder[] = "destinationFolder";
constexpr char kStatus[]            = "status";
// clang-format on

}  // namespace

ManifestObject::ManifestObject(const fileops::FilePath& path)
    : logger_(logger::getLogger("ManifestObject")), path_(path) {}

bool ManifestObject::load() {
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("manifest: \"", path_.toString(), "\", reading manifest");
  }
  const std::string text = readFile(path_);
  // A missing file and an empty one end here alike, without the invalid-JSON error that parse
  // logs.
  if (text.empty()) return false;
  return parse(text);
}

bool ManifestObject::parse(const std::string& text) {
  Json::Value parsed;
  // Parsed into a local value first, so bad text leaves the current document untouched.
  if (json_forms::read(text, parsed) && parsed.isObject()) {
    manifest_ = std::move(parsed);
    return true;
  }
  // The document carries the endpoint's token.
  if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("manifest: \"", path_.toString(),
                   "\", invalid json: ", secrets::maskJsonText(text));
  }
  return false;
}

std::string ManifestObject::readFile(const fileops::FilePath& path) {
  std::string text;
  FileReader(path).readAll(text, true);
  return text;
}

std::string ManifestObject::toString() const { return json_forms::compact(manifest_); }

bool ManifestObject::save() {
  FileWriter writer(toString(), path_);
  // Has to come before write: the document can hold the endpoint's token, which other users must
  // not read.
  writer.setPrivate();
  return writer.write(true);
}

std::string ManifestObject::stringMember(const char* key) const {
  // Looking up a key in a JSON value that is neither an object nor null is an error in jsoncpp. On
  // a const object a missing key gives a null value and adds nothing.
  if (!manifest_.isObject()) return {};
  const Json::Value& member = manifest_[key];
  return member.isString() ? member.asString() : std::string();
}

std::string ManifestObject::getManifestEndpoint() const { return stringMember(kManifestEndpoint); }

std::string ManifestObject::getManifestToken() const { return stringMember(kManifestToken); }

bool ManifestObject::hasManifestEndpoint() const { return !getManifestEndpoint().empty(); }

bool ManifestObject::isCompleted() const {
  // A document without a status yields empty text here and so counts as not completed.
  return stringMember(kStatus) == StatisticsParser().getStateName(Brevanto::Dvt::COMPLETED);
}

void ManifestObject::setManifestEndpoint(const std::string& endpoint) {
  // Assigning through the key adds the member when it is missing and turns a null document into an
  // object, so the setters also work before any load.
  manifest_[kManifestEndpoint] = endpoint;
}

void ManifestObject::setManifestToken(const std::string& token) {
  manifest_[kManifestToken] = token;
}

void ManifestObject::setTransferId(const std::string& id) { manifest_[kTransferId] = id; }

void ManifestObject::setDestinationFolder(const std::string& folder) {
  manifest_[kDestinationFolder] = folder;
}
