/*
 * Stands between a page's transfer request and its start, letting it run only with a grant built
 * from what the user picked, allowed or agreed to. A request is parsed, its property names are
 * filtered and its direction is fixed; then a link's request goes to one combined question, while
 * a page's own goes to the upload or the download check. A check starts the transfer at once,
 * refuses it, or asks a question whose reply callback finishes the work. The file and folder
 * detectors made at start hold what is already chosen, so start must come before requests are
 * handled. File sizes and metadata pass the same file check.
 */
#include "user/browser/api_transfer_adapter_secure.h"

#include <json/writer.h>

#include <algorithm>
#include <set>

#include "foundation/config/i_json_config.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/app_environment.h"
#include "requests/property_policy.h"
#include "requests/transfer_config_properties.h"
#include "user/browser/link_transfer_question.h"
#include "user/messaging/message_parser.h"
#include "user/portal/metadata_controller.h"

// Judges the names of the config's own members, not their values, and stops at the first one
// refused. `refused` is written only when the result is false. A config that is not an object has
// no names to judge and passes.
bool ApiTransferAdapterSecure::propertiesAllowed(const Json::Value& config, std::string& refused) {
  if (!config.isObject()) return true;
  for (const std::string& name : config.getMemberNames()) {
    if (!property_policy::pageMaySet(name)) {
      refused = name;
      return false;
    }
  }
  return true;
}

// The detectors are created and subscribed before the base class starts, because the request
// handlers use files_ and folders_ directly. The one configured queue size goes to both.
void ApiTransferAdapterSecure::start() {
  const std::size_t capacity = ioc::Container::get<IJsonConfig>()->getFileInjectionQueueSize();
  std::shared_ptr<AppEnvironment> environment = AppEnvironment::create();
  files_ = std::make_shared<FileInjectionDetector>(capacity);
  files_->subscribe();
  folders_ = std::make_shared<FolderInjectionDetector>(
      capacity, environment->getWhitelistFilePath(), environment->getDefaultWhitelistFolders());
  folders_->subscribe();
  ApiTransferAdapter::start();
}

std::vector<std::pair<std::string, ApiTransferAdapter::Handler>>
ApiTransferAdapterSecure::handlers() const {
  // Extends the base list instead of replacing it, so the base contexts stay served and the new
  // one comes last.
  auto list = ApiTransferAdapter::handlers();
  // A pointer to a derived member does not convert to a base member pointer by itself, so the cast
  // is needed. It is valid because the list is used on an object of this class.
  list.emplace_back("filesdeletedevent",
                    static_cast<Handler>(&ApiTransferAdapterSecure::onFilesDeleted));
  return list;
}

// Runs the steps from cheapest refusal to user question. A step that refuses has answered the page
// by the time this returns.
void ApiTransferAdapterSecure::processTransferRequest(const SessionMessage& request) {
  Json::Value json = buildTransferJson(request);
  std::string refused;
  if (json.isNull()) {
    sendStatus(request, MessageFormatter::kFail, "Transfer request is invalid");
    return;
  }
  // Done before decideDirection writes into `json`, so the members added there are not judged as
  // if the page had set them.
  if (!propertiesAllowed(json["transferConfig"], refused)) {
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn("Transfer ", request.originator, " refused: a page may not set ", refused);
    }
    sendStatus(request, MessageFormatter::kFail, "Transfer property not allowed: " + refused);
    return;
  }
  // What will happen decides the check, never the words around it.
  const std::optional<TransferDirection> direction = decideDirection(request, json);
  // decideDirection has already answered the page; a second status here would break the rule of
  // one final answer.
  if (!direction) return;
  // The link question replaces checkChosen: it gathers the same findings itself.
  if (!request.linkHost.empty()) {
    askAboutLink(request, json, *direction);
    return;
  }
  checkChosen(request, json, *direction);
}

void ApiTransferAdapterSecure::checkChosen(const SessionMessage& request, const Json::Value& json,
                                           TransferDirection direction) {
  if (direction == TransferDirection::upload) {
    checkUpload(request, json);
  } else {
    checkDestinationFolder(request, json);
  }
}

