/*
 * Serves the pages' requests about transfers. start subscribes every context in the handlers
 * table, and each incoming message goes to its row's method: choosers and folders to the
 * registered user interface handler, transfers through a direction check and a grant to the
 * generator, bandwidth and cancel requests to the client as commands, file queries to a worker
 * pool. Answers leave through publishResponse, some of them later from a command's completion.
 * stop undoes the subscriptions first and then ends the pool and the pending command.
 */
#include "user/browser/api_transfer_adapter.h"

#include <json/reader.h>
#include <json/writer.h>

#include "foundation/config/i_json_config.h"
#include "foundation/format/json_forms.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "requests/link_commands.h"
#include "user/browser/api_transfer_event_handler.h"
#include "user/browser/injection_detectors.h"
#include "user/messaging/msg_provider.h"
#include "user/portal/i_transfer_event_delegator.h"
#include "user/portal/metadata_controller.h"

namespace {

// The three names below are put together with the engine prefix to make the keys and the value
// written into a transfer's configuration.
constexpr char kModeName[] = "mode";
constexpr char kCollisionName[] = "file_collision_handling";
constexpr char kKeepBoth[] = "version";
// Pages whose folders are kept, without a configuration to say.
constexpr std::size_t kPagesKept = 100;

// The content as the envelope's reader left it; read from its text only when
// it came otherwise.
Json::Value contentOf(const MessagingService::SessionMessage& request) {
  // Text that cannot be parsed, or that holds something other than an object, gives a null value;
  // callers test isObject before using it.
  if (const Json::Value* read = request.contentObject()) return *read;
  Json::Value root;
  if (!json_forms::parse(request.content, root) || !root.isObject()) return {};
  return root;
}

template <typename T>
std::shared_ptr<T> findModule() {
  try {
    // The container's get throws out_of_range here where the caller wants null for a module that
    // is not registered.
    return ioc::Container::get<T>();
  } catch (const std::out_of_range&) {
    return nullptr;
  }
}

}  // namespace

void ApiTransferGenerator::registerEventHandler(const std::string& transferId,
                                                std::shared_ptr<TransferRequest> request) {
  ioc::Container::get<ITransferEventDelegator>()->addTransferEventHandler(
      transferId, createEventHandler(request));
}

std::shared_ptr<TransferEventHandler> ApiTransferGenerator::createEventHandler(
    std::shared_ptr<TransferRequest> request) {
  auto api = std::dynamic_pointer_cast<ApiTransferRequest>(request);
  // A request of another kind gets a blank stand-by with no originator or session, so the event
  // handler is built on a valid pointer in either case.
  if (!api) api = std::make_shared<ApiTransferRequest>("", "", "{}");
  return std::make_shared<ApiTransferEventHandler>(api);
}

ApiTransferAdapter::ApiTransferAdapter() : logger_(logger::getLogger("ApiTransferAdapter")) {}

ApiTransferAdapter::~ApiTransferAdapter() {
  // Session timeouts reach the adapter through presence_ and pool work through a bare `this`, so
  // both are shut off before the members are destroyed.
  presence_.leave();
  if (std::shared_ptr<Pool> work = pool()) work->stop();
}

std::shared_ptr<ApiTransferAdapter::Pool> ApiTransferAdapter::pool() {
  std::lock_guard<std::mutex> lock(poolMutex_);
  // Returned as a shared copy: the caller can go on using the pool without the lock, even if start
  // puts a new one in its place.
  return pool_;
}

void ApiTransferAdapter::registerEventHandler(ApiEventHandler* handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  eventHandler_ = handler;
}

void ApiTransferAdapter::unregisterEventHandler() {
  // forwardToEventHandler holds the same mutex while the handler runs, so this waits for a request
  // in progress, and afterwards the handler is not called any more. For the same reason a handler
  // must not register or unregister from within handleSessionMessage: it would lock itself out.
  std::lock_guard<std::mutex> lock(mutex_);
  eventHandler_ = nullptr;
}

