#pragma once
// The routing of a transfer's events to the operations of its handler: by
// category (progress, status, event, error, metadata) and, for status and
// "event" events, by code (the transfer state, the transfer event type).
// The mapper names the operations; TransferEventHandler gives them their
// meaning. The tables are built once, read-only afterwards and shared by
// every handler, so they need no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "framework/process/app_events.h"

// The category of any transfer event: a progress event's is 0.
std::uint32_t eventCategory(const AppTransferEventIdentifier& event);

class TransferEventMapper {
 public:
  // Calls one operation of the handler with the event.
  using Route =
      std::function<void(TransferEventMapper&, std::shared_ptr<AppTransferEventIdentifier>)>;
  using CodeRoute = std::function<void(TransferEventMapper&, std::shared_ptr<AppTransferEvent>)>;
  using CodeTable = std::map<std::uint32_t, CodeRoute>;

  virtual ~TransferEventMapper() = default;

  // The route of the event's category. Throws std::runtime_error "Cannot find
  // the handler for event category: " and the category's name when there is
  // none.
  static Route getHandler(const AppTransferEventIdentifier& event);

  // Status events by transfer state, "event" events by transfer event type.
  static const CodeTable& statusCodeTable();
  static const CodeTable& eventCodeTable();

  // Category routes.
  virtual void handleStatusEvent(std::shared_ptr<AppTransferEventIdentifier> event) = 0;
  virtual void handleProgressEvent(std::shared_ptr<AppTransferEventIdentifier> event) = 0;
  virtual void handleErrorEvent(std::shared_ptr<AppTransferEventIdentifier> event) = 0;
  virtual void handleEventEvent(std::shared_ptr<AppTransferEventIdentifier> event) = 0;
  virtual void handleFinalMetadataEvent(std::shared_ptr<AppTransferEventIdentifier> event) = 0;
  // Code routes.
  virtual void handlePreFileEvent(std::shared_ptr<AppTransferEvent> event) = 0;
  virtual void handlePreTransferEvent(std::shared_ptr<AppTransferEvent> event) = 0;
  virtual void handlePostTransferEvent(std::shared_ptr<AppTransferEvent> event) = 0;
  virtual void handleTransferStartedEvent(std::shared_ptr<AppTransferEvent> event) = 0;

 protected:
  // Runs the route of the event's code in `table`, if there is one; the event
  // must be an AppTransferEvent.
  void dispatchByCode(const std::shared_ptr<AppTransferEventIdentifier>& event,
                      const CodeTable& table);
};