// Sorts what needs consent into `allows`, `once` and `injected`, asks, and finishes in the reply
// callback. A valid link request is asked about even when nothing is injected, so it does not
// start without a "yes".
void ApiTransferAdapterSecure::askAboutLink(const SessionMessage& request, const Json::Value& json,
                                            TransferDirection direction) {
  // One refused anyway is refused without asking; what the checks would
  // ask about goes into this question, so the user is asked once.
  std::vector<std::string> allows;
  std::vector<std::string> once;  // never allowed: a "yes" is for this download only
  UserCommandType warning = UserCommandType::SHOW_FILE_INJECTION_WARNING;
  std::vector<std::string> injected;
  if (direction == TransferDirection::download) {
    const std::set<std::string> destinations = FileListParser(request).getDestinationDirs();
    // checkDestinationFolder repeats this test and sends the matching warning, event and status,
    // so the request is handed over whole. One destination that does not resolve is enough, even
    // if the others do.
    if (destinations.empty() ||
        std::any_of(destinations.begin(), destinations.end(), [](const std::string& d) {
          return FolderInjectionDetector::resolve(d).empty();
        })) {
      checkDestinationFolder(request, json);
      return;
    }
    // Named as they will be allowed: resolved, links followed.
    for (const std::string& folder : folders_->checkRequest(request)) {
      // An empty reason from neverAllowed means the folder can be allowed for good. With folders A
      // (no reason) and B (a reason), `allows` becomes {A}, `once` {B}, and `injected` below {A,
      // B}.
      const std::string resolved = FolderInjectionDetector::resolve(folder);
      (folders_->neverAllowed(resolved).empty() ? allows : once).push_back(resolved);
    }
    injected = allows;
    injected.insert(injected.end(), once.begin(), once.end());
    warning = UserCommandType::SHOW_FOLDER_INJECTION_WARNING;
  } else {
    const FileInjectionDetector::UploadFiles sources =
        FileInjectionDetector::uploadFiles(json["transferConfig"]);
    // checkUpload reads the same sources from the same `json`, meets the same refusal and answers
    // the page with it.
    if (!sources.refusal.empty()) {
      checkUpload(request, json);
      return;
    }
    injected = files_->detect(FileInjectionDetector::pageOf(request.sessionId, request.originator),
                              sources.paths);
  }
  UserCommandMessage question = link_question::make(request, json, direction);
  // For an upload both lists stay empty, since agreed files are granted for a single transfer. The
  // callback uses its own copy of `allows`, not the value in the reply.
  question.setParam(link_question::kAllows, UserCommandMessage::encodeStringList(allows));
  setNeverAllowed(question, once);
  if (logger_->isEnabled(logger::INFO)) {
    // Reads the lists back from the finished question, so the log shows what the question holds:
    // items "a" and "b" become "a, b".
    const auto joined = [&](const char* key) {
      std::string text;
      for (const std::string& item : UserCommandMessage::decodeStringList(question.getParam(key)))
        text += (text.empty() ? "" : ", ") + item;
      return text;
    };
    logger_->info("Transfer ", request.originator, " asked for through a link (push service ",
                  request.linkHost, "): asking the user to ", transfer_direction::word(direction),
                  " ", joined(user_command_params::kFileList),
                  direction == TransferDirection::upload ? " from " : " into ",
                  joined(link_question::kFolders));
  }
  if (!injected.empty()) {
    // The page hears that the user is asked about what it did not choose,
    // as it does from the checks.
    const UserCommandMessage command =
        formatter_.toInjectionWarningCommand(json, injected, warning);
    publishResponse(warning == UserCommandType::SHOW_FILE_INJECTION_WARNING
                        ? formatter_.formatInjectedFilesWarning(command)
                        : formatter_.formatInjectedFolderWarning(command));
  }
  // The callback copies request, json and allows because it may run after this method has
  // returned. Any dialog result other than yes, a missing one included, counts as a refusal.
  ioc::Container::get<IEventNotifier>()->request(
      question, [this, request, json, allows](const UserCommandMessage& reply) {
        if (reply.getParam(user_command_params::kDialogResult) == user_command_params::kYes) {
          if (logger_->isEnabled(logger::INFO))
            logger_->info("Transfer ", request.originator, " asked for through a link: agreed");
          runAgreed(request, json, allows);
          return;
        }
        // Refused without asking (another question is open): the page
        // learns that, not that the user said no.
        const std::string refusal = reply.getParam(link_question::kRefusal);
        if (logger_->isEnabled(logger::WARN)) {
          if (refusal.empty()) {
            logger_->warn("Transfer ", request.originator,
                          " asked for through a link was refused by the user");
          } else {
            logger_->warn("Transfer ", request.originator,
                          " asked for through a link was refused: ", refusal);
          }
        }
        // The failed event goes out first; the status below is the request's one final answer.
        publishResponse(formatter_.formatTransferFailedEvent(reply));
        sendStatus(request, MessageFormatter::kFail,
                   refusal.empty() ? std::string("Transfer rejected by the user") : refusal);
      });
}

