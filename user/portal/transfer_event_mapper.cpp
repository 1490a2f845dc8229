/*
 * Finds the operation for an event in two steps. getHandler turns the category into a route, and
 * the status and "event" operations then call dispatchByCode with a table of their own for the
 * second step. An unknown category throws, while a code without an entry is passed over in
 * silence.
 */
#include "user/portal/transfer_event_mapper.h"

#include <stdexcept>
#include <string>

#include "transferlib/transfer_event.h"
#include "transferlib/transfer_state_event.h"

namespace {

using namespace Brevanto::Dvt;

using Route = TransferEventMapper::Route;
using CodeRoute = TransferEventMapper::CodeRoute;

// A route that calls the handler's (virtual) operation.
Route route(void (TransferEventMapper::*operation)(std::shared_ptr<AppTransferEventIdentifier>)) {
  // The member pointer names the base operation, but the call through it is virtual, so the
  // override of the actual handler runs.
  return
      [operation](TransferEventMapper& handler, std::shared_ptr<AppTransferEventIdentifier> event) {
        (handler.*operation)(std::move(event));
      };
}
CodeRoute codeRoute(void (TransferEventMapper::*operation)(std::shared_ptr<AppTransferEvent>)) {
  return [operation](TransferEventMapper& handler, std::shared_ptr<AppTransferEvent> event) {
    (handler.*operation)(std::move(event));
  };
}

// The static local is built on the first call, and C++ makes that safe when several threads arrive
// together.
const std::map<std::uint32_t, Route>& categoryTable() {
  // clang-format off
  static const std::map<std::uint32_t, Route> table = {
      {kCategoryProgress, route(&TransferEventMapper::handleProgressEvent)},
      {kCategoryStatus,   route(&TransferEventMapper::handleStatusEvent)},
      {kCategoryEvent,    route(&TransferEventMapper::handleEventEvent)},
      {kCategoryError,    route(&TransferEventMapper::handleErrorEvent)},
      {kCategoryMetadata, route(&TransferEventMapper::handleFinalMetadataEvent)},
  };
  // clang-format on
  return table;
}

}  // namespace

std::uint32_t eventCategory(const AppTransferEventIdentifier& event) {
  // An event that is no AppTransferEvent carries no category to ask for and is taken as progress.
  const auto* transferEvent = dynamic_cast<const AppTransferEvent*>(&event);
  return transferEvent ? transferEvent->getCategory()
                       : static_cast<std::uint32_t>(kCategoryProgress);
}

TransferEventMapper::Route TransferEventMapper::getHandler(
    const AppTransferEventIdentifier& event) {
  const std::uint32_t category = eventCategory(event);
  const auto found = categoryTable().find(category);
  if (found == categoryTable().end()) {
    throw std::runtime_error("Cannot find the handler for event category: " +
                             AppTransferEvent::categoryName(category));
  }
  return found->second;
}

const TransferEventMapper::CodeTable& TransferEventMapper::statusCodeTable() {
  // Only STARTED has an operation; other states, such as CONNECTING, reach dispatchByCode and stop
  // there.
  static const CodeTable table = {
      {STARTED, codeRoute(&TransferEventMapper::handleTransferStartedEvent)},
  };
  return table;
}

const TransferEventMapper::CodeTable& TransferEventMapper::eventCodeTable() {
  // clang-format off
  static const CodeTable table = {
      {PRE_TRANSFER_EVENT,  codeRoute(&TransferEventMapper::handlePreTransferEvent)},
      {PRE_FILE_EVENT,      codeRoute(&TransferEventMapper::handlePreFileEvent)},
      {POST_TRANSFER_EVENT, codeRoute(&TransferEventMapper::handlePostTransferEvent)},
  };
  // clang-format on
  return table;
}

// The caller chooses the table, so equal numbers in the two code sets cannot be confused. A
// PRE_FILE_EVENT looked up in eventCodeTable ends in handlePreFileEvent; a RESTART_EVENT has no
// entry there, so nothing runs.
void TransferEventMapper::dispatchByCode(const std::shared_ptr<AppTransferEventIdentifier>& event,
                                         const CodeTable& table) {
  auto transferEvent = std::dynamic_pointer_cast<AppTransferEvent>(event);
  if (!transferEvent) return;
  // The code is read before transferEvent is moved into the route below.
  const auto found = table.find(transferEvent->getCode());
  if (found != table.end()) found->second(*this, std::move(transferEvent));
}
