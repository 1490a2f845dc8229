/*
 * Builds the messages that go to a page and the commands that put a question to the user.
 * Responses take originator, message id and session from the request through responseTo, and most
 * carry a JSON object written as text. For a warning, the request's originator and session are
 * stored in a command; the warning formatters later read them from the command to address an event
 * to the same page. Apart from these, toJson and parseSessionMessage convert a message to a flat
 * JSON form and back.
 */
#include "user/messaging/message_formatter.h"

#include "foundation/config/i_json_config.h"
#include "foundation/fileops/file_stat_unix.h"
#include "foundation/format/json_forms.h"
#include "foundation/format/secret_masker.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/random_uuid.h"
#include "platform/linux_config_checker.h"
#include "requests/messaging/json_conversions.h"
#include "user/messaging/post_transfer_event.h"
#include "user/messaging/session_active_message.h"

namespace {

namespace params = user_command_params;

constexpr char kPluginWarnContext[] = "jhx_plugin_warn";
constexpr char kFilesProperty[] = "com.brevanto.interactivetransfer.engine.files";
constexpr char kDestinationProperty[] = "com.brevanto.interactivetransfer.engine.destination_dir";
constexpr std::uint32_t kPostTransferCode = 6;
constexpr char kFailure[] = "FAILURE";

// A result that is neither chosen nor cancelled, known or not, reads as "fail".
const char* resultCodeText(std::uint32_t result) {
  switch (result) {
    case SelectionResult::kChosen: return "ok";
    case SelectionResult::kCancelled: return "cancel";
    default: return "fail";
  }
}

// A member of a flat-form request as text; "" when the request is no object.
std::string memberText(const Json::Value& request, const char* key) {
  // JsonCpp does not allow a lookup by name in an array, a string or a number, so the kind is
  // tested first.
  return request.isObject() ? messaging::detail::textOf(request[key]) : std::string();
}

// The fields are copied one by one and the part counters are left out, so a response does not take
// over the request's place in a split message.
MessagingService::SessionMessage responseTo(const MessagingService::SessionMessage& request,
                                            const std::string& context,
                                            const std::string& content) {
  MessagingService::SessionMessage response;
  response.originator = request.originator;
  response.messageid = request.messageid;
  response.sessionId = request.sessionId;
  response.type = messaging::kResponse;
  response.context = context;
  response.content = content;
  return response;
}

}  // namespace

MessagingService::SessionMessage MessageFormatter::formatSessionActive(
    const std::string& sessionId, const std::string& encryption) {
  return SessionActiveMessage(sessionId).toSessionMessage(encryption);
}

MessagingService::SessionMessage MessageFormatter::formatSessionRefused(
    const std::string& sessionId, const std::string& reason) {
  return SessionActiveMessage(sessionId).toRefusalMessage(reason);
}

// A refusal text decides alone: when there is one, the session is refused and the encryption mode
// is not looked at.
MessagingService::SessionMessage MessageFormatter::formatSessionStart(
    const MessagingService::ServiceConfig& config) {
  const std::string refusal = config.getEncryptionError();
  if (!refusal.empty()) return formatSessionRefused(config.getSessionId(), refusal);
  return formatSessionActive(config.getSessionId(), config.getEncryptionMode());
}

// The flag and the size go out as strings, not as a JSON boolean and number: a file of 1024 bytes
// has "isDirectory": "false" and "size": "1024".
Json::Value MessageFormatter::fileEntry(const std::string& path, std::uint64_t size,
                                        bool directory) {
  Json::Value entry(Json::objectValue);
  entry["path"] = path;
  entry["name"] = fileops::FilePath(path).getFileName();
  entry["isDirectory"] = directory ? "true" : "false";
  entry["size"] = std::to_string(size);
  return entry;
}

// A folder is listed with size 0, without asking for its size.
Json::Value MessageFormatter::formatFileList(const std::vector<std::string>& paths) {
  Json::Value list(Json::arrayValue);
  for (const std::string& path : paths) {
    const bool directory = isDirectory(fileops::FilePath(path));
    list.append(fileEntry(path, directory ? 0 : getSize(fileops::FilePath(path)), directory));
  }
  return list;
}