// The folders must be allowed before generateAgreed looks up the destination. In the other order
// the lookup could come back empty and the grant would be for this once only.
void ApiTransferAdapterSecure::runAgreed(const SessionMessage& request, const Json::Value& json,
                                         const std::vector<std::string>& allows) {
  for (const std::string& folder : allows) folders_->addToWhitelist(folder);
  generateAgreed(request, json);
}

// The two lists run in parallel: the reason at index i belongs to the folder at index i. Both must
// keep the same order and length.
void ApiTransferAdapterSecure::setNeverAllowed(UserCommandMessage& question,
                                               const std::vector<std::string>& folders) const {
  std::vector<std::string> reasons;
  for (const std::string& folder : folders) reasons.push_back(folders_->neverAllowed(folder));
  question.setParam(link_question::kOnce, UserCommandMessage::encodeStringList(folders));
  question.setParam(link_question::kOnceWhy, UserCommandMessage::encodeStringList(reasons));
}

// Reads the direction from `json`, because the reply callbacks carry that and not the direction
// itself. Whatever does not read as upload takes the download branch, whose grant names a folder
// and no files.
void ApiTransferAdapterSecure::generateAgreed(const SessionMessage& request,
                                              const Json::Value& json) {
  const bool upload = transfer_direction::fromWord(json[transfer_direction::kMember].asString()) ==
                      TransferDirection::upload;
  TransferGrant grant =
      grantFor(request, upload ? TransferDirection::upload : TransferDirection::download);
  if (upload) {
    // The files the user agreed to, for this transfer.
    const FileInjectionDetector::UploadFiles sources =
        FileInjectionDetector::uploadFiles(json["transferConfig"]);
    // Taken from the request's own config, not from the reply, and covers the whole source list,
    // not just the files that caused the question.
    grant.files.assign(sources.paths.begin(), sources.paths.end());
    grant.once = true;
  } else {
    // Allowed from now on, or, where no allowance is ever given, this once.
    const std::string destination = destinationOf(json);
    // If allowedFolderOf gives /data for the destination /data/in, the grant covers /data. If it
    // gives nothing, the grant names /data/in itself and is marked for one use.
    grant.folder = folders_->allowedFolderOf(destination);
    if (grant.folder.empty()) {
      grant.folder = destination;
      grant.once = true;
    }
  }
  generateGranted(request, json, grant);
}

// Ends in one of three ways: refused with the parser's reason, started with a grant, or handed to
// ask.
void ApiTransferAdapterSecure::checkUpload(const SessionMessage& request, const Json::Value& json) {
  const FileInjectionDetector::UploadFiles sources =
      FileInjectionDetector::uploadFiles(json["transferConfig"]);
  if (!sources.refusal.empty()) {
    if (logger_->isEnabled(logger::WARN))
      logger_->warn("Transfer ", request.originator, " refused: ", sources.refusal);
    sendStatus(request, MessageFormatter::kFail, sources.refusal);
    return;
  }
  // Session and originator together identify the page. filesChosen and onFilesDeleted build the
  // same key, and they must stay alike for a page's picks to be found.
  const std::vector<std::string> injected = files_->detect(
      FileInjectionDetector::pageOf(request.sessionId, request.originator), sources.paths);
  if (injected.empty()) {
    // The files the user picked for this page.
    TransferGrant grant = grantFor(request, TransferDirection::upload);
    grant.files.assign(sources.paths.begin(), sources.paths.end());
    generateGranted(request, json, grant);
    return;
  }
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Injected files ", UserCommandMessage::encodeStringList(injected));
  // One unpicked file holds back the whole transfer. With three sources of which one was not
  // picked, the question names that one, and a "yes" makes generateAgreed grant all three.
  ask(request, json, injected, UserCommandType::SHOW_FILE_INJECTION_WARNING);
}

