/*
 * Turns a folder-selection command into a request, checks the folder the user picked against the
 * transfer direction, and publishes the answers. A derived class shows the chooser between
 * handleFolderSelectCommand and answerFolderChoice, which passes an allowed pick to the adapter
 * before answering. Confirming a held subscription is a separate path that returns its outcome to
 * the caller and publishes nothing. The adapter and the message provider are looked up at each use
 * and may be absent, and the handler itself holds no state but its logger.
 */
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
#include "user/portal/chosen_folders.h"

namespace {

constexpr char kFolderSelectContext[] = "autodeliveryfolderselect";

bool inGroup(gid_t group) {
  // The effective group is tested on its own because POSIX leaves open whether getgroups()
  // includes it.
  if (::getegid() == group) return true;
  // A size of 0 only asks for the number of groups.
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // If this call fails, for example because the list grew since it was counted, it returns -1, the
  // loop does not run and the answer is no.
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
  // stat() follows symbolic links, so a link to a folder is judged by its target. An empty path, a
  // failed stat or anything but a directory is refused.
  struct stat status {};
  const std::string path = folder.toString();
  if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  const bool read = access == Access::read;
  mode_t needed = 0;
  // The first class that matches decides alone. For a group member who is not the owner, mode 0750
  // allows reading (needs 050) but not writing (needs 030, of which only 010 is set), whatever the
  // other classes allow.
  if (status.st_uid == ::geteuid()) {
    needed = (read ? S_IRUSR : S_IWUSR) | S_IXUSR;
  } else if (inGroup(status.st_gid)) {
    needed = (read ? S_IRGRP : S_IWGRP) | S_IXGRP;
  } else {
    needed = (read ? S_IROTH : S_IWOTH) | S_IXOTH;
  }
  // All needed bits must be present; testing for a non-zero result would let the search bit alone
  // pass.
  return (status.st_mode & needed) == needed;
}

}  // namespace

AutoDeliveryUIHandler::AutoDeliveryUIHandler() : log_(logger::getLogger("AutoDeliveryUIHandler")) {}

void AutoDeliveryUIHandler::handleFolderSelectCommand(const UserCommandMessage& command) {
  Request request = MessageFormatter().parseSessionMessage(command.getPayload());
  const std::string connection = command.getParam(AutoDeliveryAdapter::kFolderSelectConnection);
  // At most 19 digits are accepted, and the largest such number fits an unsigned 64-bit value, so
  // stoull cannot throw. Any other text leaves request.connection as the payload parser set it.
  if (!connection.empty() && connection.find_first_not_of("0123456789") == std::string::npos &&
      connection.size() < 20) {
    request.connection = std::stoull(connection);
  }
  // Assigned without a condition, so the command's parameter replaces whatever the parsed payload
  // held. An empty value later means the request did not come through a link.
  request.linkHost = command.getParam(AutoDeliveryAdapter::kFolderSelectLinkHost);
  handleFolderSelect(request);
}

void AutoDeliveryUIHandler::sendAckResponse(const Request& request) {
  if (log_->isEnabled(logger::TRACE)) log_->trace("in sendAckResponse");
  MessageFormatter formatter;
  const std::string status = formatter.formatStatus("success", "");
  // The context is changed on a copy, because the caller's request is still needed with its own
  // context for the folder answer.
  Request copy = request;
  copy.context = kFolderSelectContext;
  publishResponse(formatter.formatResponse(copy, status));
}

void AutoDeliveryUIHandler::refuseFolderSelect(const Request& request, const std::string& why) {
  MessageFormatter formatter;
  Request copy = request;
  copy.context = kFolderSelectContext;
  publishResponse(formatter.formatResponse(copy, formatter.formatStatus("fail", why)));
  // The second answer is built from the original request, not from the copy with the
  // acknowledgement's context, and follows the failed acknowledgement.
  SelectionResult refused;
  refused.refusal = why;
  publishResponse(formatter.formatAutoDeliveryFolderResponse(request, refused, false));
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
  // The object test must come before the lookup, as jsoncpp does not allow a key lookup on an
  // array or a plain value. A missing key reads as null, which is not a string, and so gives an
  // empty direction.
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
  // The empty string stands in when no path came with the selection, as front() on an empty list
  // is undefined.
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
  // The user's own pick, for the direction it was made for: the folder the
  // page's subscription of that direction may use here.
  if (allowed) {
    // Only a pick that passed the check is handed over, under the page's key and a direction
    // reduced to upload or download. This happens before the answer is published, so a page
    // reacting to the answer does not get ahead of it.
    if (const auto adapter = ioc::Container::find<AutoDeliveryAdapter>()) {
      adapter->folderPicked(MessagingService::pageKey(request), selection.paths.front(),
                            pickDirection(request), !request.linkHost.empty());
    }
  }
  // Published in every case, including a closed chooser, a refused folder and a missing adapter.
  publishResponse(MessageFormatter().formatAutoDeliveryFolderResponse(request, selection, allowed));
}