// The object grows in steps: the result code first, then a refusal's error, then the folder list
// or the permission error. A cancelled selection without a refusal ends as {"resultCode":
// "cancel"}, with neither list nor error.
Json::Value MessageFormatter::formatFolderSelectResult(const SelectionResult& selection,
                                                       bool writable) {
  Json::Value result(Json::objectValue);
  result["resultCode"] = resultCodeText(selection.result);
  if (!selection.refusal.empty()) {
    result["error"]["code"] = "refused";
    result["error"]["message"] = selection.refusal;
  }
  // From here on the user has chosen a folder; `writable` means nothing for the other results.
  if (selection.result != SelectionResult::kChosen) return result;
  if (!writable) {
    result["error"]["code"] = "invalidpermission";
    result["error"]["message"] = "Invalid folder permission";
    // Replaces the "ok" set above, so a folder that cannot be written to is reported as a failure,
    // without a folder list.
    result["resultCode"] = "fail";
  } else {
    result["folderlist"] = formatFileList(selection.paths);
  }
  return result;
}

bool MessageFormatter::isWritable(const std::string& path) {
  return fileops::FileStatUnix(fileops::FilePath(path)).isWritable();
}

std::uint64_t MessageFormatter::getSize(const fileops::FilePath& path) {
  return fileops::FileStatUnix(path).getSize();
}

bool MessageFormatter::isDirectory(const fileops::FilePath& path) {
  return fileops::FileStatUnix(path).isDirectory();
}

MessagingService::SessionMessage MessageFormatter::formatResponse(const SessionMessage& request,
                                                                  const std::string& content) {
  return responseTo(request, request.context, content);
}

// For an answer under another context than the request's. Content comes before context here but
// after it in responseTo; both are strings, so the compiler does not notice a swap.
MessagingService::SessionMessage MessageFormatter::formatResponseWithContext(
    const SessionMessage& request, const std::string& content, const std::string& context) {
  return responseTo(request, context, content);
}

// Unlike the folder answer, this one has its list whatever the result: a cancelled selection with
// no paths gives "filelist": [] and "resultCode": "cancel".
MessagingService::SessionMessage MessageFormatter::formatFileSelectResponse(
    const SessionMessage& request, const SelectionResult& selection) {
  Json::Value content(Json::objectValue);
  content["filelist"] = formatFileList(selection.paths);
  content["resultCode"] = resultCodeText(selection.result);
  if (!selection.refusal.empty()) {
    content["error"]["code"] = "refused";
    content["error"]["message"] = selection.refusal;
  }
  return responseTo(request, "fileselect", json_forms::compact(content));
}

MessagingService::SessionMessage MessageFormatter::formatFolderSelectResponse(
    const SessionMessage& request, const SelectionResult& selection) {
  // Only the first path is tested. The check for an empty list must come first, since front() of
  // an empty vector is undefined; a chosen result without paths is thus answered as an invalid
  // permission.
  const bool writable = !selection.paths.empty() && isWritable(selection.paths.front());
  return responseTo(request, "folderselect",
                    json_forms::compact(formatFolderSelectResult(selection, writable)));
}

// The caller has settled whether the folder can be written to; nothing is tested here but the
// paths' kind and size for the list.
MessagingService::SessionMessage MessageFormatter::formatAutoDeliveryFolderResponse(
    const SessionMessage& request, const SelectionResult& selection, bool writable) {
  return responseTo(request, "autodeliveryfolder",
                    json_forms::compact(formatFolderSelectResult(selection, writable)));
}

MessagingService::SessionMessage MessageFormatter::formatAutoDeliveryInfoResponse(
    const SessionMessage& request, const std::string& configState,
    const std::vector<std::string>& ids,
    const std::vector<std::pair<std::string, std::string>>& held) {
  Json::Value content = messaging::statusValue(kSuccess, "");
  // A reference into `content`, so what is added to `info` is part of the answer.
  Json::Value& info = content["autodeliveryinfo"];
  for (const auto& [id, reason] : held) {
    Json::Value entry(Json::objectValue);
    entry["autoDeliveryId"] = id;
    entry["reason"] = reason;
    // The first append turns the null member into an array, so "held" is absent when nothing is
    // held.
    info["held"].append(entry);
  }
  // Set to an array before the loop, so that no ids give [] and not a missing member.
  info["autoDeliveryIds"] = Json::Value(Json::arrayValue);
  for (const std::string& id : ids) info["autoDeliveryIds"].append(id);
  info["machineid"] = LinuxConfigChecker::create()->getSerialNumber() +
                      ioc::Container::get<IJsonConfig>()->getUniqueIdSuffix();
  info["configured"] = configState;
  return responseTo(request, "getautodeliveryinfo", json_forms::compact(content));
}