// Checks that the destination is usable before checking that it is allowed, so the user is not
// asked about a folder that could not be used anyway.
void ApiTransferAdapterSecure::checkDestinationFolder(const SessionMessage& request,
                                                      const Json::Value& json) {
  const std::set<std::string> destinations = FileListParser(request).getDestinationDirs();
  if (destinations.empty() ||
      std::any_of(destinations.begin(), destinations.end(), [](const std::string& d) {
        return FolderInjectionDetector::resolve(d).empty();
      })) {
    // Both failures share this branch, and `missing` selects the wording throughout.
    const bool missing = destinations.empty();
    const UserCommandMessage command =
        missing ? formatter_.toMissingDestinationCommand(
                      json, UserCommandType::MISSING_DESTINATION_WARNING)
                : formatter_.toRelativeDestinationCommand(
                      json, UserCommandType::RELATIVE_DESTINATION_WARNING);
    // The page gets three messages in order: the specific warning, the transfer-failed event, then
    // the final status.
    publishResponse(missing ? formatter_.formatMissingDestinationWarning(command)
                            : formatter_.formatRelativeDestinationWarning(command));
    publishResponse(formatter_.formatTransferFailedEvent(command));
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error(
          "Transfer ", request.originator,
          missing ? " cancelled due to no destination directory."
                  : " cancelled due to invalid destination directory, must be absolute path.");
    }
    sendStatus(
        request, MessageFormatter::kFail,
        missing ? "No destination directory" : "Destination directory must be an absolute path");
    return;
  }
  if (folders_->checkRequest(request).empty()) {
    // Inside a folder allowed for every download.
    TransferGrant grant = grantFor(request, TransferDirection::download);
    // The grant names the allowed folder, which can be a parent of the destination.
    grant.folder = folders_->allowedFolderOf(destinationOf(json));
    generateGranted(request, json, grant);
    return;
  }
  // The question names the folder a "yes" allows, as it will be allowed:
  // resolved, links followed.
  std::vector<std::string> injected;
  for (const std::string& folder : folders_->checkRequest(request))
    injected.push_back(FolderInjectionDetector::resolve(folder));
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Injected destination folder ", UserCommandMessage::encodeStringList(injected));
  }
  ask(request, json, injected, UserCommandType::SHOW_FOLDER_INJECTION_WARNING);
}

// Asks about a page's own request. `injected` must already be resolved for folders, since the list
// that comes back in the reply is what onInjectionDecision allows.
void ApiTransferAdapterSecure::ask(const SessionMessage& request, const Json::Value& json,
                                   const std::vector<std::string>& injected, UserCommandType type) {
  UserCommandMessage command = formatter_.toInjectionWarningCommand(json, injected, type);
  // Who asks, and where the files go or come from, for the question.
  command.setParam(link_question::kPageOrigin, request.pageOrigin);
  command.setParam(link_question::kRequest, request.messageid);
  link_question::setWhere(command, json);
  // Only folders can be barred from a lasting allowance, so a file question carries neither list.
  // With A and B injected and B barred, the question names both but marks B as once.
  if (type == UserCommandType::SHOW_FOLDER_INJECTION_WARNING) {
    std::vector<std::string> once;
    for (const std::string& folder : injected)
      if (!folders_->neverAllowed(folder).empty()) once.push_back(folder);
    setNeverAllowed(command, once);
  }
  if (logger_->isEnabled(logger::INFO)) {
    std::string names;
    for (const std::string& name : injected) names += (names.empty() ? "" : ", ") + name;
    logger_->info("Transfer ", request.originator, " of a page (", request.pageOrigin,
                  "): asking the user about ",
                  type == UserCommandType::SHOW_FILE_INJECTION_WARNING ? "files it did not pick: "
                                                                       : "folders not allowed: ",
                  names);
  }
  // The page's request is answered once the user has decided, not before.
  ioc::Container::get<IEventNotifier>()->request(
      command, [this, request, json](const UserCommandMessage& reply) {
        onInjectionDecision(request, json, reply);
      });
  // Tells the page that a question is pending; this is not its final answer.
  publishResponse(type == UserCommandType::SHOW_FILE_INJECTION_WARNING
                      ? formatter_.formatInjectedFilesWarning(command)
                      : formatter_.formatInjectedFolderWarning(command));
}

