#pragma once
// Builds the page messages that do not come from the transfer-event stream:
// responses to page requests (file and folder choices, auto-delivery, file
// metadata and sizes), status objects, the warning events of transfer
// requests that name files or folders the user did not choose, the failure
// event of a refused transfer and the "session-active" event. Also converts
// page messages to and from the flat form that log lines and command-bus
// messages carry, and builds the command-bus messages that ask the user
// interface for injection warnings.
//
// Contents are compact JSON (one line, members in ascending key order, a line
// feed at the end) unless an operation says styled. Every message built here
// is part 1 of 1. The formatter keeps no state; its file-system questions are
// virtual so that they can be replaced.

#include <json/value.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/module/user_command_message.h"
#include "user/messaging/page_status.h"
#include "user/messaging/selection_result.h"
#include "user/messaging/service_config.h"
#include "user/messaging/session_message.h"

class MessageFormatter {
 public:
  using SessionMessage = MessagingService::SessionMessage;

  // The two values of a status object's "status" (page_status.h).
  static constexpr const char* kSuccess = messaging::kStatusSuccess;
  static constexpr const char* kFail = messaging::kStatusFail;

  virtual ~MessageFormatter() = default;

  // The "session-active" event of the session, stating `encryption`.
  virtual SessionMessage formatSessionActive(const std::string& sessionId,
                                             const std::string& encryption);
  // One {"isDirectory", "name", "path", "size"} entry per path, in order; a
  // folder's "size" is "0".
  virtual Json::Value formatFileList(const std::vector<std::string>& paths);
  // {"resultCode"} ("ok", "cancel", "fail"); for a choice: "folderlist", or,
  // when not writable, the "invalidpermission" error and "resultCode" "fail".
  virtual Json::Value formatFolderSelectResult(const SelectionResult& selection, bool writable);
  virtual bool isWritable(const std::string& path);
  // A folder's size is the sum of its contents.
  virtual std::uint64_t getSize(const fileops::FilePath& path);
  virtual bool isDirectory(const fileops::FilePath& path);

  // Responses: originator, message id and session of the request.
  SessionMessage formatResponse(const SessionMessage& request, const std::string& content);
  SessionMessage formatResponseWithContext(const SessionMessage& request,
                                           const std::string& content, const std::string& context);
  SessionMessage formatFileSelectResponse(const SessionMessage& request,
                                          const SelectionResult& selection);
  SessionMessage formatFolderSelectResponse(const SessionMessage& request,
                                            const SelectionResult& selection);
  SessionMessage formatAutoDeliveryFolderResponse(const SessionMessage& request,
                                                  const SelectionResult& selection, bool writable);
  // `held`: the subscriptions that do not run here, each with the reason,
  // as "held": [{"autoDeliveryId", "reason"}] (only when there are any).
  SessionMessage formatAutoDeliveryInfoResponse(
      const SessionMessage& request, const std::string& configState,
      const std::vector<std::string>& ids,
      const std::vector<std::pair<std::string, std::string>>& held = {});
  // `transferRunning` is the text "true" or "false".
  SessionMessage formatTerminateAutoDeliveryResponse(const SessionMessage& request,
                                                     const std::string& transferRunning);
  SessionMessage formatFileMetadataResponse(const SessionMessage& request,
                                            const std::string& status, const std::string& error,
                                            const std::string& metadata);
  // The request answered with its "filelist" paths replaced by file entries
  // (with the summed size of folders), styled; a content that is not JSON
  // comes back unchanged, as the request it was.
  SessionMessage fillFileSizes(const SessionMessage& request);

  // The status object (page_status.h), compact.
  std::string formatStatus(const std::string& status, const std::string& error);

  // The flat form: "originator", "messageid", "type", "context", "session",
  // "content", all strings.
  Json::Value toJson(const SessionMessage& m);
  std::string toJsonString(const SessionMessage& m);
  // The flat form for a log line: secrets masked.
  std::string toMaskedJsonString(const SessionMessage& m);
  // A message from a flat-form text; all fields empty when it does not parse.
  SessionMessage parseSessionMessage(const std::string& text);

  // Command-bus messages for the user interface, from a request in flat form.
  UserCommandMessage toInjectionWarningCommand(const Json::Value& request,
                                               const std::vector<std::string>& paths,
                                               UserCommandType type);
  UserCommandMessage toRelativeDestinationCommand(const Json::Value& request, UserCommandType type);
  UserCommandMessage toMissingDestinationCommand(const Json::Value& request, UserCommandType type);

  // "jhx_plugin_warn" events for the command's originator and session.
  SessionMessage formatPluginWarnEvent(const UserCommandMessage& command,
                                       const std::string& content);
  SessionMessage formatInjectedFilesWarning(const UserCommandMessage& command);
  SessionMessage formatInjectedFolderWarning(const UserCommandMessage& command);
  SessionMessage formatRelativeDestinationWarning(const UserCommandMessage& command);
  SessionMessage formatMissingDestinationWarning(const UserCommandMessage& command);
  // The post-transfer event of a transfer that failed before it ran.
  SessionMessage formatTransferFailedEvent(const UserCommandMessage& command);

  // The "session-active" event refusing the session, with the reason.
  SessionMessage formatSessionRefused(const std::string& sessionId, const std::string& reason);
  // What a session opened with `config` first tells the page: the
  // session-active event stating the encryption in force, or the refusal
  // when the page's encryption offer could not be taken.
  SessionMessage formatSessionStart(const MessagingService::ServiceConfig& config);

 private:
  Json::Value fileEntry(const std::string& path, std::uint64_t size, bool directory);
  SessionMessage warning(const UserCommandMessage& command, const char* errorCode,
                         const char* shortMessage, const char* propertyName);
};