MessagingService::SessionMessage MessageFormatter::formatTerminateAutoDeliveryResponse(
    const SessionMessage& request, const std::string& transferRunning) {
  Json::Value content = messaging::statusValue(kSuccess, "");
  content["transferrunning"] = transferRunning;
  return responseTo(request, "terminateautodelivery", json_forms::compact(content));
}

// The metadata goes into "response" as a string. If it is JSON itself, the reader has to parse it
// a second time.
MessagingService::SessionMessage MessageFormatter::formatFileMetadataResponse(
    const SessionMessage& request, const std::string& status, const std::string& error,
    const std::string& metadata) {
  Json::Value content = messaging::statusValue(status, error);
  content["response"] = metadata;
  return responseTo(request, "filemetadataresult", json_forms::compact(content));
}

// Answers a list of paths with the same content, each path replaced by its file entry; the other
// members are sent back as they came. Content that cannot be read as JSON is returned unchanged,
// with the request's type.
MessagingService::SessionMessage MessageFormatter::fillFileSizes(const SessionMessage& request) {
  SessionMessage filled = request;
  // `filled` began as a copy of the request, so its part counters are reset to those of a whole
  // message.
  filled.currentpart = 1;
  filled.totalparts = 1;
  Json::Value content;
  if (!json_forms::read(request.content, content)) return filled;
  if (content.isObject() && content["filelist"].isArray()) {
    // The elements are replaced in place, so the answer keeps the order and length of the
    // request's list, and entries that are not strings stay where they were.
    for (Json::Value& element : content["filelist"]) {
      if (!element.isString()) continue;  // only paths are answered
      const std::string path = element.asString();
      const fileops::FilePath file(path);
      // The path was copied out first because this assignment overwrites the string it came from.
      // A folder gets the size that getSize reports, where formatFileList writes 0.
      element = fileEntry(path, getSize(file), isDirectory(file));
    }
  }
  filled.content = json_forms::styled(content);
  filled.type = messaging::kResponse;
  return filled;
}

std::string MessageFormatter::formatStatus(const std::string& status, const std::string& error) {
  return json_forms::compact(messaging::statusValue(status, error));
}

// The content stays a string even when it is JSON, unlike in message::toJson, which nests it. The
// part counters are not written, so they are lost on the way through parseSessionMessage.
Json::Value MessageFormatter::toJson(const SessionMessage& m) {
  Json::Value flat(Json::objectValue);
  flat["originator"] = m.originator;
  flat["messageid"] = m.messageid;
  flat["type"] = m.type;
  flat["context"] = m.context;
  flat["session"] = m.sessionId;
  flat["content"] = m.content;
  return flat;
}

std::string MessageFormatter::toJsonString(const SessionMessage& m) {
  return json_forms::compact(toJson(m));
}

std::string MessageFormatter::toMaskedJsonString(const SessionMessage& m) {
  return secrets::maskJsonText(toJsonString(m));
}

// Text that is not a JSON object gives a default message, not an exception, so callers have to
// look at the fields. A missing member reads as "", but one holding a number, an array or an
// object makes textOf throw.
MessagingService::SessionMessage MessageFormatter::parseSessionMessage(const std::string& text) {
  SessionMessage m;
  Json::Value flat;
  if (!json_forms::read(text, flat) || !flat.isObject()) return m;
  m.originator = messaging::detail::textOf(flat["originator"]);
  m.messageid = messaging::detail::textOf(flat["messageid"]);
  m.type = messaging::detail::textOf(flat["type"]);
  m.context = messaging::detail::textOf(flat["context"]);
  m.sessionId = messaging::detail::textOf(flat["session"]);
  m.content = messaging::detail::textOf(flat["content"]);
  return m;
}

