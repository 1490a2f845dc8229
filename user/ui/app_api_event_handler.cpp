/*
 * Answers what pages and links ask of the desktop: file and folder choosers, drop zones, showing a
 * folder, and yes/no questions. Page requests enter through handleSessionMessage, which picks a
 * method by the request's context; commands from the event bus enter through the subscriptions
 * made in subscribe. Choosers and consent questions must first get the shared ConsentGate, and one
 * refused there is still answered, with the reason. Pages are answered through publishResponse,
 * bus commands through the bus's reply. Choosers, zones and alerts finish later, so their
 * callbacks hold a weak pointer and do nothing for a page once the handler is gone.
 */
#include "user/ui/app_api_event_handler.h"

#include <json/reader.h>
#include <json/value.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

#include "foundation/format/json_forms.h"
#include "foundation/module/ioc_container.h"
#include "user/messaging/link_question_keys.h"
#include "user/messaging/message_formatter.h"
#include "user/ui/link_transfer_alert.h"

namespace ui {

namespace {

constexpr char kFileSelect[] = "fileselect";
constexpr char kOpenFileSelect[] = "openfileselect";
constexpr char kFolderSelect[] = "folderselect";
constexpr char kOpenFolderSelect[] = "openfolderselect";

// The "path" member of a JSON object; empty for anything else.
std::string pathOf(const std::string& content) {
  // Content that does not parse, is no object, or has a missing or non-string "path" gives an
  // empty string. The object test comes first because a member lookup by name is an error on
  // values such as arrays.
  Json::Value root;
  if (!json_forms::parse(content, root)) return {};
  if (!root.isObject() || !root["path"].isString()) return {};
  return root["path"].asString();
}

// Who asks for a chooser: a link's session, or a page's site.
ConsentGate::Asker askerOfRequest(const SessionMessage& request) {
  // A request with a link host counts as a link's, even if it also carries a page origin. The site
  // is then the link's host, otherwise the page's origin.
  ConsentGate::Asker asker;
  const bool link = !request.linkHost.empty();
  asker.kind = link ? ConsentGate::Asker::Kind::link : ConsentGate::Asker::Kind::page;
  asker.site = link ? request.linkHost : request.pageOrigin;
  asker.session = MessagingService::pageKey(request);
  return asker;
}

// Why `path` names no folder that can be opened.
std::string whyNoFolder(const std::string& path) {
  // The overload with an error code does not throw. A missing path can set the error as well, so
  // not_found is tested first to give the plainer reason; what is left after both tests exists but
  // is something other than a folder.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return "there is no such folder";
  if (error) return error.message();
  return "it is no folder";
}

}  // namespace

// Subscribing is a separate step after construction because subscribe calls weak_from_this, which
// gives an empty pointer until a shared_ptr owns the object. Subscriptions made in the constructor
// would never reach the handler.
std::shared_ptr<AppApiEventHandler> AppApiEventHandler::create(
    std::shared_ptr<PageResponder> responder, std::shared_ptr<IEventNotifier> bus,
    BrevantoUIControl& ui, Screen& screen, std::shared_ptr<DesktopOpener> opener,
    std::shared_ptr<PageFolders> pages, std::shared_ptr<ConsentGate> gate) {
  std::shared_ptr<AppApiEventHandler> handler(
      new AppApiEventHandler(std::move(responder), std::move(bus), ui, screen, std::move(opener),
                             std::move(pages), std::move(gate)));
  handler->subscribe();
  return handler;
}

// Without a gate from the caller the handler makes its own, so gate_ is never null; its
// one-question rule then covers this handler's requests alone. To share the rule with other parts,
// pass the same gate to them.
AppApiEventHandler::AppApiEventHandler(std::shared_ptr<PageResponder> responder,
                                       std::shared_ptr<IEventNotifier> bus, BrevantoUIControl& ui,
                                       Screen& screen, std::shared_ptr<DesktopOpener> opener,
                                       std::shared_ptr<PageFolders> pages,
                                       std::shared_ptr<ConsentGate> gate)
    : responder_(std::move(responder)),
      bus_(std::move(bus)),
      ui_(ui),
      screen_(screen),
      opener_(std::move(opener)),
      pages_(std::move(pages)),
      gate_(gate ? std::move(gate) : std::make_shared<ConsentGate>()),
      appLogger_(logger::getLogger("AppApiEventHandler")) {
  // The short and the "open" name of a chooser lead to the same method. A new page request needs a
  // row here, or handleSessionMessage ignores it.
  handlers_ = {
      {kFileSelect, &AppApiEventHandler::processFileSelectEvent},
      {kOpenFileSelect, &AppApiEventHandler::processFileSelectEvent},
      {kFolderSelect, &AppApiEventHandler::processFolderSelectEvent},
      {kOpenFolderSelect, &AppApiEventHandler::processFolderSelectEvent},
      {"openfileselectbubble", &AppApiEventHandler::processOpenFileSelectBubbleEvent},
      {"opendragbubble", &AppApiEventHandler::processOpenDragBubbleEvent},
      {"openfolder", &AppApiEventHandler::processOpenFolderEvent},
  };
}

void AppApiEventHandler::subscribe() {
  using Handler = void (AppApiEventHandler::*)(const UserCommandMessage&);
  const std::pair<UserCommandType, Handler> table[] = {
      {UserCommandType::SHOW_FILE_INJECTION_WARNING,
       &AppApiEventHandler::processFileInjectionDetectedEvent},
      {UserCommandType::SHOW_FOLDER_INJECTION_WARNING,
       &AppApiEventHandler::processFolderInjectionDetectedEvent},
      {UserCommandType::BROWSER_EVENT, &AppApiEventHandler::processBrowserLinkEvent},
      {UserCommandType::SHOW_LINK_TRANSFER_QUESTION,
       &AppApiEventHandler::processLinkTransferQuestion},
  };
  // The bus holds weak pointers, so a subscription does not keep the handler alive, and the
  // destructor can run and remove it.
  std::weak_ptr<AppApiEventHandler> weak = weak_from_this();
  for (const auto& row : table) {
    // Copied out of the row because the callback outlives the local table.
    const Handler handler = row.second;
    subscriptions_.push_back(
        bus_->subscribe(row.first, [weak, handler](const UserCommandMessage& m) {
          if (auto self = weak.lock()) ((*self).*handler)(m);
        }));
  }
}

AppApiEventHandler::~AppApiEventHandler() {
  // The weak pointers have expired by now, so an event that arrives before its subscription is
  // removed finds no handler and does nothing.
  for (const std::uint64_t id : subscriptions_) bus_->unsubscribe(id);
}

// The log gets the masked form of the response, so keep unmasked content out of it. Without a
// responder the response is logged and dropped.
void AppApiEventHandler::publishResponse(const SessionMessage& response) {
  if (appLogger_->isEnabled(logger::DEBUG)) {
    appLogger_->debug("PUBLISH response message for: ", response.context, " ",
                      MessageFormatter().toMaskedJsonString(response));
  }
  if (responder_) responder_->publishResponse(response);
}

void AppApiEventHandler::handleSessionMessage(const SessionMessage& request) {
  const auto found = handlers_.find(request.context);
  // A context that is not in the table gets no answer at all, not even a "fail".
  if (found == handlers_.end()) return;
  (this->*found->second)(request);
}

// Tells the page whether its request was accepted; for choosers and drop zones the selection
// follows as a second response. An empty `why` is replaced by the general kCouldNotOpen text.
void AppApiEventHandler::sendAckResponse(const SessionMessage& request, const std::string& status,
                                         const std::string& why) {
  if (appLogger_->isEnabled(logger::TRACE)) appLogger_->trace("in sendAckResponse");
  MessageFormatter formatter;
  std::string context = request.context;
  // Both names of a chooser are acknowledged under the "open" one: "fileselect" is answered as
  // "openfileselect". Other contexts, such as "openfolder", go back unchanged.
  if (context == kFileSelect || context == kOpenFileSelect) context = kOpenFileSelect;
  if (context == kFolderSelect || context == kOpenFolderSelect) context = kOpenFolderSelect;
  publishResponse(formatter.formatResponseWithContext(
      request, formatter.formatStatus(status, why.empty() ? api_texts::kCouldNotOpen : why),
      context));
}

// Tells the rest of the program what was chosen. The list can be empty, after a cancelled chooser
// or a refused file request, so subscribers must not count on a first path.
void AppApiEventHandler::notifySelectEvent(const SessionMessage& response,
                                           const std::vector<std::string>& paths,
                                           UserCommandType type) {
  UserCommandMessage message(type);
  message.setParam(user_command_params::kFileList, UserCommandMessage::encodeStringList(paths));
  // Chosen for this page: its originator in its session.
  message.setParam(user_command_params::kOriginator, response.originator);
  message.setParam(user_command_params::kSession, response.sessionId);
  if (appLogger_->isEnabled(logger::TRACE))
    appLogger_->trace("in notifySelectEvent with type: ", UserCommandMessage::typeName(type));
  bus_->notify(message);
}

// The common end of file requests, whether from a chooser, a drop zone or a refusal: the page is
// answered first, then the bus is told.
void AppApiEventHandler::answerFiles(const SessionMessage& request, const SelectionResult& result) {
  const SessionMessage response = MessageFormatter().formatFileSelectResponse(request, result);
  publishResponse(response);
  notifySelectEvent(response, result.paths, UserCommandType::FILE_SELECTION_RESULT);
}

// True means the gate is now held for `asker`, which the caller must hand on with the chooser.
// False means the request has been answered in full, acknowledgement and result, so the caller
// just returns.
bool AppApiEventHandler::openChooser(const SessionMessage& request, ConsentGate::Asker& asker) {
  asker = askerOfRequest(request);
  std::string refusal;
  // No request key is given here, unlike in `ask`, which passes the one from its message.
  if (gate_->open(asker, {}, refusal)) return true;
  // Refused, never queued behind the question open and never closing it:
  // the page learns why.
  if (appLogger_->isEnabled(logger::WARN)) {
    appLogger_->warn("Not opening the chooser of ", request.context, ": ", refusal,
                     asker.kind == ConsentGate::Asker::Kind::link ? " (push service " : " (page ",
                     asker.site, ")");
  }
  sendAckResponse(request, MessageFormatter::kFail, refusal);
  SelectionResult refused;
  refused.refusal = refusal;
  // Both folder names must be tested, since the request still has the context the page sent.
  // Anything else, including a drop zone's request that turned into a chooser, gets a file answer.
  const bool folder = request.context == kFolderSelect || request.context == kOpenFolderSelect;
  if (folder) {
    publishResponse(MessageFormatter().formatFolderSelectResponse(request, refused));
  } else {
    answerFiles(request, refused);
  }
  return false;
}

// The title is where the user learns that picking a file is itself the consent to upload it, so it
// names who asks: the link's host or the page's origin, as askerOfRequest set them.
std::string AppApiEventHandler::fileChooserTitle(const ConsentGate::Asker& asker) {
  const std::string who = asker.kind == ConsentGate::Asker::Kind::link
                              ? "the link that asks (through " + shownByCode(asker.site) + ")"
                              : "this page (" + shownByCode(asker.site) + ")";
  return "Files picked here may be uploaded by " + who +
         " without asking again: pick only what it may send";
}

void AppApiEventHandler::processFileSelectEvent(const SessionMessage& request) {
  if (appLogger_->isEnabled(logger::TRACE)) appLogger_->trace("in processFileSelectEvent");
  ConsentGate::Asker asker;
  if (!openChooser(request, asker)) return;
  // Sent once the gate has agreed and before the chooser shows, so the page gets the
  // acknowledgement ahead of the result.
  sendAckResponse(request, MessageFormatter::kSuccess);
  ui_.cancelAnydragAndDropPresentedView();
  std::weak_ptr<AppApiEventHandler> weak = weak_from_this();
  // The request is copied into the callback, because the answer may come after this method has
  // returned and the caller's request is gone.
  ui_.fileSystemChooserPresenter()->showFileChooser(
      [weak, request](const SelectionResult& result) {
        if (auto self = weak.lock()) self->answerFiles(request, result);
      },
      fileChooserTitle(asker),
      FileSystemChooserManager::gated(gate_, asker, screen_.isHeadless()));
}

// Runs like processFileSelectEvent, but also remembers the chosen folders, which
// processOpenFolderEvent later checks before it shows one.
void AppApiEventHandler::processFolderSelectEvent(const SessionMessage& request) {
  if (appLogger_->isEnabled(logger::TRACE)) appLogger_->trace("in processFolderSelectEvent");
  ConsentGate::Asker asker;
  if (!openChooser(request, asker)) return;
  sendAckResponse(request, MessageFormatter::kSuccess);
  ui_.cancelAnydragAndDropPresentedView();
  std::weak_ptr<AppApiEventHandler> weak = weak_from_this();
  ui_.fileSystemChooserPresenter()->showFolderChooser(
      [weak, request](const SelectionResult& result) {
        auto self = weak.lock();
        if (!self) return;
        const SessionMessage response =
            MessageFormatter().formatFolderSelectResponse(request, result);
        // A cancelled or refused chooser grants nothing. The folders are stored under the page's
        // connection before the response goes out, so a page that reacts at once with "openfolder"
        // already finds them.
        if (result.result == SelectionResult::kChosen) {
          if (const auto pages = self->pages()) {
            for (const std::string& path : result.paths) pages->add(request.connection, path);
          }
        }
        self->publishResponse(response);
        self->notifySelectEvent(response, result.paths, UserCommandType::FOLDER_SELECTION_RESULT);
      },
      {}, api_texts::kFolderChooserTitle,
      FileSystemChooserManager::gated(gate_, asker, screen_.isHeadless(),
                                      &FileSystemChooserManager::neverPicked));
}

// True means the request has been refused and fully answered, and the caller must return. The gate
// is only asked whether it is busy and is not taken, so an open zone does not hold it, and a
// zone's button can still lead to a chooser that takes it.
bool AppApiEventHandler::refuseDropZone(const SessionMessage& request) {
  // A zone opens beside no question: it would stand under a chooser or
  // question, or tempt a drop meant for it.
  std::string refusal;
  if (!gate_->busy(askerOfRequest(request), refusal)) return false;
  if (appLogger_->isEnabled(logger::WARN))
    appLogger_->warn("Not opening the drop zone of ", request.context, ": ", refusal);
  sendAckResponse(request, MessageFormatter::kFail, refusal);
  SelectionResult refused;
  refused.refusal = refusal;
  answerFiles(request, refused);
  return true;
}

// Turns the end of a drop zone into the page's answer. `prompt` is true for the zone of
// processOpenFileSelectBubbleEvent, whose button can ask for a chooser instead; for the plain drop
// zone that action has no special meaning.
void AppApiEventHandler::answerDrop(const SessionMessage& request, const DropPaths& paths,
                                    std::int64_t action, bool prompt) {
  // The request starts over as a file selection, with its own gate check and acknowledgement, and
  // the chooser gives the result. Going on below as well would answer the page twice.
  if (prompt && action == DropViewButtonActionSelectFiles) {
    processFileSelectEvent(request);
    return;
  }
  SelectionResult result;
  // Paths count before the action: two dropped files give Ok even if the action is Close. No paths
  // or an empty list with Close gives Cancel, and with another action Aborted.
  if (paths && !paths->empty()) {
    result.paths = *paths;
    result.result = static_cast<std::uint32_t>(FileSelectResultCode::Ok);
  } else if (action == DropViewButtonActionClose) {
    result.result = static_cast<std::uint32_t>(FileSelectResultCode::Cancel);
  } else {
    result.result = static_cast<std::uint32_t>(FileSelectResultCode::Aborted);
  }
  // Every zone's request is answered: one withdrawn, refused or closed
  // without files answers "fail".
  answerFiles(request, result);
}

// The gate check comes before the acknowledgement, because refuseDropZone sends its own "fail" and
// the page must not get a success first.
void AppApiEventHandler::processOpenFileSelectBubbleEvent(const SessionMessage& request) {
  if (appLogger_->isEnabled(logger::INFO))
    appLogger_->info("in processOpenFileSelectBubbleEvent ", request.sessionId);
  if (refuseDropZone(request)) return;
  sendAckResponse(request, MessageFormatter::kSuccess);
  auto presenter = ui_.dragAndDropPresenter();
  if (!presenter) return;
  std::weak_ptr<AppApiEventHandler> weak = weak_from_this();
  presenter->presentPromptViewForRequestSession(
      request.sessionId, [weak, request](const DropPaths& paths, std::int64_t action) {
        if (auto self = weak.lock()) self->answerDrop(request, paths, action, true);
      });
}

// Differs from the prompt zone in the view it presents and in passing false to answerDrop, so no
// chooser can follow from it.
void AppApiEventHandler::processOpenDragBubbleEvent(const SessionMessage& request) {
  if (appLogger_->isEnabled(logger::INFO))
    appLogger_->info("in processOpenDragBubbleEvent ", request.sessionId);
  if (refuseDropZone(request)) return;
  sendAckResponse(request, MessageFormatter::kSuccess);
  auto presenter = ui_.dragAndDropPresenter();
  if (!presenter) return;
  if (appLogger_->isEnabled(logger::INFO))
    appLogger_->info("evt.session=", request.sessionId, " sessionID=", request.sessionId);
  std::weak_ptr<AppApiEventHandler> weak = weak_from_this();
  presenter->presentDropViewForRequestSession(
      request.sessionId, [weak, request](const DropPaths& paths, std::int64_t action) {
        if (auto self = weak.lock()) self->answerDrop(request, paths, action, false);
      });
}

// The path is resolved first and the permission is checked on the result, the same string that is
// opened. Checking the page's own spelling instead would let a symbolic link inside a chosen
// folder lead outside it.
void AppApiEventHandler::processOpenFolderEvent(const SessionMessage& request) {
  if (appLogger_->isEnabled(logger::TRACE)) appLogger_->trace("in processOpenFolderEvent");
  const std::string path = pathOf(request.content);
  if (appLogger_->isEnabled(logger::DEBUG)) appLogger_->debug("file path for open folder ", path);
  // Only an existing folder, by its real path: never a file, never a link
  // that leads elsewhere than it says once resolved.
  const std::string folder = existingFolder(path);
  if (folder.empty()) {
    // The page's own mistake, answered "fail": nothing went wrong here.
    sendAckResponse(request, MessageFormatter::kFail);
    if (appLogger_->isEnabled(logger::WARN)) {
      if (path.empty()) {
        appLogger_->warn("Not opening a folder: the page named none");
      } else {
        appLogger_->warn("Not opening ", path, ": ", whyNoFolder(path));
      }
    }
    return;
  }
  // A page shows the user only what the user chose for it or its own
  // downloads wrote into.
  const std::shared_ptr<PageFolders> pages = this->pages();
  // Asked with the page's connection, the key under which processFolderSelectEvent stored the
  // chosen folders. Without a PageFolders object nothing may be opened. The page gets the same
  // plain "fail" as for a missing folder; the difference shows in the log alone.
  if (!pages || !pages->mayOpen(request.connection, folder)) {
    sendAckResponse(request, MessageFormatter::kFail);
    if (appLogger_->isEnabled(logger::WARN)) {
      appLogger_->warn("Not opening ", folder,
                       ": neither a folder the user chose for this page nor one its "
                       "transfers wrote into");
    }
    return;
  }
  sendAckResponse(request, MessageFormatter::kSuccess);
  // The callback takes the logger alone, so it works even if the handler is gone by then.
  auto logger = appLogger_;
  ui_.fileSystemChooserPresenter()->openFolder(folder, [logger] {
    if (logger->isEnabled(logger::DEBUG)) logger->debug("opened the folder");
  });
}

// Without an object given at construction the container is asked on each call, so one registered
// later is still found. The result can be null, and callers must test it.
std::shared_ptr<PageFolders> AppApiEventHandler::pages() {
  return pages_ ? pages_ : ioc::Container::find<PageFolders>();
}

namespace {

// Who asks a question of the gate: a link's session, or a page's site.
ConsentGate::Asker askerOf(const UserCommandMessage& message) {
  // The counterpart of askerOfRequest for bus commands. A link with a session of its own is known
  // by that one; a link without one, and a page, by the message's general session parameter.
  ConsentGate::Asker asker;
  const std::string host = message.getParam(link_question::kLinkHost);
  asker.kind = host.empty() ? ConsentGate::Asker::Kind::page : ConsentGate::Asker::Kind::link;
  asker.site = host.empty() ? message.getParam(link_question::kPageOrigin) : host;
  const std::string linkSession = message.getParam(link_question::kLinkSession);
  asker.session = !host.empty() && !linkSession.empty()
                      ? linkSession
                      : message.getParam(user_command_params::kSession);
  return asker;
}

}  // namespace

// Takes the gate at once, on the caller's thread, and posts the alert to the main loop. A second
// question that comes while the first still waits there is therefore refused too. From then on
// each way out of the posted function must close the gate, or it would stay held and block later
// questions.
void AppApiEventHandler::ask(const UserCommandMessage& message, AlertSpec alert) {
  // Links and pages come faster than anyone reads: one question at a time,
  // whoever asks, the others refused with their reason, never a row of
  // windows to click through; no request twice; no asker the user keeps
  // refusing.
  const ConsentGate::Asker asker = askerOf(message);
  std::string refusal;
  if (!gate_->open(asker, message.getParam(link_question::kRequest), refusal)) {
    if (appLogger_->isEnabled(logger::WARN)) {
      appLogger_->warn("Not asking the user: ", refusal,
                       asker.kind == ConsentGate::Asker::Kind::link ? " (push service " : " (page ",
                       asker.site, ")");
    }
    // The reply starts as a copy of the question, so the asker gets its own parameters back beside
    // the result. A refusal is a "no" with a reason, which sets it apart from the user's own "no".
    UserCommandMessage reply = message;
    reply.setParam(user_command_params::kDialogResult, "no");
    reply.setParam(link_question::kRefusal, refusal);
    bus_->reply(reply);
    return;
  }
  // Must come before the posted function copies the alert, or the change would not reach the
  // window.
  gate_->guard(alert);
  std::weak_ptr<AppApiEventHandler> weak = weak_from_this();
  // Default mode: the question waits for an open chooser instead of opening
  // inside it, and no chooser's cancel can end it.
  screen_.mainLoop().postDefaultMode([weak, gate = gate_, asker, message, alert] {
    // The function holds the gate itself, so it can be released even when the handler is gone. The
    // user never saw the question, so it counts as unanswered and not as refused.
    auto self = weak.lock();
    if (!self) {
      gate->close(asker, ConsentGate::Answer::unanswered);
      return;
    }
    UserCommandMessage reply = message;
    // Only the first button means yes; any other end of the alert is a no. On a headless screen
    // that no is recorded at the gate as unanswered, since no user gave it, but the asker still
    // gets "no".
    const bool yes = self->screen_.runAlert(alert) == AlertResponse::first;
    // Free before the reply: what the asker does next may ask again.
    gate->close(asker, yes                          ? ConsentGate::Answer::agreed
                       : self->screen_.isHeadless() ? ConsentGate::Answer::unanswered
                                                    : ConsentGate::Answer::refused);
    reply.setParam(user_command_params::kDialogResult, yes ? "yes" : "no");
    self->bus_->reply(reply);
  });
}

// This method and the two after it differ only in the alert they build; gate, main loop and reply
// are the work of `ask`.
void AppApiEventHandler::processFileInjectionDetectedEvent(const UserCommandMessage& message) {
  if (appLogger_->isEnabled(logger::TRACE))
    appLogger_->trace("in processFileInjectionDetectedEvent");
  ask(message, pageFileWarningAlert(message));
}

void AppApiEventHandler::processFolderInjectionDetectedEvent(const UserCommandMessage& message) {
  if (appLogger_->isEnabled(logger::TRACE))
    appLogger_->trace("in processFolderInjectionDetectedEvent");
  ask(message, pageFolderWarningAlert(message));
}

void AppApiEventHandler::processLinkTransferQuestion(const UserCommandMessage& message) {
  ask(message, linkTransferAlert(message));
}

// Unlike the questions above, this one does not pass the gate and sends no reply on the bus. It
// too is posted in default mode, so it does not open inside a chooser.
void AppApiEventHandler::processBrowserLinkEvent(const UserCommandMessage& message) {
  const std::string link = message.getPayload();
  std::weak_ptr<AppApiEventHandler> weak = weak_from_this();
  screen_.mainLoop().postDefaultMode([weak, link] {
    auto self = weak.lock();
    if (!self) return;
    AlertSpec alert;
    alert.message = api_texts::kActivateApp;
    // The address shows, so the user sees where "Yes" leads.
    alert.informativeText = link;
    alert.buttons = {api_texts::kYes};
    if (self->screen_.runAlert(alert) != AlertResponse::first) return;
    // The user's "Yes" is not enough: the address must also pass this test, so one of another
    // scheme never reaches the desktop's opener, which might start some other program for it.
    if (!isOpenableWebAddress(link, true)) {
      if (self->appLogger_->isEnabled(logger::WARN))
        self->appLogger_->warn("browser link not opened, only http(s) addresses are: ", link);
      return;
    }
    if (self->appLogger_->isEnabled(logger::INFO))
      self->appLogger_->info("Launching browser link: ", link);
    if (self->opener_) self->opener_->open(link);
  });
}

}  // namespace ui