void ApiTransferAdapter::publishResponse(const SessionMessage& message) {
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("PUBLISH response message for: ", message.context, "\n",
                   formatter_.toMaskedJsonString(message));
  }
  // Without messaging the answer is lost, apart from a warning in the log.
  if (std::shared_ptr<MsgProvider> pages = messaging()) {
    pages->publish(message);
  } else if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("No messaging to answer ", message.context, " in session: ", message.sessionId);
  }
}

std::shared_ptr<MsgProvider> ApiTransferAdapter::messaging() {
  std::lock_guard<std::mutex> lock(messagingMutex_);
  // A provider is kept once found. While there is none, each call looks again, so one registered
  // later is picked up.
  if (!messaging_) messaging_ = findModule<MsgProvider>();
  return messaging_;
}

// The one table of served requests: start subscribes from it and contexts lists it, so a new
// request needs just a row here and its method.
std::vector<std::pair<std::string, ApiTransferAdapter::Handler>> ApiTransferAdapter::handlers()
    const {
  using A = ApiTransferAdapter;
  return {{"fileselect", &A::forwardToEventHandler},
          {"folderselect", &A::forwardToEventHandler},
          {"upload", &A::onTransferRequest},
          {"download", &A::onTransferRequest},
          {"setbandwidth", &A::onSetBandwidth},
          {"canceltransfer", &A::onCancelTransfer},
          {"openfileselect", &A::forwardToEventHandler},
          {"openfolderselect", &A::forwardToEventHandler},
          {"opendragbubble", &A::forwardToEventHandler},
          {"openfileselectbubble", &A::forwardToEventHandler},
          {"getfilesize", &A::onGetFileSize},
          {"openfolder", &A::forwardToEventHandler},
          {"filemetadata", &A::onFileMetadata},
          {"triggerappupgrade", &A::onTriggerAppUpgrade}};
}

std::vector<std::string> ApiTransferAdapter::contexts() const {
  std::vector<std::string> names;
  for (const auto& [context, handler] : handlers()) names.push_back(context);
  return names;
}

std::shared_ptr<ApiCommandFormatter> ApiTransferAdapter::commands() {
  std::lock_guard<std::mutex> lock(commandsMutex_);
  return commands_;
}

void ApiTransferAdapter::start() {
  {
    std::lock_guard<std::mutex> lock(commandsMutex_);
    commands_ = std::make_shared<ApiCommandFormatter>();
  }
  // Made at the first start and kept through stop, so a restart still knows the pages' folders.
  if (!pageFolders_) {
    const std::shared_ptr<IJsonConfig> config = ioc::Container::find<IJsonConfig>();
    pageFolders_ =
        std::make_shared<PageFolders>(config ? config->getFileInjectionQueueSize() : kPagesKept);
    ioc::Container::add<PageFolders>(pageFolders_);
  }
  // The count belongs to the pool made next; both start afresh.
  queued_ = 0;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    // stop ends the pool, so each start needs a new one.
    pool_ = std::make_shared<Pool>(kWorkers);
  }
  std::shared_ptr<MsgProvider> pages = messaging();
  if (!pages && logger_->isEnabled(logger::WARN))
    logger_->warn("No messaging: the pages' requests are not served");
  for (const auto& [context, handler] : handlers()) {
    if (!pages) break;
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("SUBSCRIBE ", context, " in sub channel");
    // The method pointer is copied into the lambda because the table is a temporary that ends with
    // the loop. The adapter is held as a bare `this`, which is why stop has to unsubscribe.
    pages->subscribe(context, [this, handler = handler](const SessionMessage& request) {
      (this->*handler)(request);
    });
    // Notes what was really subscribed, so stop takes back exactly these contexts, and none when
    // there was no messaging.
    subscribed_.push_back(context);
  }
  timeoutSubscription_ = ioc::Container::get<IEventNotifier>()->subscribe(
      UserCommandType::SESSION_TIMEOUT, presence_.bind(&ApiTransferAdapter::handleSessionTimeout));
}