// The same command as for a relative destination, with the paths in question added as one encoded
// list.
UserCommandMessage MessageFormatter::toInjectionWarningCommand(
    const Json::Value& request, const std::vector<std::string>& paths, UserCommandType type) {
  UserCommandMessage command = toRelativeDestinationCommand(request, type);
  command.setParam(params::kFileList, UserCommandMessage::encodeStringList(paths));
  return command;
}

// Originator and session are stored as parameters of their own because formatPluginWarnEvent and
// formatTransferFailedEvent read them back to address the page. The whole request travels along as
// JSON text. For a request that is no object both texts are "", and the command is still made.
UserCommandMessage MessageFormatter::toRelativeDestinationCommand(const Json::Value& request,
                                                                  UserCommandType type) {
  UserCommandMessage command(type);
  command.setParam(params::kOriginator, memberText(request, "originator"));
  command.setParam(params::kTransferConfig, json_forms::styled(request));
  command.setParam(params::kSession, memberText(request, "session"));
  return command;
}

// The parameters are those of a relative destination; only the type passed by the caller tells the
// two questions apart.
UserCommandMessage MessageFormatter::toMissingDestinationCommand(const Json::Value& request,
                                                                 UserCommandType type) {
  return toRelativeDestinationCommand(request, type);
}

// The return path of the commands built above: the event reaches the page named by the command's
// originator and session. A command without them would give an event addressed to nobody in
// particular.
MessagingService::SessionMessage MessageFormatter::formatPluginWarnEvent(
    const UserCommandMessage& command, const std::string& content) {
  SessionMessage event;
  // The command carries no message id; the page gets a fresh one, as with
  // every other event.
  event.messageid = randomUuid();
  event.type = messaging::kEvent;
  event.context = kPluginWarnContext;
  event.originator = command.getParam(params::kOriginator);
  event.sessionId = command.getParam(params::kSession);
  event.content = content;
  return event;
}

// Shared by the four warnings below, which differ only in their texts. The property name tells the
// page which setting is meant: the file list for injected files, the destination folder for the
// other three.
MessagingService::SessionMessage MessageFormatter::warning(const UserCommandMessage& command,
                                                           const char* errorCode,
                                                           const char* shortMessage,
                                                           const char* propertyName) {
  Json::Value content(Json::objectValue);
  content["errorCode"] = errorCode;
  content["shortMessage"] = shortMessage;
  content["propertyName"] = propertyName;
  return formatPluginWarnEvent(command, json_forms::compact(content));
}

MessagingService::SessionMessage MessageFormatter::formatInjectedFilesWarning(
    const UserCommandMessage& command) {
  return warning(command, "PropertyException-INJECTED_FILE_ENTRIES_FOUND",
                 "File list does not match files selected by the user", kFilesProperty);
}

MessagingService::SessionMessage MessageFormatter::formatInjectedFolderWarning(
    const UserCommandMessage& command) {
  return warning(command, "PropertyException-INJECTED_FOLDER_ENTRIES_FOUND",
                 "Destination folder does not match the folder selected by the user",
                 kDestinationProperty);
}

MessagingService::SessionMessage MessageFormatter::formatRelativeDestinationWarning(
    const UserCommandMessage& command) {
  return warning(command, "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND",
                 "Destination folder must be an absolute path", kDestinationProperty);
}

MessagingService::SessionMessage MessageFormatter::formatMissingDestinationWarning(
    const UserCommandMessage& command) {
  return warning(command, "PropertyException-NO_DESTINATION_DIRECTORY",
                 "Destination folder must be provided", kDestinationProperty);
}

MessagingService::SessionMessage MessageFormatter::formatTransferFailedEvent(
    const UserCommandMessage& command) {
  const std::string originator = command.getParam(params::kOriginator);
  // The command's originator serves as the transfer's id.
  AppTransferEvent failed(TransferId(originator), kCategoryEvent);
  failed.setCode(kPostTransferCode);
  failed.setCodeMsg(kFailure);
  SessionMessage event = messaging::makePostTransferEvent(failed);
  event.originator = originator;
  // `failed` was given only the originator, a code and a text, so the session has to come from the
  // command.
  event.sessionId = command.getParam(params::kSession);
  return event;
}
