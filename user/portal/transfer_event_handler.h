#pragma once
// The base of the objects that follow one transfer in the user program: one
// handler per transfer ordered from BrevantoClient, entered in the transfer
// event delegator under the transfer's id. The delegator hands it every event
// of its transfer, on the link's message thread, one at a time; the mapper
// routes each to one operation below. The browser transfer API and
// auto-delivery derive their handlers from it.
//
// The base also completes the manifest BrevantoClient writes when a transfer
// that asked for one ends (into the "temp" manifest folder): the file an
// event names is accepted only as a regular file directly in the program's
// own manifest folders, completed in place (atomically, private) and, with
// "save-manifest" on, copied into the "saved" folder under a name made from
// the handler's id.

#include <memory>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "framework/process/app_events.h"
#include "requests/transfer_request.h"
#include "user/portal/manifest_object.h"
#include "user/portal/transfer_event_mapper.h"

class TransferEventHandler : public TransferEventMapper {
 public:
  TransferEventHandler();
  ~TransferEventHandler() override = default;

  // The delegator's entry point: routes the event with getHandler. A
  // subclass catches what the routing throws.
  virtual void handleEvent(std::shared_ptr<AppTransferEventIdentifier> event) = 0;

  // Category routes. Status and "event" events go on by code.
  void handleStatusEvent(std::shared_ptr<AppTransferEventIdentifier> event) override;
  void handleProgressEvent(std::shared_ptr<AppTransferEventIdentifier> event) override {}
  void handleErrorEvent(std::shared_ptr<AppTransferEventIdentifier> event) override {}
  void handleEventEvent(std::shared_ptr<AppTransferEventIdentifier> event) override;
  // The transfer's last event: its manifestPath names the manifest, if any.
  void handleFinalMetadataEvent(std::shared_ptr<AppTransferEventIdentifier> event) override = 0;

  // Code routes.
  void handlePreFileEvent(std::shared_ptr<AppTransferEvent> event) override {}
  void handlePreTransferEvent(std::shared_ptr<AppTransferEvent> event) override {}
  void handlePostTransferEvent(std::shared_ptr<AppTransferEvent> event) override = 0;
  void handleTransferStartedEvent(std::shared_ptr<AppTransferEvent> event) override {}

  // "ApiTransferEventHandler" or "AutoDeliveryTransferEventHandler".
  virtual std::string getTypeName() const = 0;
  virtual std::shared_ptr<TransferRequest> getTransferRequest() const = 0;

  // Loads the manifest at the path, completes and saves it, and keeps a copy
  // when "save-manifest" is on. The object comes back also when the file
  // could not be read or the path was refused: it then holds no document.
  virtual std::shared_ptr<ManifestObject> processManifest(const std::string& manifestPath);

  // "API_" or "AD_" and getExternalId.
  virtual std::string getId() const = 0;
  // The transfer's id at whoever ordered it: the page's jsId, the service's
  // transfer id.
  virtual std::string getExternalId() const = 0;

  // The object for the file, completed with "transferId", "destinationFolder"
  // (when the request has one), "manifestEndpoint" and "manifestToken" and
  // written back; unread and unwritten when the file holds no JSON object.
  virtual std::shared_ptr<ManifestObject> loadManifest(const fileops::FilePath& path);
  // Removes the manifest file, when it is one of the program's own manifest
  // files; never a folder.
  virtual void removeManifestFile(const std::string& manifestPath);
  // Copies the file into the saved-manifest folder under `name` (atomically,
  // private); a failure is logged and otherwise ignored.
  virtual void saveManifestCopy(const fileops::FilePath& path, const std::string& name);

  // Who ordered the transfer, for the delegator's look-ups: a browser
  // handler answers the page's originator and session, an auto-delivery
  // handler its subscription's id; every other answer is empty.
  virtual std::string originator() const { return {}; }
  virtual std::string pageSession() const { return {}; }
  virtual std::string autoDeliveryId() const { return {}; }

  // getId (reduced to letters, digits, ".", "_" and "-"), "_", the UTC time
  // "%Y-%m-%d-%H-%M-%S-<millis>" and ".json": a new name at every call.
  std::string makeManifestFileName() const;

 protected:
  // Whether an event may name the file: a regular file directly in the
  // manifest folder or its "temp" or "interactive" subfolder.
  virtual bool isOwnManifestFile(const std::string& path) const;

  std::shared_ptr<logger::logger> handlerLogger_;
};