void ApiTransferAdapter::stop() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Stopping ApiTransferAdapter");
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("unsubscribing all contexts in sub channel ");
  // Unsubscribing comes first, so that new requests stop coming in before the pool and the command
  // formatter are taken away.
  if (std::shared_ptr<MsgProvider> pages = messaging()) {
    for (const std::string& context : subscribed_) pages->unsubscribe(context);
  }
  subscribed_.clear();
  if (timeoutSubscription_ != 0)
    ioc::Container::get<IEventNotifier>()->unsubscribe(timeoutSubscription_);
  // Zero stands for "not subscribed", so a second stop skips the unsubscribe above.
  timeoutSubscription_ = 0;
  // Work already accepted still runs and answers.
  if (std::shared_ptr<Pool> work = pool()) work->stop();
  generator_->cancelPendingCommand();
  std::lock_guard<std::mutex> lock(commandsMutex_);
  // A request that already fetched the formatter keeps its own share and finishes. One that comes
  // later gets null and is answered "No running transfer".
  commands_.reset();
}

void ApiTransferAdapter::sendStatus(const SessionMessage& request, const std::string& status,
                                    const std::string& error) {
  publishResponse(formatter_.formatResponse(request, formatter_.formatStatus(status, error)));
}

void ApiTransferAdapter::forwardToEventHandler(const SessionMessage& request) {
  // Held during the handler's call as well, so the handler cannot be unregistered and destroyed
  // while it works. Requests for the user interface therefore run one at a time.
  std::lock_guard<std::mutex> lock(mutex_);
  if (eventHandler_ == nullptr) {
    // Exactly one answer: the page must not wait for a chooser that never comes.
    sendStatus(request, MessageFormatter::kFail, "No user interface to handle " + request.context);
    return;
  }
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("SUBSCRIBE request message for: ", request.context, "\n",
                   formatter_.toMaskedJsonString(request));
  }
  eventHandler_->handleSessionMessage(request);
}

Json::Value ApiTransferAdapter::buildTransferJson(const SessionMessage& request) {
  Json::Value json = formatter_.toJson(request);
  const Json::Value config = contentOf(request);
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Received request message ", request.context, "**msg redacted**");
  // The null value tells processTransferRequest to refuse; nothing has been sent to the page yet.
  if (!config.isObject()) return {};
  json["transferConfig"] = config;
  // The parsed object now stands under "transferConfig", so the same settings do not travel a
  // second time as raw text.
  json.removeMember("content");
  return json;
}

void ApiTransferAdapter::onTransferRequest(const SessionMessage& request) {
  processTransferRequest(request);
}

// Every check that fails sends one fail status and returns before anything is ordered. The
// direction has to be settled first, because it decides whether the grant lists files or names a
// folder.
void ApiTransferAdapter::processTransferRequest(const SessionMessage& request) {
  Json::Value json = buildTransferJson(request);
  if (json.isNull()) {
    sendStatus(request, MessageFormatter::kFail, "Transfer request is invalid");
    return;
  }
  const std::optional<TransferDirection> direction = decideDirection(request, json);
  // decideDirection has already told the page why, so a second answer here would be one too many.
  if (!direction) return;
  TransferGrant grant = grantFor(request, *direction);
  grant.once = true;
  if (*direction == TransferDirection::upload) {
    // A list the engine cannot read is no list of nothing to send.
    const FileInjectionDetector::UploadFiles sources =
        FileInjectionDetector::uploadFiles(json["transferConfig"]);
    // An unreadable list is refused with the detector's own words; otherwise the transfer would go
    // on with a grant that lacks files the page named.
    if (!sources.refusal.empty()) {
      sendStatus(request, MessageFormatter::kFail, sources.refusal);
      return;
    }
    // The grant names the files found in the request's own configuration.
    grant.files.assign(sources.paths.begin(), sources.paths.end());
  } else {
    grant.folder = destinationOf(json);
  }
  generateGranted(request, json, grant);
}

TransferGrant ApiTransferAdapter::grantFor(const SessionMessage& request,
                                          TransferDirection direction) {
  TransferGrant grant;
  grant.direction = direction;
  // A link host marks a session that came from a link. Its grant is tied to that one session id,
  // whereas a page's grant is tied to the page's origin and so is the same for each session of
  // that origin.
  const bool link = !request.linkHost.empty();
  grant.who = link ? TransferGrant::For::link : TransferGrant::For::page;
  grant.whom = link ? request.sessionId : request.pageOrigin;
  return grant;
}

