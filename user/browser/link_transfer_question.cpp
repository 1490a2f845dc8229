/*
 * Builds the question put to the user before a transfer requested through a link may run. make()
 * reads the file list and direction, describes the folders and, for an upload, what lies on disk,
 * then adds these as parameters to a command made by MessageFormatter. setWhere() completes it
 * with the server hosts and the account. Lists travel as encoded string lists, and values that are
 * missing or not text become empty rather than failing.
 */
#include "user/browser/link_transfer_question.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "foundation/format/json_forms.h"
#include "requests/engine_list.h"
#include "requests/transfer_config_properties.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/message_parser.h"
#include "user/portal/chosen_folders.h"

namespace link_question {

namespace {

namespace fs = std::filesystem;

// A walk over a huge tree stops here: the question says "more than".
constexpr std::uintmax_t kMostEntriesCounted = 100000;

// What an upload would read at `path` (link_question_keys.h, kContents).
// Links are not followed, as the engine follows none.
std::string contentsOf(const std::string& path) {
  // All file system calls take an error code, so an unreadable path changes the answer instead of
  // throwing. An error on this first look also counts as "missing".
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return "missing";
  if (fs::is_regular_file(status)) {
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? std::string() : "file " + std::to_string(size);
  }
  // Whatever is neither a regular file nor a folder, a link included, gives an empty text.
  if (!fs::is_directory(status)) return {};
  std::uintmax_t files = 0, bytes = 0, seen = 0;
  bool stopped = false;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Folders and links count towards the limit too, so the walk stays bounded even in a tree with
    // few regular files.
    if (++seen > kMostEntriesCounted) {
      stopped = true;
      break;
    }
    std::error_code ignored;
    // is_regular_file looks through a link to its target, so links need the separate test to be
    // left out.
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    ++files;
    const std::uintmax_t size = it->file_size(ignored);
    // A file whose size cannot be read is still counted as a file but adds no bytes.
    if (!ignored) bytes += size;
  }
  if (error) stopped = true;
  // Three files of 10 bytes give "folder 3 30". If the walk was cut short by the limit or an
  // error, the result is "folder 3+ 30", and both numbers are lower bounds.
  return "folder " + std::to_string(files) + (stopped ? "+ " : " ") + std::to_string(bytes);
}

std::string engineText(const Json::Value& json, const char* name) {
  const Json::Value& value =
      json["transferConfig"][std::string(TransferConfigProperties::kEnginePrefix) + name];
  return value.isString() ? value.asString() : std::string();
}

// The host of a URL of "url_list" ("scheme://host@relay:port"); the entry
// itself when it has no scheme.
std::string hostOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t start = scheme + 3;
  return url.substr(start, url.find_first_of("@:/", start) - start);
}

}  // namespace

void setWhere(UserCommandMessage& question, const Json::Value& json) {
  std::vector<std::string> hosts;
  // Drops empty names and repeats while keeping first-seen order, which a set would lose.
  const auto add = [&](const std::string& host) {
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
      hosts.push_back(host);
  };
  Json::Value servers;
  if (json_forms::parse(engineText(json, "servers"), servers)) {
    // "servers" may hold a single object. Iterating over it directly would visit its member
    // values, so it is first wrapped in an array.
    if (servers.isObject()) {
      Json::Value list(Json::arrayValue);
      list.append(servers);
      servers = list;
    }
    for (const Json::Value& server : servers) {
      if (server.isObject() && server["target"].isString()) add(server["target"].asString());
    }
  }
  const std::string urls = engineText(json, "url_list");
  for (std::size_t at = 0; at < urls.size();) {
    // Entries end at "|" or a line feed. When none follows, the end is clamped to the text's size,
    // so the next start lies past it and the loop ends. Empty entries are discarded by add.
    const std::size_t end = std::min(urls.find_first_of("|\n", at), urls.size());
    add(hostOf(urls.substr(at, end - at)));
    at = end + 1;
  }
  question.setParam(kServers, UserCommandMessage::encodeStringList(hosts));
  question.setParam(kAccount, engineText(json, "user"));
}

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
    // Folders are listed once each, but contents keeps one entry per file in file order, so the
    // two lists can differ in length. Files /a/x, /a/y and /b/z give folders /a and /b and three
    // contents.
    std::set<std::string> seen;
    for (const std::string& file : files) {
      const std::string folder = std::filesystem::path(file).parent_path().string();
      if (seen.insert(folder).second) folders.push_back(folder);
      contents.push_back(contentsOf(file));
    }
  } else {
    // Named as it will be written into: resolved, links followed.
    for (const std::string& destination : FileListParser(request).getDestinationDirs()) {
      // A destination that cannot be resolved is shown as the page wrote it, so it does not vanish
      // from the question.
      const std::string resolved = ChosenFolders::resolve(destination);
      folders.push_back(resolved.empty() ? destination : resolved);
    }
    // A name on the server may be a whole folder: nothing here tells before it arrives.
    contents.assign(files.size(), std::string());
  }
  UserCommandMessage question = MessageFormatter().toInjectionWarningCommand(
      json, files, UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  question.setParam(kLinkHost, request.linkHost);
  question.setParam(kLinkSession, MessagingService::pageKey(request));
  question.setParam(kRequest, request.messageid);
  question.setParam(kDirection, transfer_direction::word(direction));
  question.setParam(kFolders, UserCommandMessage::encodeStringList(folders));
  question.setParam(kContents, UserCommandMessage::encodeStringList(contents));
  setWhere(question, json);
  return question;
}

}  // namespace link_question
