/*
 * Turns a page's file list into a metadata document and forwards it to the portal. A request is
 * parsed, each entry's data is filled in by the RAW or XML extractor, and the result goes out
 * through DVMetadataRestCall; an exception on the way becomes a "fail" reply. The RAW budget is a
 * local variable passed by reference from entry to entry, so it needs no lock. The two extractors
 * are shared by all requests and created under the mutex.
 */
#include "user/portal/metadata_controller.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "foundation/format/json_forms.h"
#include "user/portal/dv_metadata_rest_call.h"
#include "user/portal/media_info_library.h"

namespace {

// clang-format off
constexpr char kPortalUrl[]   = "portalurl";
constexpr char kEndpoint[]    = "endpoint";
constexpr char kToken[]       = "token";
constexpr char kAttributes[]  = "attributes";
constexpr char kFileList[]    = "filelist";
constexpr char kFiles[]       = "files";
constexpr char kPath[]        = "path";
constexpr char kData[]        = "data";
constexpr char kType[]        = "type";
constexpr char kValue[]       = "value";
constexpr char kLength[]      = "length";
constexpr char kOffset[]      = "offset";
constexpr char kRaw[]         = "RAW";
constexpr char kXml[]         = "XML";
constexpr char kMissingList[] = "missing file list";
// clang-format on

constexpr std::int32_t kOk = 200;

// How many bytes a base64 text spells.
std::uint64_t decodedLength(const std::string& base64) {
  // Each 4 characters stand for 3 bytes, less one for each "=" at the end: "TWE=" gives 3 - 1 = 2,
  // "TQ==" gives 3 - 2 = 1. The text must be padded to a multiple of 4.
  std::uint64_t length = base64.size() / 4 * 3;
  if (!base64.empty() && base64.back() == '=') --length;
  if (base64.size() > 1 && base64[base64.size() - 2] == '=') --length;
  return length;
}

}  // namespace

MetadataController::MetadataController(std::uint64_t rawBytesPerRequest)
    : logger_(logger::getLogger("MetadataController")),
      rawBytesPerRequest_(rawBytesPerRequest),
      mediaInfoLibrary_(media_info_library::systemPath()) {}

MessagingService::SessionMessage MetadataController::handleRequest(
    const MessagingService::SessionMessage& request) {
  // Made before the try so that the catch below has a body to read even when nothing was sent.
  auto response = std::make_shared<RestResponse>();
  try {
    Json::Value content;
    json_forms::read(request.content, content);
    const Json::Value metadata = extractMetadata(content);
    Json::Value portal(Json::objectValue);
    // Extraction has already thrown unless the content is an object, so indexing by key works
    // here; an absent key is passed on as null.
    for (const char* key : {kPortalUrl, kEndpoint, kToken}) portal[key] = content[key];
    response = DVMetadataRestCall().send(metadata, portal);
    const std::int32_t status = response->getStatusCode();
    // Exactly 200 counts as success; a 201 or 204 is reported as a failure with its code.
    if (status == kOk)
      return formatter_.formatFileMetadataResponse(request, MessageFormatter::kSuccess, "",
                                                   response->getBody());
    return formatter_.formatFileMetadataResponse(
        request, MessageFormatter::kFail,
        "Rest call failed with status code: " + std::to_string(status), response->getBody());
  } catch (const std::exception& e) {
    return formatter_.formatFileMetadataResponse(request, MessageFormatter::kFail, e.what(),
                                                 response->getBody());
  }
}

std::set<std::string> MetadataController::getFilePaths(
    const MessagingService::SessionMessage& request) {
  std::set<std::string> paths;
  Json::Value content;
  json_forms::read(request.content, content);
  if (!content.isObject() || !content[kFileList].isArray()) return paths;
  for (const Json::Value& entry : content[kFileList]) {
    // Read as extraction reads it, so that no path read escapes the check.
    if (!entry.isObject() || !entry.isMember(kPath)) continue;
    try {
      // Numbers are turned into text here just as in extraction, so a path of 12 is listed as
      // "12"; an object or array throws.
      paths.insert(entry[kPath].asString());
    } catch (const std::exception&) {
      // a path that is no text fails the request before anything is read
    }
  }
  return paths;
}