std::string ApiTransferAdapter::destinationOf(const Json::Value& json) {
  // The reference is const, so looking up a missing key yields null and adds nothing to the JSON.
  // A missing or non-text destination gives an empty folder.
  const Json::Value& value =
      json["transferConfig"][std::string(TransferConfigProperties::kEnginePrefix) + "destination_dir"];
  return value.isString() ? FolderInjectionDetector::resolve(value.asString()) : std::string();
}

void ApiTransferAdapter::generateGranted(const SessionMessage& request, const Json::Value& json,
                                         const TransferGrant& grant) {
  std::shared_ptr<ApiTransferRequest> transfer = transferRequest(request, json);
  // The grant must be on the transfer before it goes to the generator in the next step.
  transfer->setGrant(grant);
  generateTransfer(transfer, request);
}

// The request's context decides the direction, and a mode in the configuration may confirm it but
// not change it. A "download" request that carries the upload mode is refused, as is a mode that
// is neither of the two. The result is empty when the page has been sent a refusal.
std::optional<TransferDirection> ApiTransferAdapter::decideDirection(const SessionMessage& request,
                                                                     Json::Value& json) {
  const std::optional<TransferDirection> direction = transfer_direction::fromWord(request.context);
  Json::Value& config = json["transferConfig"];
  const std::string modeKey = std::string(TransferConfigProperties::kEnginePrefix) + kModeName;
  std::string refused;
  if (!direction) {
    refused = "Transfer request \"" + request.context + "\" names no direction";
  } else if (config.isMember(modeKey)) {
    const Json::Value& mode = config[modeKey];
    // A mode that is not text is written out for the message alone: the number 5 shows up as "5"
    // in the refusal and is not taken as known.
    const std::string text = mode.isString() ? mode.asString() : json_forms::compact(mode);
    const bool known =
        mode.isString() && (text == transfer_direction::mode(TransferDirection::upload) ||
                            text == transfer_direction::mode(TransferDirection::download));
    if (!known) {
      refused = "Transfer mode \"" + text + "\" is neither SEND nor RECEIVE";
    } else if (transfer_direction::ofMode(text) != *direction) {
      refused =
          "Transfer mode \"" + text + "\" contradicts the request \"" + request.context + "\"";
    }
  }
  if (!refused.empty()) {
    if (logger_->isEnabled(logger::WARN))
      logger_->warn("Transfer ", request.originator, " refused: ", refused);
    sendStatus(request, MessageFormatter::kFail, refused);
    return std::nullopt;
  }
  // Written back even if the page gave no mode, so from here on the JSON names one direction in
  // both places.
  json[transfer_direction::kMember] = transfer_direction::word(*direction);
  config[modeKey] = transfer_direction::mode(*direction);
  if (*direction == TransferDirection::download) {
    // Whatever the page asked for: an existing file is kept, the new one
    // stored beside it.
    config[std::string(TransferConfigProperties::kEnginePrefix) + kCollisionName] = kKeepBoth;
  }
  return direction;
}

std::shared_ptr<ApiTransferRequest> ApiTransferAdapter::transferRequest(
    const SessionMessage& request, const Json::Value& json) {
  return std::make_shared<ApiTransferRequest>(request.originator, request.sessionId,
                                              ParsedRequest{json});
}

void ApiTransferAdapter::generateTransfer(std::shared_ptr<ApiTransferRequest> transfer,
                                          const SessionMessage& request) {
  try {
    // The completion runs when the client has answered. It holds copies of the request and the
    // transfer, since this call may have returned by then.
    generator_->generate(transfer, [this, request,
                                    transfer](std::shared_ptr<CommandResponse> response) {
      // Noted before the answer goes out, so the folder is already listed under the page's
      // connection when the page learns of the success.
      if (response && response->status() == CommandStatus::ok && transfer->isDownload()) {
        pageFolders_->add(request.connection, transfer->getDestinationDir());
      }
      answerTransfer(request, response);
    });
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("cannot order the transfer: ", e.what());
    // An order that throws is answered here with a fail status, so the page is not left waiting.
    sendStatus(request, MessageFormatter::kFail,
               "Error occurred processing command: create_transfer");
  }
}