std::string AutoDeliveryUIHandler::pickDirection(const Request& request) {
  // As the permission check reads it: anything but an upload is written to.
  return getDirection(request) == subscription_keys::kUpload ? subscription_keys::kUpload
                                                             : subscription_keys::kDownload;
}

std::string AutoDeliveryUIHandler::pickTitle(const Request& request) {
  const bool upload = pickDirection(request) == subscription_keys::kUpload;
  const std::string what = upload ? "Automatic upload" : "Automatic download";
  const std::string pick =
      upload ? "the folder picked here becomes its upload folder: its files are read and sent to "
               "the portal, now and at every log-in, without asking again"
             : "the folder picked here becomes its download folder: the portal's files are "
               "written into it, now and at every log-in, without asking again";
  // An empty link host means the page itself asks. Otherwise the title names the host and adds
  // that the set-up still needs the user's agreement.
  if (request.linkHost.empty()) return what + " this page sets up: " + pick;
  return what + " asked for through a link (" + request.linkHost + "): " + pick +
         ", once you agree to its set-up when asked";
}

std::string AutoDeliveryUIHandler::confirmationTitle(const std::string& autoDeliveryId,
                                                     const std::string& direction,
                                                     const std::string& held) {
  const bool upload = direction == subscription_keys::kUpload;
  std::string title =
      (upload ? "Upload subscription " : "Download subscription ") + autoDeliveryId + ": ";
  std::string allows = upload
                           ? "the folder picked here is read and its files are sent to the portal"
                           : "the portal's files are written into the folder picked here";
  // A "yes" here replaces what the folder was agreed for: the user reads that first.
  const char* before = nullptr;
  // Any other reason, including the default empty one, leaves the pointer null and the title
  // without a warning.
  if (held == AutoDeliveryAdapter::kDirectionChanged) {
    before = upload ? "its folder was agreed for downloads, not uploads. "
                    : "its folder was agreed for uploads, not downloads. ";
  } else if (held == AutoDeliveryAdapter::kDirectionNotKept) {
    before = "its folder was picked by an older version, which kept no direction. ";
  }
  if (before != nullptr) {
    title += before;
    // The text now follows a full stop instead of a colon, so it starts with a capital: "Upload
    // subscription 42: its folder was agreed for downloads, not uploads. The folder picked here is
    // read...". Both variants of the text must therefore begin with "t".
    allows[0] = 'T';
  }
  return title + allows;
}

AutoDeliveryUIHandler::Confirmation AutoDeliveryUIHandler::answerFolderConfirmation(
    const std::string& autoDeliveryId, const SelectionResult& selection,
    const std::string& direction) {
  Confirmation confirmation;
  // Returns with started false and no reason, which is how a caller tells a chooser closed without
  // a pick from a refusal.
  if (selection.result != SelectionResult::kChosen || selection.paths.empty()) return confirmation;
  const std::string picked = selection.paths.front();
  const auto adapter = ioc::Container::find<AutoDeliveryAdapter>();
  const auto subscription = adapter ? adapter->getSubscription(autoDeliveryId) : nullptr;
  // A missing adapter ends here too, since it leaves the subscription null.
  if (!subscription) {
    confirmation.why = "it is no longer set up";
  } else {
    const auto portal = subscription->getPortalSubscription();
    // What the chooser asked for, not what the portal says now.
    const bool upload = direction == subscription_keys::kUpload;
    const fileops::FilePath folder(picked);
    // Both sides go through ChosenFolders::resolve before they are compared. The match is tested
    // before the permissions, so a wrong folder is reported as wrong even when it is also
    // unreadable.
    if (ChosenFolders::resolve(picked) != ChosenFolders::resolve(portal->getFolder())) {
      confirmation.why = "its portal names the folder " + portal->getFolder() + ", not " + picked;
    } else if (!(upload ? isFolderReadable(folder) : isFolderWritable(folder))) {
      confirmation.why = picked + (upload ? " cannot be read, which an upload needs"
                                          : " cannot be written to, which a download needs");
    } else {
      // The adapter makes the final decision with the direction the chooser showed, and can write
      // its own reason into the result.
      confirmation.started =
          adapter->confirmFolder(autoDeliveryId, picked, direction, &confirmation.why);
    }
  }
  // Guarantees a reason for every failure past the early return, even when confirmFolder gave
  // none.
  if (!confirmation.started && confirmation.why.empty()) confirmation.why = "it was not started";
  if (!confirmation.started && log_->isEnabled(logger::WARN)) {
    log_->warn("Auto delivery ", autoDeliveryId, " stays held: ", confirmation.why);
  }
  return confirmation;
}
