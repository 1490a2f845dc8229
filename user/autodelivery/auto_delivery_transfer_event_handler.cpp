/*
 * Turns the events of one transfer into portal calls and bus messages. The pre-transfer and
 * pre-file events leave the protocol and the current file in members, which later progress events
 * need before they are passed on. Work for the portal is wrapped in tasks that go through post(),
 * so it runs in the order of the events. The final metadata event closes the sequence: the
 * manifest is processed at once, then finishTransfer records the exclusion list, delivers or keeps
 * the manifest, and announces the end.
 */
#include "user/autodelivery/auto_delivery_transfer_event_handler.h"

#include <json/value.h>

#include "foundation/format/json_forms.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/app_environment.h"
#include "framework/process/auto_delivery_progress_event.h"
#include "requests/subscription/auto_delivery_exclusion_file_writer.h"
#include "user/portal/dv_manifest_rest_call.h"
#include "user/portal/dv_post_transfer_rest_call.h"
#include "user/portal/dv_transfer_progress_rest_call.h"
#include "user/portal/dv_transfer_start_rest_call.h"
#include "user/portal/manifest_files.h"

namespace {

constexpr char kFiles[] = "files";
constexpr char kStatus[] = "status";
constexpr char kTotalBytes[] = "totalBytesTransferred";
constexpr char kFileDelivered[] = "SUCCESS";
constexpr char kFileAlreadyThere[] = "SKIPPED";

// The manifest post, telling whether the portal took it.
class ManifestPost : public DVManifestRestCall {
 public:
  using DVManifestRestCall::DVManifestRestCall;
  void handleSuccess(const std::string& answer) override {
    // Stays false unless the call reports success, so a refused or failed post makes
    // finishTransfer keep the manifest.
    taken = true;
    DVManifestRestCall::handleSuccess(answer);
  }
  bool taken = false;
};

}  // namespace

AutoDeliveryTransferEventHandler::AutoDeliveryTransferEventHandler(
    std::shared_ptr<AutoDeliveryTransferRequest> request,
    std::shared_ptr<DVUserSubscription> subscription, std::string requesterId,
    std::shared_ptr<SubscriptionWorker> worker,
    std::shared_ptr<std::atomic<std::uint64_t>> activity)
    : request_(std::move(request)),
      subscription_(std::move(subscription)),
      requesterId_(std::move(requesterId)),
      worker_(std::move(worker)),
      activity_(std::move(activity)),
      logger_(logger::getLogger("AutoDeliveryTransferEventHandler")) {}

// A portal id of 42 gives "AD_42"; without a request the external id is empty and only the prefix
// remains.
std::string AutoDeliveryTransferEventHandler::getId() const { return "AD_" + getExternalId(); }

std::string AutoDeliveryTransferEventHandler::getExternalId() const {
  return request_ ? request_->getDvId() : std::string();
}

void AutoDeliveryTransferEventHandler::post(std::function<void()> task) {
  if (worker_) {
    worker_->post(std::move(task));
  } else {
    // Without a worker the task runs at once on the calling thread, so the order of events still
    // holds but the caller waits for the portal.
    task();
  }
}

void AutoDeliveryTransferEventHandler::handleEvent(
    std::shared_ptr<AppTransferEventIdentifier> event) {
  // Counted before the dispatch, so an event whose handler throws or ignores it still shows that
  // the transfer is alive.
  if (activity_) activity_->fetch_add(1);
  try {
    // An exception from a handler ends that event only and does not reach the caller. Tasks handed
    // to the worker run outside this try block.
    getHandler (*event)(*this, event);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug(e.what());
  }
}

void AutoDeliveryTransferEventHandler::handlePreTransferEvent(
    std::shared_ptr<AppTransferEvent> event) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Auto-Delivery Transfer Pretransfer event: ", event->getCodeMsg());
  protocol_ = event->getCodeMsg();
  // The task takes copies of the pointers and the protocol instead of reading members, because it
  // may run on the worker while the link's thread is already changing them for a later event.
  post([subscription = subscription_, request = request_, protocol = protocol_] {
    DVTransferStartRestCall(subscription, request, protocol).send();
  });
}

void AutoDeliveryTransferEventHandler::handlePreFileEvent(std::shared_ptr<AppTransferEvent> event) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Auto-Delivery Transfer Prefile event: ", event->getCodeMsg());
  // Replaced at each new file, so progress is credited to the file announced last.
  currentFile_ = event->getCodeMsg();
}

