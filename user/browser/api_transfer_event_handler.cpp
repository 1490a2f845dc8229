/*
 * Turns the events of one page-started transfer into messages for that page and into notices on
 * the application's notifier. handleEvent publishes the page message first and then dispatches the
 * event to its typed handler. The end is reported from one of two places: the post-transfer event,
 * or, when the request makes a manifest, the final metadata event once the manifest has been dealt
 * with.
 */
#include "user/browser/api_transfer_event_handler.h"

#include <exception>

#include "foundation/fileops/file_reader.h"
#include "foundation/fileops/file_writer.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/app_environment.h"
#include "user/browser/api_event_handler.h"
#include "user/portal/manifest_files.h"

ApiTransferEventHandler::ApiTransferEventHandler(std::shared_ptr<ApiTransferRequest> request)
    : request_(std::move(request)) {}

std::shared_ptr<MessagingService::SessionMessage> ApiTransferEventHandler::makeSessionMessage(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  std::shared_ptr<MessagingService::SessionMessage> message = generator_.makeEventMessage(event);
  // An empty context is how the generator's result shows that the event has nothing for the page;
  // handleEvent then skips publishing but still dispatches.
  if (!message || message->context.empty()) {
    if (handlerLogger_->isEnabled(logger::DEBUG))
      handlerLogger_->debug("Message context is empty.");
    return nullptr;
  }
  // Both values come from the request that started the transfer, since they route the message back
  // to its page.
  message->originator = request_->getOriginator();
  message->sessionId = request_->getPageSession();
  return message;
}

void ApiTransferEventHandler::handleEvent(std::shared_ptr<AppTransferEventIdentifier> event) {
  // This stands outside the try block, so an exception from publishing reaches the caller and the
  // typed handler does not run.
  if (auto message = makeSessionMessage(event)) publishMessage(*message);
  try {
    getHandler (*event)(*this, event);
  } catch (const std::exception& e) {
    if (handlerLogger_->isEnabled(logger::DEBUG)) handlerLogger_->debug(e.what());
  }
}

void ApiTransferEventHandler::handlePostTransferEvent(std::shared_ptr<AppTransferEvent> event) {
  // A transfer that makes a manifest ends with it.
  if (request_->isGenerateManifest()) return;
  onTransferFinished(event->getTransferId().str());
}

void ApiTransferEventHandler::handleFinalMetadataEvent(
    std::shared_ptr<AppTransferEventIdentifier> event) {
  const auto* metadata = dynamic_cast<const AppTransferEvent*>(event.get());
  if (metadata == nullptr) return;
  const std::string path = metadata->getManifestPath();
  if (handlerLogger_->isEnabled(logger::DEBUG)) handlerLogger_->debug("manifest path: ", path);
  // Set only when a manifest with an endpoint could not be copied. A manifest without an endpoint,
  // or one that did not parse, is removed like one copied successfully.
  bool keep = false;
  if (!path.empty()) {
    std::shared_ptr<ManifestObject> manifest = processManifest(path);
    if (manifest && manifest->hasManifestEndpoint()) {
      const std::string copy = copyToInteractiveManifestFolder(path, makeManifestFileName());
      if (copy.empty()) {
        keep = true;  // the transfer's own file is all that is left of it
      } else {
        notifyNewManifest(copy);
      }
    }
    if (!keep) removeManifestFile(path);
  }
  // Reached with or without a manifest and after a failed copy too, so the completion notice
  // follows any manifest notice.
  onTransferFinished(event->getTransferId().str());
}

void ApiTransferEventHandler::publishMessage(const MessagingService::SessionMessage& message) {
  ioc::Container::get<IApiTransferAdapter>()->publishResponse(message);
}

void ApiTransferEventHandler::onTransferFinished(const std::string& transferId) {
  if (handlerLogger_->isEnabled(logger::DEBUG))
    handlerLogger_->debug("A Transfer is finished: ", transferId);
  UserCommandMessage done(UserCommandType::TRANSFER_COMPLETED);
  done.setParam(user_command_params::kTransferId, transferId);
  ioc::Container::get<IEventNotifier>()->notify(done);
}

void ApiTransferEventHandler::notifyNewManifest(const std::string& path) {
  UserCommandMessage manifest(UserCommandType::NEW_MANIFEST);
  manifest.setParam(user_command_params::kManifestPathKey, path);
  ioc::Container::get<IEventNotifier>()->notify(manifest);
}

std::string ApiTransferEventHandler::copyToInteractiveManifestFolder(const std::string& source,
                                                                     const std::string& name) {
  const fileops::FilePath folder = AppEnvironment::create()->getInteractiveManifestFolder();
  std::string content;
  fileops::FilePath target = folder;
  target.append(name);
  const bool read = manifest_files::isRegularFile(source) &&
                    FileReader(fileops::FilePath(source)).readAll(content, true);
  // The plain-name check keeps the copy inside the folder, and the folder must exist before the
  // target is looked up. A name already taken fails the copy.
  if (read && fileops::FilePath(name).isPlainFileName() && folder.createPrivateFolder() &&
      !target.exists()) {
    FileWriter writer(content, target);
    // Must precede write, so the file is written as private.
    writer.setPrivate();
    if (writer.write(false)) return target.toString();
  }
  if (handlerLogger_->isEnabled(logger::ERROR)) {
    handlerLogger_->error("Cannot copy file: ", source, " to ", target.toString());
  }
  return {};
}
