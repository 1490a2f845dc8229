#pragma once
// A transfer event handler as the browser transfer API's and auto-delivery's
// handlers are built on the base: it routes each event with the mapper and
// records every operation that runs, in order. A metadata event has its
// manifest completed (processManifest), as those handlers do.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "user/portal/transfer_event_handler.h"

namespace portal_test {

// What a handler answers about itself: a browser transfer's by default.
struct HandlerIdentity {
  std::string typeName = "ApiTransferEventHandler";
  std::string idPrefix = "API_";
  std::string externalId = "7";
  std::string originator;
  std::string pageSession;
  std::string autoDeliveryId;
};

class RecordingHandler : public TransferEventHandler {
 public:
  using Identity = HandlerIdentity;

  explicit RecordingHandler(std::shared_ptr<TransferRequest> request = nullptr,
                            Identity identity = {})
      : request_(std::move(request)), identity_(std::move(identity)) {}

  // Runs at the start of every event, on the thread that hands it over.
  std::function<void(const AppTransferEventIdentifier&)> onEvent;

  void handleEvent(std::shared_ptr<AppTransferEventIdentifier> event) override {
    if (onEvent) onEvent(*event);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(event);
    }
    try {
      getHandler (*event)(*this, event);
    } catch (const std::exception& e) {
      record(std::string("refused: ") + e.what(), *event);
    }
  }
  void handleStatusEvent(std::shared_ptr<AppTransferEventIdentifier> event) override {
    record("handleStatusEvent", *event);
    TransferEventHandler::handleStatusEvent(event);
  }
  void handleProgressEvent(std::shared_ptr<AppTransferEventIdentifier> event) override {
    record("handleProgressEvent", *event);
  }
  void handleErrorEvent(std::shared_ptr<AppTransferEventIdentifier> event) override {
    record("handleErrorEvent", *event);
  }
  void handleEventEvent(std::shared_ptr<AppTransferEventIdentifier> event) override {
    record("handleEventEvent", *event);
    TransferEventHandler::handleEventEvent(event);
  }
  void handleFinalMetadataEvent(std::shared_ptr<AppTransferEventIdentifier> event) override {
    const auto* metadata = dynamic_cast<const AppTransferEvent*>(event.get());
    auto manifest = processManifest(metadata ? metadata->getManifestPath() : std::string());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      manifest_ = std::move(manifest);
    }
    // Recorded once the manifest is done, so a test that sees it may look.
    record("handleFinalMetadataEvent", *event);
  }
  void handlePreFileEvent(std::shared_ptr<AppTransferEvent> event) override {
    record("handlePreFileEvent", *event);
  }
  void handlePreTransferEvent(std::shared_ptr<AppTransferEvent> event) override {
    record("handlePreTransferEvent", *event);
  }
  void handlePostTransferEvent(std::shared_ptr<AppTransferEvent> event) override {
    record("handlePostTransferEvent", *event);
  }
  void handleTransferStartedEvent(std::shared_ptr<AppTransferEvent> event) override {
    record("handleTransferStartedEvent", *event);
  }

  std::string getTypeName() const override { return identity_.typeName; }
  std::shared_ptr<TransferRequest> getTransferRequest() const override { return request_; }
  std::string getId() const override { return identity_.idPrefix + getExternalId(); }
  std::string getExternalId() const override { return identity_.externalId; }
  std::string originator() const override { return identity_.originator; }
  std::string pageSession() const override { return identity_.pageSession; }
  std::string autoDeliveryId() const override { return identity_.autoDeliveryId; }

  struct Seen {
    std::string operation;
    std::uint32_t category;
    std::uint32_t code;
  };
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // The operations that ran, in order.
  std::vector<std::string> operations() const {
    std::vector<std::string> names;
    for (const Seen& s : seen()) names.push_back(s.operation);
    return names;
  }
  // Every event handed to handleEvent, in order.
  std::vector<std::shared_ptr<AppTransferEventIdentifier>> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::shared_ptr<ManifestObject> manifest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return manifest_;
  }

 private:
  void record(const std::string& operation, const AppTransferEventIdentifier& event) {
    const auto* transferEvent = dynamic_cast<const AppTransferEvent*>(&event);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(
        {operation, eventCategory(event), transferEvent ? transferEvent->getCode() : 0u});
  }

  std::shared_ptr<TransferRequest> request_;
  Identity identity_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::shared_ptr<AppTransferEventIdentifier>> received_;
  std::shared_ptr<ManifestObject> manifest_;
};

}  // namespace portal_test