void AutoDeliveryTransferEventHandler::handleProgressEvent(
    std::shared_ptr<AppTransferEventIdentifier> event) {
  // Progress before the transfer and its first file are known is not shown.
  if (currentFile_.empty() || protocol_.empty()) return;
  const auto progressEvent = std::dynamic_pointer_cast<AppTransferProgressEvent>(event);
  if (!progressEvent) return;
  // Works on a copy, leaving the event itself unchanged while the portal and file details are
  // added. The same copy serves the bus message and the portal call.
  auto progress = std::make_shared<ApplicationLayer::AutoDeliveryProgressEvent>(*progressEvent);
  const auto portal = subscription_->getPortalSubscription();
  progress->setFilePath(currentFile_);
  progress->setProtocol(protocol_);
  progress->setTransferDirection(portal->getTransferDirection());
  progress->setPortalUrl(portal->getPortalUrl());
  progress->setFolder(portal->getFolder());
  UserCommandMessage message = progress->toUserCommandMessage();
  message.setParam(subscription_keys::kAutoDeliveryId, subscription_->getAutoDeliveryId());
  ioc::Container::get<IEventNotifier>()->notify(message);
  post([subscription = subscription_, request = request_, protocol = protocol_, progress] {
    DVTransferProgressRestCall(subscription, request, protocol, progress).send();
  });
}

void AutoDeliveryTransferEventHandler::handlePostTransferEvent(
    std::shared_ptr<AppTransferEvent> event) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Auto-Delivery Transfer Post-Transfer event: ", event->getCodeMsg());
  // The bus is told first and directly, so the menu does not wait for portal calls queued on the
  // worker.
  ioc::Container::get<IEventNotifier>()->notify(
      subscription_->toCommandMessage(UserCommandType::AUTO_DELIVERY_POST_TRANSFER_EVENT));
  post([subscription = subscription_, request = request_, protocol = protocol_, event] {
    DVPostTransferRestCall(subscription, request, protocol, event).send();
  });
}

void AutoDeliveryTransferEventHandler::handleFinalMetadataEvent(
    std::shared_ptr<AppTransferEventIdentifier> event) {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("Auto-Delivery Transfer final metadata event");
  const auto metadata = std::dynamic_pointer_cast<AppTransferEvent>(event);
  if (!metadata) return;
  const std::string path = metadata->getManifestPath();
  // Completed here, on the link's thread, before the next transfer can
  // write a manifest; the calls that follow wait their turn on the worker.
  auto manifest = path.empty() ? nullptr : processManifest(path);
  // Holding shared_from_this() keeps the handler alive until the task has run, even if its owner
  // lets go after this last event. It also means that the handler must be owned by a shared_ptr.
  // An empty path still leads to finishTransfer, with a null manifest, so the end is announced all
  // the same.
  post([self = shared_from_this(), path, manifest, id = event->getTransferId().str()] {
    self->finishTransfer(path, manifest, id);
  });
}

void AutoDeliveryTransferEventHandler::finishTransfer(const std::string& manifestPath,
                                                      std::shared_ptr<ManifestObject> manifest,
                                                      const std::string& transferId) {
  // A manifest that could not be read is not posted as a null document.
  const bool readable = manifest && manifest->getManifest().isObject();
  // An unreadable manifest leaves the text empty. The steps inside the next block are then
  // skipped, and reportCompletionStatus logs an unknown status.
  const std::string text = readable ? manifest->toString() : std::string();
  if (readable) {
    const std::string list = extractExclusionFiles(text);
    // An empty list is not written, so a list recorded by an earlier transfer is not replaced by
    // nothing. This happens before the post and does not depend on whether the portal takes the
    // manifest.
    if (!list.empty()) writeExclusionList(list);
    if (sendManifest(text)) {
      // The file may go only after the portal took the manifest; until then it is the copy that
      // keepManifest relies on.
      removeManifestFile(manifestPath);
    } else {
      keepManifest(manifestPath, *manifest);
    }
  }
  reportCompletionStatus(text, transferId);
  // Announced last, so the exclusion list and the fate of the manifest are settled before the
  // generator hears of the end. The readable test comes first because manifest may be null.
  notifyTransferComplete(transferId, readable && manifest->isCompleted());
}