// Completes what ask began: a refusal is reported, and a "yes" records the allowances first and
// then starts the transfer.
void ApiTransferAdapterSecure::onInjectionDecision(const SessionMessage& request,
                                                   const Json::Value& json,
                                                   const UserCommandMessage& reply) {
  const std::vector<std::string> list =
      UserCommandMessage::decodeStringList(reply.getParam(user_command_params::kFileList));
  if (reply.getParam(user_command_params::kDialogResult) != user_command_params::kYes) {
    // Refused without asking (another question is open): the page learns
    // that, not that the user said no.
    const std::string refusal = reply.getParam(link_question::kRefusal);
    if (logger_->isEnabled(logger::WARN)) {
      if (refusal.empty()) {
        logger_->warn("Transfer ", reply.getParam(user_command_params::kOriginator),
                      " was cancelled because the user rejected the following files or folders: ",
                      reply.getParam(user_command_params::kFileList));
      } else {
        logger_->warn("Transfer ", reply.getParam(user_command_params::kOriginator),
                      " was refused: ", refusal);
      }
    }
    publishResponse(formatter_.formatTransferFailedEvent(reply));
    sendStatus(request, MessageFormatter::kFail,
               refusal.empty() ? std::string("Transfer rejected by the user") : refusal);
    return;
  }
  // The question named every folder as allowed from now on, but those no
  // allowance is ever given for: each is.
  if (reply.getType() == UserCommandType::SHOW_FOLDER_INJECTION_WARNING) {
    // Barred folders are passed over here. When the destination has no allowed folder as a result,
    // generateAgreed falls back to a grant for this once.
    for (const std::string& folder : list)
      if (folders_->neverAllowed(folder).empty()) folders_->addToWhitelist(folder);
  }
  generateAgreed(request, json);
}

// True when detect objects to none of the paths. Otherwise the failure has already been sent under
// `context`, so the caller must send nothing more; one unpicked path refuses the whole request.
bool ApiTransferAdapterSecure::filesChosen(const SessionMessage& request,
                                           const std::set<std::string>& paths,
                                           const std::string& context) {
  if (files_->detect(FileInjectionDetector::pageOf(request.sessionId, request.originator), paths)
          .empty()) {
    return true;
  }
  publishResponse(formatter_.formatResponseWithContext(
      request, formatter_.formatStatus(MessageFormatter::kFail, "File injection detected"),
      context));
  return false;
}

void ApiTransferAdapterSecure::replyFileSizes(const SessionMessage& request) {
  // Every path the answer would describe: the list's texts, and the paths of
  // its objects.
  std::set<std::string> paths = FileListParser(request).getFileListPaths();
  const Json::Value content = FileListParser(request).getContent();
  // The object test comes first because looking up a member by name is not valid on other JSON
  // values such as arrays. A missing "filelist" reads as null and is skipped.
  if (content.isObject() && content["filelist"].isArray()) {
    for (const Json::Value& element : content["filelist"]) {
      // For a list holding the text "/a" and an object with path "/b", this adds "/a" to the "/b"
      // found above. The set drops duplicates.
      if (element.isString()) paths.insert(element.asString());
    }
  }
  if (filesChosen(request, paths, request.context)) {
    ApiTransferAdapter::replyFileSizes(request);
  }
}

// The success status only acknowledges the command and goes out before the check. The metadata, or
// the failure from filesChosen, follows as a separate "filemetadataresult" message, so a page can
// see success and then a failure.
void ApiTransferAdapterSecure::handleFileMetadata(const SessionMessage& request) {
  const std::set<std::string> paths = getMetadataController()->getFilePaths(request);
  sendSuccessResponse(request);
  if (filesChosen(request, paths, "filemetadataresult")) {
    publishResponse(getMetadataController()->handleRequest(request));
  }
}

// Takes the deleted files out of this page's chosen ones only; other pages keep theirs. No answer
// is published here.
void ApiTransferAdapterSecure::onFilesDeleted(const SessionMessage& request) {
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("SUBSCRIBE request message for: ", request.context, "\n",
                   formatter_.toMaskedJsonString(request));
  }
  files_->removeDeletedFiles(request.content,
                             FileInjectionDetector::pageOf(request.sessionId, request.originator));
}
