/*
 * Fills one JSON object in stages: start sets the header members, process in the base class adds
 * an entry per notification by way of append, and finish tidies the event list. The post-transfer
 * event is recorded twice, as an entry and as members beside the header values. Nothing here
 * stores or sends the result; a caller takes a copy with getDocument, which should happen after
 * finish.
 */
#include "client/event_stats_json_writer.h"

#include <exception>

#include "transferlib/transfer_error.h"
#include "transferlib/transfer_event.h"
#include "transferlib/transfer_progress.h"
#include "transferlib/transfer_state_event.h"

using namespace Brevanto::Dvt;

namespace {
// These keys are each used by more than one method, so the code that sets a member and the code
// that looks it up must share the spelling.
constexpr char kEvents[] = "events";
constexpr char kPostTransferTime[] = "postTransferTime";
constexpr char kConfigTransferId[] = "configTransferId";
constexpr char kKavlTransferId[] = "kavlTransferId";
}  // namespace

EventStatsJsonWriter::EventStatsJsonWriter(std::shared_ptr<const TransferConfigProperties> request,
                                           std::shared_ptr<Transfer> transfer)
    : EventStatsWriter(std::move(request), std::move(transfer), "EventStatsJsonWriter"),
      document_(Json::objectValue) {}

// Has to run before the notifications are replayed, because it replaces the event list with an
// empty array and would discard entries already added.
void EventStatsJsonWriter::start() {
  const RequestFacts facts = requestFacts();
  document_["appVersion"] = getAppVersion();
  document_[kConfigTransferId] = facts.configId;
  document_["os"] = getOs();
  document_["osVersion"] = getOsVersion();
  document_["direction"] = facts.direction;
  document_["transferType"] = facts.transferType;
  document_["usingProxy"] = usedProxy();
  // Without a transfer both members are absent, which lets a reader tell an unknown outcome from
  // an exit code of 0.
  if (getTransfer()) {
    document_["filesSummary"] = getFilesSummary();
    document_["exitCode"] = static_cast<Json::Int>(getExitCode());
  }
  document_["provider"] = getProvider();
  document_[kEvents] = Json::Value(Json::arrayValue);
}

void EventStatsJsonWriter::finish() {
  // Looking up a missing key creates it as null, which also counts as empty, so the member is
  // removed even if start never ran.
  if (document_[kEvents].empty()) document_.removeMember(kEvents);
}

void EventStatsJsonWriter::append(const std::string& type, const std::string& timestamp, const Json::Value& payload) {
  Json::Value entry(Json::objectValue);
  entry["type"] = type;
  entry["timestamp"] = timestamp;
  // State events pass a null payload, so their entries hold only the type and the timestamp.
  if (!payload.isNull()) entry["payload"] = payload;
  // Recreates the list when start has not run or finish has already removed it.
  if (!document_[kEvents].isArray()) document_[kEvents] = Json::Value(Json::arrayValue);
  document_[kEvents].append(entry);
}

void EventStatsJsonWriter::addProgress(const std::string& timestamp, const TransferNotification& n) {
  const auto& progress = static_cast<const TransferProgress&>(n);
  Json::Value payload(Json::objectValue);
  // The explicit 64-bit type selects one Json::Value constructor and keeps byte counts above
  // 4294967295 whole.
  payload["BytesTransferred"] = static_cast<Json::UInt64>(progress.getBytesTransferred());
  payload["TotalBytes"] = static_cast<Json::UInt64>(progress.getTotalBytes());
  append(kProgress, timestamp, payload);
}

void EventStatsJsonWriter::addEvent(const std::string& timestamp, const TransferNotification& n) {
  const auto& event = static_cast<const TransferEvent&>(n);
  Json::Value payload(Json::objectValue);
  payload["Message"] = eventText(n);
  append(TransferEvent::eventTypeName(event.getEventType()), timestamp, payload);
  if (event.getEventType() == POST_TRANSFER_EVENT) recordPostTransfer(timestamp, n);
}

void EventStatsJsonWriter::addError(const std::string& timestamp, const TransferNotification& n) {
  Json::Value payload(Json::objectValue);
  payload["ErrorMessage"] = static_cast<const TransferError&>(n).getErrorMessage();
  append(kError, timestamp, payload);
}

void EventStatsJsonWriter::addStateEvent(const std::string& timestamp, const TransferNotification& n) {
  append(TransferStateEvent::stateName(static_cast<const TransferStateEvent&>(n).getTransferState()), timestamp,
         Json::Value());
}

void EventStatsJsonWriter::recordPostTransfer(const std::string& timestamp, const TransferNotification& event) {
  document_[kKavlTransferId] = event.getTransferId();
  document_[kPostTransferTime] = timestamp;
  document_["totalBytesTransferred"] = static_cast<const TransferEvent&>(event).getAttribute("transferSize");
}

void EventStatsJsonWriter::logStats(const std::string& prefix) const {
  // Leaves early so that the lookups and the text are not built when nobody would see them.
  if (!logger_->isEnabled(logger::DEBUG)) return;
  try {
    auto text = [this](const char* key) {
      // find returns a null pointer for an absent member and adds nothing to the document. A
      // transfer without a post-transfer event is therefore logged with empty texts for its time
      // and id.
      const Json::Value* value = document_.find(key, key + std::char_traits<char>::length(key));
      return value && value->isString() ? value->asString() : std::string();
    };
    logger_->debug(prefix + " " + kPostTransferTime + ": " + text(kPostTransferTime) + ", " + kConfigTransferId +
                   ": " + text(kConfigTransferId) + ", " + kKavlTransferId + ": " + text(kKavlTransferId) + "\n");
  } catch (const std::exception& e) {
    // The failure is logged and goes no further, so a problem in building this diagnostic line
    // does not interrupt the caller.
    logger_->debug(prefix + " Error logging stats data: " + e.what());
  }
}
