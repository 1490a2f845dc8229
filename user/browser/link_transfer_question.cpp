#include "user/browser/link_transfer_question.h"

#include <filesystem>
#include <set>

#include "requests/engine_list.h"
#include "requests/transfer_config_properties.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/message_parser.h"

namespace link_question {

UserCommandMessage make(const MessagingService::SessionMessage& request, const Json::Value& json,
                        TransferDirection direction) {
  const Json::Value& list =
      json["transferConfig"][std::string(TransferConfigProperties::kEnginePrefix) + "files"];
  // The files as the engine will read the list.
  const std::vector<std::string> files =
      engine_list::entries(list.isString() ? list.asString() : std::string());
  std::vector<std::string> folders;
  if (direction == TransferDirection::upload) {
    std::set<std::string> seen;
    for (const std::string& file : files) {
      const std::string folder = std::filesystem::path(file).parent_path().string();
      if (seen.insert(folder).second) folders.push_back(folder);
    }
  } else {
    const std::set<std::string> destinations = FileListParser(request).getDestinationDirs();
    folders.assign(destinations.begin(), destinations.end());
  }
  UserCommandMessage question = MessageFormatter().toInjectionWarningCommand(
      json, files, UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  question.setParam(kLinkHost, request.linkHost);
  question.setParam(kDirection, transfer_direction::word(direction));
  question.setParam(kFolders, UserCommandMessage::encodeStringList(folders));
  return question;
}

}  // namespace link_question
