#include "user/browser/link_transfer_question.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "requests/engine_list.h"
#include "requests/transfer_config_properties.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/message_parser.h"

namespace link_question {

namespace {

namespace fs = std::filesystem;

// A walk over a huge tree stops here: the question says "more than".
constexpr std::uintmax_t kMostEntriesCounted = 100000;

// What an upload would read at `path` (link_question_keys.h, kContents).
// Links are not followed, as the engine follows none.
std::string contentsOf(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return "missing";
  if (fs::is_regular_file(status)) {
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? std::string() : "file " + std::to_string(size);
  }
  if (!fs::is_directory(status)) return {};
  std::uintmax_t files = 0, bytes = 0, seen = 0;
  bool stopped = false;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (++seen > kMostEntriesCounted) {
      stopped = true;
      break;
    }
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    ++files;
    const std::uintmax_t size = it->file_size(ignored);
    if (!ignored) bytes += size;
  }
  if (error) stopped = true;
  return "folder " + std::to_string(files) + (stopped ? "+ " : " ") + std::to_string(bytes);
}

}  // namespace

UserCommandMessage make(const MessagingService::SessionMessage& request, const Json::Value& json,
                        TransferDirection direction) {
  const Json::Value& list =
      json["transferConfig"][std::string(TransferConfigProperties::kEnginePrefix) + "files"];
  // The files as the engine will read the list.
  const std::vector<std::string> files =
      engine_list::entries(list.isString() ? list.asString() : std::string());
  std::vector<std::string> folders;
  std::vector<std::string> contents;
  if (direction == TransferDirection::upload) {
    std::set<std::string> seen;
    for (const std::string& file : files) {
      const std::string folder = std::filesystem::path(file).parent_path().string();
      if (seen.insert(folder).second) folders.push_back(folder);
      contents.push_back(contentsOf(file));
    }
  } else {
    const std::set<std::string> destinations = FileListParser(request).getDestinationDirs();
    folders.assign(destinations.begin(), destinations.end());
    // A name on the server may be a whole folder: nothing here tells before it arrives.
    contents.assign(files.size(), std::string());
  }
  UserCommandMessage question = MessageFormatter().toInjectionWarningCommand(
      json, files, UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  question.setParam(kLinkHost, request.linkHost);
  question.setParam(kRequest, request.messageid);
  question.setParam(kDirection, transfer_direction::word(direction));
  question.setParam(kFolders, UserCommandMessage::encodeStringList(folders));
  question.setParam(kContents, UserCommandMessage::encodeStringList(contents));
  return question;
}

}  // namespace link_question