void AutoDeliveryTransferEventHandler::keepManifest(const std::string& manifestPath,
                                                    const ManifestObject& manifest) {
  if (!manifest.hasManifestEndpoint()) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("Manifest not delivered, kept at: ", manifestPath);
    return;
  }
  std::string error;
  // An empty result means that the move failed and error holds the reason. The event below is sent
  // only after a successful move, because it carries the new path.
  const std::string moved = manifest_files::moveInto(
      manifestPath, AppEnvironment::create()->getInteractiveManifestFolder(), error);
  if (moved.empty()) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("Manifest not delivered, kept at: ", manifestPath, ", ", error);
    return;
  }
  UserCommandMessage message(UserCommandType::NEW_MANIFEST);
  message.setParam(user_command_params::kManifestPathKey, moved);
  ioc::Container::get<IEventNotifier>()->notify(message);
}

void AutoDeliveryTransferEventHandler::writeExclusionList(const std::string& text) {
  if (subscription_->getPortalSubscription()->getTransferDirection() !=
      subscription_keys::kDownload)
    return;
  AutoDeliveryExclusionFileWriter(AppEnvironment::create()).write(subscription_, text);
}

bool AutoDeliveryTransferEventHandler::sendManifest(const std::string& text) {
  ManifestPost call(subscription_, request_);
  call.send(text);
  // The flag is read as soon as send() returns, so this relies on the call reporting its outcome
  // before then.
  return call.taken;
}

std::string AutoDeliveryTransferEventHandler::extractExclusionFiles(
    const std::string& manifestText) {
  auto log = logger::getLogger("AutoDeliveryTransferEventHandler");
  Json::Value root;
  // Text that does not parse, or whose root is not an object, gives an empty result, which
  // finishTransfer takes as nothing to record.
  if (!json_forms::read(manifestText, root) || !root.isObject()) {
    if (log->isEnabled(logger::WARN)) log->warn("failed to parse exclusion list");
    return {};
  }
  const Json::Value& files = root[kFiles];
  Json::Value list(Json::arrayValue);
  // The type is checked before asString(), so a missing or non-string status counts as not
  // completed and the files are judged one by one.
  const bool completed = root[kStatus].isString() && root[kStatus].asString() == "COMPLETED";
  if (files.isArray()) {
    for (const Json::Value& file : files) {
      const Json::Value status = file.isObject() ? file[kStatus] : Json::Value();
      const bool delivered = status.isString() && (status.asString() == kFileDelivered ||
                                                   status.asString() == kFileAlreadyThere);
      // With files marked SUCCESS, FAILED and SKIPPED, a COMPLETED manifest lists all three, while
      // one with another status lists the first and the third. An entry without a status of its
      // own is listed only in the completed case.
      if (completed || delivered) list.append(file);
    }
  }
  if (list.empty()) {
    if (log->isEnabled(logger::DEBUG)) log->debug("no files to add to exclusion list");
    return {};
  }
  return json_forms::styled(list);
}

void AutoDeliveryTransferEventHandler::reportCompletionStatus(const std::string& text,
                                                              const std::string& transferId) {
  Json::Value root;
  // Both fields must be strings: a byte total given as a JSON number is also logged as unknown
  // status. This affects the log only, not the event that follows.
  if (!json_forms::read(text, root) || !root.isObject() || !root[kStatus].isString() ||
      !root[kTotalBytes].isString()) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error(
          "Auto-Delivery Transfer completed with unknown status. Unable to parse manifest data, ID: ",
          transferId);
    }
    return;
  }
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info("Auto-Delivery Transfer completed with status: ", root[kStatus].asString(),
                  ", totalTransferredBytes: ", root[kTotalBytes].asString(), " ID: ", transferId);
  }
}

void AutoDeliveryTransferEventHandler::notifyTransferComplete(const std::string& transferId,
                                                              bool completed) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("notifying transfer complete transferId=", transferId);
  UserCommandMessage message(UserCommandType::TRANSFER_COMPLETED);
  message.setParam(user_command_params::kTransferId, transferId);
  // The requester id lets the generator that made the transfer recognise its own among the
  // completion messages on the bus.
  message.setParam(user_command_params::kRequesterId, requesterId_);
  message.setParam(user_command_params::kTransferCompleted,
                   completed ? user_command_params::kTrue : user_command_params::kFalse);
  ioc::Container::get<IEventNotifier>()->notify(message);
}