void ApiTransferAdapter::answerCommand(const SessionMessage& request,
                                       const std::shared_ptr<CommandResponse>& response) {
  // No response at all is reported as an error with an empty command name. The text below goes
  // along whatever the status is.
  const std::string status =
      response ? response->getStatus() : command_status::word(CommandStatus::error);
  const std::string name = response ? response->getCommandName() : "";
  sendStatus(request, status, "Error occurred processing command: " + name);
}

void ApiTransferAdapter::answerTransfer(const SessionMessage& request,
                                        const std::shared_ptr<CommandResponse>& response) {
  // A missing response counts as a failure, like any status other than ok.
  if (response && response->status() == CommandStatus::ok) {
    sendSuccessResponse(request);
    return;
  }
  // The client's reason, when it gave one (an answer of its own, not a time-out).
  Json::Value payload;
  // Evaluated left to right: the payload is parsed when there is a response, and the reason is
  // taken when it is text inside an object. In every other case the general message with the
  // command's name is used.
  const bool read = response && json_forms::read(response->getPayload(), payload) &&
                    payload.isObject() && payload[TransferConfigProperties::kRefusal].isString();
  const std::string refusal =
      read ? payload[TransferConfigProperties::kRefusal].asString() : std::string();
  const std::string name = response ? response->getCommandName() : "";
  sendStatus(request, MessageFormatter::kFail,
             refusal.empty() ? "Error occurred processing command: " + name : refusal);
  // A failure sends two messages: the reply to the request above, and an event naming originator
  // and session for whoever follows the transfer itself.
  UserCommandMessage failed;
  failed.setParam(user_command_params::kOriginator, request.originator);
  failed.setParam(user_command_params::kSession, request.sessionId);
  publishResponse(formatter_.formatTransferFailedEvent(failed));
}

void ApiTransferAdapter::onSetBandwidth(const SessionMessage& request) {
  Json::Value json = formatter_.toJson(request);
  const Json::Value content = contentOf(request);
  // Read here once, in the link's form; an absent one goes on empty and the
  // client refuses it.
  const bool given = content.isObject() && content.isMember("bandwidth");
  // Three cases are kept apart. A readable bandwidth goes on in its bits form, a missing one goes
  // on as empty text, and one that is present but unreadable is refused below.
  const std::optional<Bandwidth> bandwidth =
      given ? BandwidthChange::readBandwidth(content["bandwidth"]) : std::nullopt;
  if (!content.isObject() || (given && !bandwidth)) {
    sendStatus(request, MessageFormatter::kFail, "Bandwidth is invalid");
    return;
  }
  json["bandwidth"] = bandwidth ? bandwidth->bitsText() : std::string();
  json.removeMember("content");
  // The local share keeps the formatter alive if stop resets the member during the call.
  std::shared_ptr<ApiCommandFormatter> commands = this->commands();
  const bool sent = commands && commands->sendCommandForJson(
                                    json,
                                    [this, request](std::shared_ptr<CommandResponse> response) {
                                      answerCommand(request, response);
                                    },
                                    link_commands::kSetBandwidth);
  // False covers both a stopped adapter and a page without a transfer. The completion is not
  // called then, so this is the page's single answer; otherwise answerCommand gives it.
  if (!sent) sendStatus(request, MessageFormatter::kFail, "No running transfer");
}

void ApiTransferAdapter::onCancelTransfer(const SessionMessage& request) {
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("SUBSCRIBE request message for: ", request.context, " ", request.originator);
  }
  std::shared_ptr<ApiCommandFormatter> commands = this->commands();
  // Just originator and session are copied, as these find the transfer; the rest of the page's
  // message does not go to the client.
  SessionMessage target;
  target.originator = request.originator;
  target.sessionId = request.sessionId;
  const bool sent = commands && commands->sendCommandForRequest(
                                    target,
                                    [this, request](std::shared_ptr<CommandResponse> response) {
                                      answerCommand(request, response);
                                    },
                                    link_commands::kCancelTransfer);
  if (!sent) sendStatus(request, MessageFormatter::kFail, "No running transfer");
}

