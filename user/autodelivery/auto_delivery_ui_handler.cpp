#include "user/autodelivery/auto_delivery_ui_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <stdexcept>

#include "foundation/format/json_forms.h"
#include "foundation/module/ioc_container.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/msg_provider.h"

namespace {

constexpr char kFolderSelectContext[] = "autodeliveryfolderselect";

// A folder, as this process's effective user and groups meet it.
bool folderAllows(const fileops::FilePath& folder, int mode) {
  struct stat status {};
  const std::string path = folder.toString();
  if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), mode | X_OK, AT_EACCESS) == 0;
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
  return folderAllows(folder, R_OK);
}

bool AutoDeliveryUIHandler::isFolderWritable(const fileops::FilePath& folder) {
  return folderAllows(folder, W_OK);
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
  publishResponse(MessageFormatter().formatAutoDeliveryFolderResponse(request, selection, allowed));
}
