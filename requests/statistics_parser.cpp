/*
 * Turns a transfer's statistics into JSON, with states and protocols given as names and numbers as
 * decimal text. toJson builds the summary and filesToJson the list of files; toJsonString joins
 * the two under "files" and writes them out. The table of state names is filled in the constructor
 * and only read afterwards.
 */
#include "requests/statistics_parser.h"

#include <json/writer.h>

#include "foundation/format/utf8_text.h"

// The order is the mapping: getStateName uses the state's number as the index, so 0 is IDLE and 12
// is COMPLETED. A name put in the middle would shift all those after it.
StatisticsParser::StatisticsParser()
    : stateNames_{"IDLE",          "STARTED",      "CONNECTING", "CONNECTED", "QUEUED",
                  "TRANSFERRING",  "DISCONNECTING", "DISCONNECTED", "FAILURE", "CANCELLING",
                  "FAILED",        "CANCELLED",    "COMPLETED"} {}

std::string StatisticsParser::getStateName(std::int32_t state) const {
  // The unsigned cast lets one comparison catch both ends: -1 becomes 4294967295, fails the test
  // and is returned as the text "-1".
  const auto index = static_cast<std::uint32_t>(state);
  if (index < stateNames_.size()) return stateNames_[index];
  return std::to_string(state);
}

// The match is exact, so "udp" in small letters gives an empty name like any unknown protocol.
std::string StatisticsParser::getProtocolName(const std::string& protocol) const {
  if (protocol == "UDP") return "yzqwan";
  if (protocol == "TCP") return "yzqtcp";
  if (protocol == "HTTP") return "http";
  return "";
}

std::shared_ptr<Json::Value> StatisticsParser::toJson(const Brevanto::Dvt::TransferStats& stats) {
  auto json = std::make_shared<Json::Value>(Json::objectValue);
  Json::Value& out = *json;
  out["transferId"] = stats.transferId;
  // Any direction other than 1 is reported as an upload.
  out["direction"] = stats.direction == 1 ? "DOWNLOAD" : "UPLOAD";
  out["status"] = getStateName(static_cast<std::int32_t>(stats.state));
  out["transferRate"] = std::to_string(stats.averageRate);
  out["protocol"] = getProtocolName(stats.protocol);
  out["server"] = stats.connectedServer;
  out["restarts"] = std::to_string(stats.currentRetry);
  out["filesToTransfer"] = std::to_string(stats.filesToTransfer);
  out["filesTransferred"] = std::to_string(stats.filesTransferred);
  out["filesSkipped"] = std::to_string(stats.filesSkipped);
  out["fileInError"] = std::to_string(stats.filesInError);
  // As text, large byte counts keep all their digits even in a reader that holds JSON numbers as
  // doubles.
  out["totalBytesToTransfer"] = std::to_string(stats.totalBytes);
  out["totalBytesTransferred"] = std::to_string(stats.totalTransferredBytes);
  out["duration"] = std::to_string(stats.elapsedMs);
  out["hostName"] = stats.hostName;
  out["hostIP"] = stats.ipAddress;
  out["version"] = stats.version;
  out["exitCode"] = std::to_string(stats.lastExitCode);
  return json;
}

// Gives a null pointer, not an empty array, when there are no file entries; callers must test it
// before use.
std::shared_ptr<Json::Value> StatisticsParser::filesToJson(const Brevanto::Dvt::TransferStats& stats) {
  if (stats.fileStatusList.empty()) return nullptr;
  auto files = std::make_shared<Json::Value>(Json::arrayValue);
  for (const Brevanto::Dvt::FileStatusEntry& entry : stats.fileStatusList) files->append(fileToJson(entry));
  return files;
}

Json::Value StatisticsParser::fileToJson(const Brevanto::Dvt::FileStatusEntry& entry) const {
  Json::Value file(Json::objectValue);
  file["name"] = entry.path;
  // A JSON text holds UTF-8 only: the exact bytes of another name go beside.
  if (!utf8_text::isWellFormed(entry.path)) file["nameEscaped"] = utf8_text::escape(entry.path);
  file["status"] = entry.status;
  file["size"] = std::to_string(entry.size);
  file["bytesTransferred"] = std::to_string(entry.offset);
  file["type"] = entry.type;
  file["modifyTime"] = std::to_string(entry.modificationTime);
  return file;
}

std::string StatisticsParser::toJsonString(const Brevanto::Dvt::TransferStats& stats) {
  std::shared_ptr<Json::Value> json = toJson(stats);
  // The "files" member is written in either case: it is a JSON null when there are no entries.
  std::shared_ptr<Json::Value> files = filesToJson(stats);
  (*json)["files"] = files ? *files : Json::Value();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // writeString adds no line feed of its own, so the one that ends the text is added here.
  return Json::writeString(builder, *json) + "\n";
}
