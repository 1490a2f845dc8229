#pragma once
// Answers the portal page's "filemetadata" request: describes files the user
// chose and sends the description to the portal. For each entry of the
// request's "filelist" it extracts the value the entry asks for (a byte range
// of the file, "RAW", or its media report, "XML", both as base64 text), builds
// the metadata document (the request's "attributes" and the entries without
// their local "path"), PUTs it to the portal named in the request, and returns
// the "filemetadataresult" reply telling whether the portal took it.
//
// RAW ranges of one request share a budget (1 MiB unless given), so a page
// cannot have a file read into memory without bound: a range is cut to what
// is left of it. Each request has a budget of its own. The paths themselves
// never leave the machine.
//
// Runs on the workers of the browser transfer API's adapter, blocking one
// for the reads and the exchange; requests on several workers share one
// controller.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/logging/logger.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/session_message.h"
#include "user/portal/file_header_extractor.h"
#include "user/portal/xml_extractor.h"

class MetadataController {
 public:
  static constexpr std::uint64_t kRawBytesPerRequest = 1024 * 1024;

  explicit MetadataController(std::uint64_t rawBytesPerRequest = kRawBytesPerRequest);
  virtual ~MetadataController() = default;

  // The reply for the page: "success" with the portal's body for a 200,
  // "fail" with "Rest call failed with status code: " and the code (and the
  // body) otherwise, "fail" with the reason when the request could not be
  // handled. Never throws.
  virtual MessagingService::SessionMessage handleRequest(
      const MessagingService::SessionMessage& request);
  // The "path" of every "filelist" entry, each once; empty without a list.
  virtual std::set<std::string> getFilePaths(const MessagingService::SessionMessage& request);

  // The metadata document; throws std::runtime_error "missing file list"
  // when "filelist" is absent, no array or empty. Starts a new RAW budget.
  virtual Json::Value extractMetadata(const Json::Value& content);
  // The "value" of one entry: RAW, XML, or the empty text for any other type;
  // a RAW range within a budget of its own.
  virtual std::string extractData(const Json::Value& entry);
  virtual std::string extractHeader(const Json::Value& entry);
  virtual std::string extractXml(const Json::Value& entry);

  // For tests: the media reports come from the library at this path.
  void setMediaInfoLibrary(std::string path) { mediaInfoLibrary_ = std::move(path); }

 private:
  // Within what is left of a request's budget, and spending it.
  std::string extractData(const Json::Value& entry, std::uint64_t& rawBytesLeft);
  std::string extractHeader(const Json::Value& entry, std::uint64_t& rawBytesLeft);
  std::shared_ptr<FileHeaderExtractor> headerExtractor();
  std::shared_ptr<XMLExtractor> xmlExtractor();

  std::mutex mutex_;  // the extractors, made on first use
  std::shared_ptr<FileHeaderExtractor> fileHeaderExtractor_;
  std::shared_ptr<XMLExtractor> xmlExtractor_;
  MessageFormatter formatter_;
  std::shared_ptr<logger::logger> logger_;
  const std::uint64_t rawBytesPerRequest_;
  std::string mediaInfoLibrary_;
};
