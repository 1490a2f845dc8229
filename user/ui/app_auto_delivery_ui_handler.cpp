#include "user/ui/app_auto_delivery_ui_handler.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include "user/messaging/message_formatter.h"

namespace ui {

namespace {

constexpr char kFolderSelectContext[] = "autodeliveryfolderselect";

bool inGroup(gid_t group) {
  if (getegid() == group) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  }
  return false;
}

std::string directionOf(const std::string& content) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(content.data(), content.data() + content.size(), &root, &errors)) return {};
  if (!root.isObject() || !root["direction"].isString()) return {};
  return root["direction"].asString();
}

}  // namespace

bool folderAllows(const std::string& folder, FolderAccess access) {
  struct stat status {};
  if (folder.empty() || ::stat(folder.c_str(), &status) != 0) return false;
  const bool read = access == FolderAccess::read;
  mode_t bit = 0;
  if (status.st_uid == geteuid()) {
    bit = read ? S_IRUSR : S_IWUSR;
  } else if (inGroup(status.st_gid)) {
    bit = read ? S_IRGRP : S_IWGRP;
  } else {
    bit = read ? S_IROTH : S_IWOTH;
  }
  return (status.st_mode & bit) != 0;
}

std::shared_ptr<AppAutoDeliveryUIHandler> AppAutoDeliveryUIHandler::create(
    std::shared_ptr<PageResponder> responder, std::shared_ptr<IEventNotifier> bus,
    BrevantoUIControl& ui, Screen& screen) {
  std::shared_ptr<AppAutoDeliveryUIHandler> handler(
      new AppAutoDeliveryUIHandler(std::move(responder), std::move(bus), ui, screen));
  handler->subscribe();
  return handler;
}

AppAutoDeliveryUIHandler::AppAutoDeliveryUIHandler(std::shared_ptr<PageResponder> responder,
                                                   std::shared_ptr<IEventNotifier> bus,
                                                   BrevantoUIControl& ui, Screen& screen)
    : responder_(std::move(responder)),
      bus_(std::move(bus)),
      ui_(ui),
      screen_(screen),
      logger_(logger::getLogger("AppAutoDeliveryUIHandler")) {}

void AppAutoDeliveryUIHandler::subscribe() {
  using Handler = void (AppAutoDeliveryUIHandler::*)(const UserCommandMessage&);
  const std::pair<UserCommandType, Handler> table[] = {
      {UserCommandType::AUTO_DELIVERY_FOLDER_SELECT,
       &AppAutoDeliveryUIHandler::onFolderSelectCommand},
      {UserCommandType::GUI_UPDATE_AUTO_DELIVERY,
       &AppAutoDeliveryUIHandler::handleUpdateAutoDeliveryEvent},
      {UserCommandType::GUI_UPDATE_AUTO_DELIVERY_PROGRESS,
       &AppAutoDeliveryUIHandler::handleUpdateAutoDeliveryProgressEvent},
      {UserCommandType::GUI_HIDE_AUTO_DELIVERY_MENU,
       &AppAutoDeliveryUIHandler::handleHideAutoDeliveryMenuEvent},
  };
  std::weak_ptr<AppAutoDeliveryUIHandler> weak = weak_from_this();
  for (const auto& [type, handler] : table) {
    subscriptions_.push_back(bus_->subscribe(type, [weak, handler](const UserCommandMessage& m) {
      if (auto self = weak.lock()) ((*self).*handler)(m);
    }));
  }
}

AppAutoDeliveryUIHandler::~AppAutoDeliveryUIHandler() {
  for (const std::uint64_t id : subscriptions_) bus_->unsubscribe(id);
}

void AppAutoDeliveryUIHandler::onFolderSelectCommand(const UserCommandMessage& message) {
  handleFolderSelectRequest(MessageFormatter().parseSessionMessage(message.getPayload()));
}

void AppAutoDeliveryUIHandler::sendAckResponse(const SessionMessage& request) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("in sendAckResponse");
  MessageFormatter formatter;
  publishResponse(formatter.formatResponseWithContext(
      request, formatter.formatStatus(MessageFormatter::kSuccess, ""), kFolderSelectContext));
}

void AppAutoDeliveryUIHandler::publishResponse(const SessionMessage& response) {
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("PUBLISH response message for: ", response.context, " ",
                   MessageFormatter().toMaskedJsonString(response));
  }
  if (responder_) responder_->publishResponse(response);
}

bool AppAutoDeliveryUIHandler::checkFolderPermission(const SessionMessage& request,
                                                     const SelectionResult& result) {
  if (result.result != static_cast<std::uint32_t>(FileSelectResultCode::Ok) ||
      result.paths.empty()) {
    return false;
  }
  const std::string& folder = result.paths.front();
  const bool upload = directionOf(request.content) == "UPLOAD";
  if (folderAllows(folder, upload ? FolderAccess::read : FolderAccess::write)) return true;
  if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("Folder ", folder,
                   upload ? " has no read permission" : " has no write permission");
  }
  return false;
}

void AppAutoDeliveryUIHandler::handleFolderSelectRequest(const SessionMessage& request) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("processing Auto Delivery folder select event");
  sendAckResponse(request);
  std::weak_ptr<AppAutoDeliveryUIHandler> weak = weak_from_this();
  screen_.mainLoop().post([weak, request] {
    auto self = weak.lock();
    if (!self) return;
    self->ui_.cancelAnyFileSystemChooserPresentedView();
    self->ui_.cancelAnydragAndDropPresentedView();
    self->ui_.fileSystemChooserPresenter()->showFolderChooser(
        [weak, request](const SelectionResult& result) {
          auto held = weak.lock();
          if (!held) return;
          const bool permitted = held->checkFolderPermission(request, result);
          held->publishResponse(
              MessageFormatter().formatAutoDeliveryFolderResponse(request, result, permitted));
        });
  });
}

void AppAutoDeliveryUIHandler::onMenuBar(std::function<void(MenuBarController&)> work) {
  std::weak_ptr<AppAutoDeliveryUIHandler> weak = weak_from_this();
  screen_.mainLoop().post([weak, work = std::move(work)] {
    auto self = weak.lock();
    if (!self) return;
    if (MenuBarController* bar = self->ui_.getMenuBarController()) work(*bar);
  });
}

void AppAutoDeliveryUIHandler::handleUpdateAutoDeliveryEvent(const UserCommandMessage& message) {
  onMenuBar(
      [lines = message.getParams()](MenuBarController& bar) { bar.showAutoDeliveryMenus(lines); });
}

void AppAutoDeliveryUIHandler::handleUpdateAutoDeliveryProgressEvent(
    const UserCommandMessage& message) {
  onMenuBar([lines = message.getParams()](MenuBarController& bar) {
    bar.updateAutoDeliveryMenus(lines);
  });
}

void AppAutoDeliveryUIHandler::handleHideAutoDeliveryMenuEvent(const UserCommandMessage&) {
  onMenuBar([](MenuBarController& bar) { bar.removeAutoDeliveryMenus(); });
}

}  // namespace ui