// Attributes are copied first and "files" is set last, so an attribute named "files" is replaced
// by the real list. Attributes that are no object are ignored.
Json::Value MetadataController::extractMetadata(const Json::Value& content) {
  Json::Value document(Json::objectValue);
  const Json::Value& attributes =
      content.isObject() ? content[kAttributes] : Json::Value::nullSingleton();
  if (attributes.isObject()) {
    for (const std::string& name : attributes.getMemberNames()) document[name] = attributes[name];
  }
  const Json::Value& list = content.isObject() ? content[kFileList] : Json::Value::nullSingleton();
  if (!list.isArray() || list.empty()) throw std::runtime_error(kMissingList);
  // This request's own: requests served at once never share a budget.
  std::uint64_t rawBytesLeft = rawBytesPerRequest_;
  Json::Value files(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& element = list[i];
    // The path is removed from a copy, since the extractors still read it from the original
    // element.
    Json::Value entry = element;
    entry.removeMember(kPath);
    if (element.isMember(kData)) {
      entry[kData] = element[kData];
      // Overwrites any "value" the page sent along. Entries are served in list order, so earlier
      // RAW ranges use up the budget first.
      entry[kData][kValue] = extractData(element, rawBytesLeft);
    }
    files[i] = entry;
  }
  document[kFiles] = files;
  return document;
}

std::string MetadataController::extractData(const Json::Value& entry) {
  std::uint64_t rawBytesLeft = rawBytesPerRequest_;
  return extractData(entry, rawBytesLeft);
}

// An absent type reads as the empty text and so yields an empty value. XML reports do not draw on
// the budget.
std::string MetadataController::extractData(const Json::Value& entry, std::uint64_t& rawBytesLeft) {
  if (!entry.isMember(kData)) return {};
  const std::string type = entry[kData][kType].asString();
  if (type == kRaw) return extractHeader(entry, rawBytesLeft);
  if (type == kXml) return extractXml(entry);
  return {};
}

std::string MetadataController::extractHeader(const Json::Value& entry) {
  std::uint64_t rawBytesLeft = rawBytesPerRequest_;
  return extractHeader(entry, rawBytesLeft);
}

std::string MetadataController::extractHeader(const Json::Value& entry,
                                              std::uint64_t& rawBytesLeft) {
  const std::string path = entry[kPath].asString();
  const Json::Value& data = entry[kData];
  // An absent length or offset reads as 0; a negative number or a text throws, which fails the
  // whole request.
  const std::uint64_t length = data[kLength].asUInt64();
  const std::uint64_t offset = data[kOffset].asUInt64();
  const std::string value =
      headerExtractor()->extract(path, std::min(length, rawBytesLeft), offset);
  // Charges what was really read, not what was asked for. With 1048576 left, a range of 1000000
  // read in full leaves 48576, and a following one of 100000 is cut to 48576. The min keeps the
  // unsigned count from wrapping below zero.
  rawBytesLeft -= std::min(rawBytesLeft, decodedLength(value));
  return value;
}

std::string MetadataController::extractXml(const Json::Value& entry) {
  return xmlExtractor()->extract(entry[kPath].asString());
}

// The lock covers just the creation; extraction runs after it is released, so workers do not wait
// for each other's file reads here.
std::shared_ptr<FileHeaderExtractor> MetadataController::headerExtractor() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fileHeaderExtractor_) fileHeaderExtractor_ = std::make_shared<FileHeaderExtractor>();
  return fileHeaderExtractor_;
}

// The library path is taken when the extractor is first made, so setMediaInfoLibrary has to be
// called before the first XML entry.
std::shared_ptr<XMLExtractor> MetadataController::xmlExtractor() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!xmlExtractor_) xmlExtractor_ = std::make_shared<XMLExtractor>(mediaInfoLibrary_);
  return xmlExtractor_;
}
