// libFuzzer target for the page's "filemetadata" request: the paths the
// chosen-files check is given (getFilePaths) against the files the metadata
// controller then reads. Whatever the request holds, no entry's file is read
// unless its path was among those checked; and the paths checked are, found
// anew here, the text of every "path" member of an object in the "filelist"
// array, as extraction reads it, and nothing else.
//
// The input is the request's content. The folder /tmp/fuzz-metadata-request
// holds the files "f" and "1" (as a path that is a number names it);
// relative names find the files of the working folder.

#include <stdint.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <json/value.h>

#include "foundation/format/json_forms.h"
#include "foundation/logging/logger.h"
#include "user/messaging/session_message.h"
#include "user/portal/metadata_controller.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) abort();
}

// The texts extraction reads as paths. A path that is an array or an object
// fails the request before any file is read.
std::set<std::string> paths_read(const Json::Value& content) {
  std::set<std::string> paths;
  if (!content.isObject() || !content.isMember("filelist")) return paths;
  const Json::Value& list = content["filelist"];
  if (!list.isArray()) return paths;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& entry = list[i];
    if (!entry.isObject() || !entry.isMember("path")) continue;
    const Json::Value& path = entry["path"];
    switch (path.type()) {
      case Json::stringValue: paths.insert(path.asString()); break;
      case Json::nullValue: paths.insert(""); break;
      case Json::intValue: paths.insert(std::to_string(path.asLargestInt())); break;
      case Json::uintValue: paths.insert(std::to_string(path.asLargestUInt())); break;
      case Json::booleanValue: paths.insert(path.asBool() ? "true" : "false"); break;
      case Json::realValue: paths.insert(path.asString()); break;
      case Json::arrayValue:
      case Json::objectValue: break;
    }
  }
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path folder = "/tmp/fuzz-metadata-request";
  fs::create_directory(folder);
  for (const char* file : {"f", "1"}) std::ofstream(folder / file) << "chosen or not";
  logger::setLogLevel(logger::TRACE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MetadataController controller(4096);
  // What an entry gets when no file is read: the media report of nothing.
  static const std::string nothing = [] {
    Json::Value entry(Json::objectValue);
    entry["path"] = "/nonexistent/none";
    return controller.extractXml(entry);
  }();
  MessagingService::SessionMessage request;
  request.content.assign(reinterpret_cast<const char*>(data), size);
  const std::set<std::string> checked = controller.getFilePaths(request);

  // Read as the controller's request handling reads it.
  Json::Value content;
  json_forms::read(request.content, content);
  check(checked == paths_read(content));
  Json::Value document;
  try {
    document = controller.extractMetadata(content);
  } catch (const std::exception&) {
    return 0;  // nothing is sent for a request that fails
  }
  const Json::Value& list = content["filelist"];
  const Json::Value& files = document["files"];
  check(files.isArray() && files.size() == list.size());
  for (Json::ArrayIndex i = 0; i < files.size(); ++i) {
    const Json::Value& value = files[i]["data"]["value"];
    if (!value.isString() || value.asString().empty() || value.asString() == nothing) continue;
    // Something was read for this entry: its path was checked.
    check(list[i].isObject() && list[i].isMember("path"));
    check(checked.count(list[i]["path"].asString()) == 1);
    check(!files[i].isMember("path"));
  }
  return 0;
}
