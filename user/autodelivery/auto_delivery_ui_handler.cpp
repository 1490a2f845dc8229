#include "user/autodelivery/auto_delivery_ui_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <stdexcept>
#include <vector>

#include "foundation/format/json_forms.h"
#include "foundation/module/ioc_container.h"
#include "user/autodelivery/auto_delivery_adapter.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/msg_provider.h"

namespace {

constexpr char kFolderSelectContext[] = "autodeliveryfolderselect";

bool inGroup(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  }
  return false;
}

enum class Access { read, write };

// A folder, by the mode bits of the class this process's effective user and
// groups fall in.
bool folderAllows(const fileops::FilePath& folder, Access access) {
  struct stat status {};
  const std::string path = folder.toString();
  if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  const bool read = access == Access::read;
  mode_t needed = 0;
  if (status.st_uid == ::geteuid()) {
    needed = (read ? S_IRUSR : S_IWUSR) | S_IXUSR;
  } else if (inGroup(status.st_gid)) {
    needed = (read ? S_IRGRP : S_IWGRP) | S_IXGRP;
  } else {
    needed = (read ? S_IROTH : S_IWOTH) | S_IXOTH;
  }
  return (status.st_mode & needed) == needed;
}

}  // namespace

AutoDeliveryUIHandler::AutoDeliveryUIHandler() : log_(logger::getLogger("AutoDeliveryUIHandler")) {}

void AutoDeliveryUIHandler::handleFolderSelectCommand(const UserCommandMessage& command) {
  handleFolderSelect(MessageFormatter().parseSessionMessage(command.getPayload()));
}

void AutoDeliveryUIHandler::sendAckResponse(const Request& request) {
  if (log_->isEnabled(logger::TRACE)) log_->trace("in sendAckResponse");
  MessageFormatter formatter;
  const std::string status = formatter.formatStatus("success", "");
  Request copy = request;
  copy.context = kFolderSelectContext;
  publishResponse(formatter.formatResponse(copy, status));
}

void AutoDeliveryUIHandler::publishResponse(const Request& response) {
  const auto provider = ioc::Container::find<MsgProvider>();
  if (!provider) {
    if (log_->isEnabled(logger::ERROR))
      log_->error("No message provider for the answer to ", response.context);
    return;
  }
  if (log_->isEnabled(logger::DEBUG)) log_->debug("publish response: ", response.context);
  provider->publish(response);
}

std::string AutoDeliveryUIHandler::getDirection(const Request& request) {
  Json::Value content;
  if (!json_forms::read(request.content, content) || !content.isObject()) return {};
  const Json::Value& direction = content["direction"];
  return direction.isString() ? direction.asString() : std::string();
}

bool AutoDeliveryUIHandler::isFolderReadable(const fileops::FilePath& folder) {
  return folderAllows(folder, Access::read);
}

bool AutoDeliveryUIHandler::isFolderWritable(const fileops::FilePath& folder) {
  return folderAllows(folder, Access::write);
}

bool AutoDeliveryUIHandler::checkFolderPermission(const Request& request,
                                                  const SelectionResult& selection) {
  if (selection.result != SelectionResult::kChosen) return false;
  const fileops::FilePath folder(selection.paths.empty() ? std::string() : selection.paths.front());
  const std::string direction = getDirection(request);
  const bool allowed = direction == "UPLOAD" ? isFolderReadable(folder) : isFolderWritable(folder);
  if (!allowed && log_->isEnabled(logger::ERROR)) {
    log_->error("Folder ", folder.toString(), " does not have permissions required for ",
                direction);
  }
  return allowed;
}

void AutoDeliveryUIHandler::answerFolderChoice(const Request& request,
                                               const SelectionResult& selection) {
  const bool allowed = checkFolderPermission(request, selection);
  // The user's own pick: the folder the page's subscription may use here.
  if (allowed) {
    if (const auto adapter = ioc::Container::find<AutoDeliveryAdapter>())
      adapter->folderPicked(request.sessionId, selection.paths.front());
  }
  publishResponse(MessageFormatter().formatAutoDeliveryFolderResponse(request, selection, allowed));
}

bool AutoDeliveryUIHandler::answerFolderConfirmation(const std::string& autoDeliveryId,
                                                     const SelectionResult& selection) {
  if (selection.result != SelectionResult::kChosen || selection.paths.empty()) return false;
  const fileops::FilePath folder(selection.paths.front());
  const auto adapter = ioc::Container::find<AutoDeliveryAdapter>();
  const auto subscription = adapter ? adapter->getSubscription(autoDeliveryId) : nullptr;
  if (!subscription) return false;
  const std::string direction = subscription->getPortalSubscription()->getTransferDirection();
  const bool upload = direction == subscription_keys::kUpload;
  if (!(upload ? isFolderReadable(folder) : isFolderWritable(folder))) {
    if (log_->isEnabled(logger::ERROR)) {
      log_->error("Folder ", folder.toString(), " does not have permissions required for ",
                  direction);
    }
    return false;
  }
  return adapter->confirmFolder(autoDeliveryId, folder.toString());
}