void ApiTransferAdapter::cancelTransfer(const std::string& originator, const std::string& session) {
  std::shared_ptr<ApiCommandFormatter> commands = this->commands();
  // After stop there is no formatter and nobody to tell, so the cancel is dropped without an
  // answer.
  if (!commands) return;
  SessionMessage target;
  target.originator = originator;
  target.sessionId = session;
  // Nobody waits for the outcome: the page is gone.
  commands->sendCommandForRequest(
      target, [](std::shared_ptr<CommandResponse>) {}, link_commands::kCancelTransfer);
}

// Cuts at each comma and lets the set drop repeats. "a,b,a," moves `begin` to 2, 4 and 6,
// inserting a, b and a again; at 6 the text is used up, so the last comma adds no empty name and
// the result is a and b.
std::set<std::string> ApiTransferAdapter::splitOriginatorSet(const std::string& text) {
  std::set<std::string> originators;
  std::size_t begin = 0;
  for (std::size_t comma = text.find(','); comma != std::string::npos;
       comma = text.find(',', begin)) {
    originators.insert(text.substr(begin, comma - begin));
    begin = comma + 1;
  }
  // The part after the last comma, or the whole text when it has no comma.
  if (begin < text.size()) originators.insert(text.substr(begin));
  return originators;
}

void ApiTransferAdapter::handleSessionTimeout(const UserCommandMessage& message) {
  try {
    const std::string session = message.getParam(user_command_params::kSessionId);
    for (const std::string& originator :
         splitOriginatorSet(message.getParam(user_command_params::kOriginatorSet))) {
      // One event can name several pages of the session, and each one's transfer is cancelled
      // separately. An exception ends the loop and is logged, and does not travel back into the
      // event notifier.
      cancelTransfer(originator, session);
    }
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::TRACE))
      logger_->trace("Error handle session timeout: ", e.what());
  }
}

void ApiTransferAdapter::runOnPool(const SessionMessage& request, std::function<void()> work) {
  std::shared_ptr<Pool> workers = pool();
  // The request counts itself before the comparison: when kMaxQueued are waiting, this one makes
  // it kMaxQueued + 1 and is turned away. Without a pool the right side is not evaluated, so the
  // count is unchanged.
  if (!workers || ++queued_ > kMaxQueued) {
    // Takes back the place claimed above, which exists just when there was a pool.
    if (workers) --queued_;
    sendStatus(request, MessageFormatter::kFail, "Too many requests");
    return;
  }
  workers->push([this, work = std::move(work)] {
    // Given back before the work starts, so the limit applies to requests that wait, not to those
    // being worked on.
    --queued_;
    work();
  });
}

void ApiTransferAdapter::onGetFileSize(const SessionMessage& request) {
  // The request is captured by value, because the pool may run the work after this call has
  // returned. The file work stays off the thread that delivered the message.
  runOnPool(request, [this, request] { replyFileSizes(request); });
}

void ApiTransferAdapter::replyFileSizes(const SessionMessage& request) {
  publishResponse(formatter_.fillFileSizes(request));
}

void ApiTransferAdapter::onFileMetadata(const SessionMessage& request) {
  runOnPool(request, [this, request] { handleFileMetadata(request); });
}

void ApiTransferAdapter::handleFileMetadata(const SessionMessage& request) {
  // The page gets two messages: first the receipt that its request was taken, then the result. The
  // receipt therefore says nothing about whether the metadata could be read.
  sendSuccessResponse(request);
  publishResponse(getMetadataController()->handleRequest(request));
}

std::shared_ptr<MetadataController> ApiTransferAdapter::getMetadataController() {
  std::lock_guard<std::mutex> lock(metadataMutex_);
  // Made at first use. Several workers can arrive here together, and the lock makes them share one
  // controller.
  if (!metadata_) metadata_ = std::make_shared<MetadataController>();
  return metadata_;
}

void ApiTransferAdapter::onTriggerAppUpgrade(const SessionMessage& request) {
  // Answered before the event is raised, so the reply does not depend on what the upgrade sets in
  // motion. Success means that the request was taken, not that an upgrade has happened.
  sendSuccessResponse(request);
  ioc::Container::get<IEventNotifier>()->notify(
      UserCommandMessage(UserCommandType::REQUEST_APP_UPGRADE));
}
