#pragma once
// Follows one transfer a page started: every progress, status, "event" and
// error event goes to the page's session as an event message; the end is
// posted as "Transfer completed" (at the post-transfer event, or after the
// manifest when the transfer makes one); a manifest with an endpoint is
// copied into the interactive manifest folder and posted as "New manifest".
// A copy that failed posts nothing and keeps the transfer's file.

#include <memory>
#include <string>

#include "requests/api_transfer_request.h"
#include "user/messaging/session_message.h"
#include "user/portal/transfer_event_generator.h"
#include "user/portal/transfer_event_handler.h"

class ApiTransferEventHandler : public TransferEventHandler {
 public:
  explicit ApiTransferEventHandler(std::shared_ptr<ApiTransferRequest> request);

  void handleEvent(std::shared_ptr<AppTransferEventIdentifier> event) override;
  void handleFinalMetadataEvent(std::shared_ptr<AppTransferEventIdentifier> event) override;
  void handlePostTransferEvent(std::shared_ptr<AppTransferEvent> event) override;

  std::string getTypeName() const override { return "ApiTransferEventHandler"; }
  std::shared_ptr<TransferRequest> getTransferRequest() const override { return request_; }
  std::string getId() const override { return "API_" + getExternalId(); }
  std::string getExternalId() const override { return request_->getJsId(); }
  std::string originator() const override { return request_->getOriginator(); }
  std::string pageSession() const override { return request_->getPageSession(); }

  // The page message of the event; empty for a metadata event.
  std::shared_ptr<MessagingService::SessionMessage> makeSessionMessage(
      const std::shared_ptr<AppTransferEventIdentifier>& event);

 protected:
  virtual void publishMessage(const MessagingService::SessionMessage& message);
  virtual void onTransferFinished(const std::string& transferId);
  virtual void notifyNewManifest(const std::string& path);
  // The copy's path; empty when it could not be made.
  virtual std::string copyToInteractiveManifestFolder(const std::string& source,
                                                      const std::string& name);

 private:
  std::shared_ptr<ApiTransferRequest> request_;
  TransferEventGenerator generator_;
};
