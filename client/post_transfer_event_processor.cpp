/*
 * Hands each notification to the next processor and, when a post-transfer event comes by, builds
 * one list of entries and replays it through two fresh writers. The first produces the local
 * statistics file, the second a JSON document that is posted to the request's endpoint. Each
 * output has its own try block, so a failure in the first is logged and the second still runs.
 */
#include "client/post_transfer_event_processor.h"

#include <exception>
#include <stdexcept>

#include "client/dv_transfer_perf_rest_call.h"
#include "client/event_filters.h"
#include "client/event_stats_file_writer.h"
#include "client/event_stats_json_writer.h"
#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "foundation/logging/secret_names.h"
#include "transferlib/transfer_event.h"

using namespace Brevanto::Dvt;

namespace {

constexpr char kOff[] = "off";

// The type is tested first and && stops there for other notifications, so the static_cast is
// reached only for a transfer event.
bool isPostTransfer(const TransferNotification& n) {
  return n.getNotificationType() == kTransferEventNotification &&
         static_cast<const TransferEvent&>(n).getEventType() == POST_TRANSFER_EVENT;
}

}  // namespace

PostTransferEventProcessor::PostTransferEventProcessor(
    std::shared_ptr<IEventProcessor> next, std::shared_ptr<EventCollection> events,
    std::shared_ptr<const TransferConfigProperties> request, std::shared_ptr<Transfer> transfer)
    : next_(std::move(next)),
      events_(std::move(events)),
      request_(std::move(request)),
      transfer_(std::move(transfer)),
      logger_(logger::getLogger("PostTransferEventProcessor")) {
  // Checked once here, because processPostTransfer calls request_ without testing it.
  if (!request_)
    throw std::invalid_argument("a post-transfer processor needs the transfer's request");
}

void PostTransferEventProcessor::process(Time time, Notification notification) {
  if (!notification) return;
  // Recorded first, so the post-transfer event is part of what is replayed.
  next_->process(time, notification);
  if (isPostTransfer(*notification)) processPostTransfer(time, notification);
}

// Copies the collection and appends the post-transfer event unless it is already the last entry.
// Five entries ending in this event stay five; an empty collection gives a list of one. The extra
// place in reserve is for that appended entry.
std::vector<EventCollection::Entry> PostTransferEventProcessor::recorded(Time time,
                                                                         const Notification& postTransfer) const {
  std::vector<EventCollection::Entry> entries;
  const std::size_t count = events_->size();
  entries.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i) entries.push_back(events_->at(i));
  if (entries.empty() || entries.back().second != postTransfer) entries.emplace_back(time, postTransfer);
  return entries;
}

void PostTransferEventProcessor::processPostTransfer(Time time, const Notification& postTransfer) {
  const std::vector<EventCollection::Entry> entries = recorded(time, postTransfer);
  try {
    // The configuration lookup is inside the try as well, so when it throws, the error is logged
    // and the posting below still takes place.
    const std::string level = ioc::Container::get<IJsonConfig>()->getRecordTransferEvents();
    if (level != kOff) {
      logger_->info("Writing local stats file at " + level + " level");
      writeLocalStats(entries);
    }
  } catch (const std::exception& e) {
    logger_->error(std::string("Writing local stats failed: ") + e.what());
  } catch (...) {
    logger_->error("Writing local stats failed");
  }
  try {
    const std::string endpoint = request_->getPerformanceEndpoint();
    if (endpoint.empty()) {
      logger_->debug("No stats posted - no endpoint was specified");
      // This leaves the whole method, which skips nothing but the posting because the local file
      // was dealt with above. A step added after this block would be skipped too.
      return;
    }
    logger_->debug("Posting stats to " + secrets::shownUrl(endpoint));
    sendTelemetry(endpoint, entries);
  } catch (const std::exception& e) {
    logger_->error(std::string("Posting stats failed: ") + e.what());
  } catch (...) {
    logger_->error("Posting stats failed");
  }
}

// The writer sees the same sequence as in a live transfer: start, the notifications in recorded
// order with their recorded times, then finish.
void PostTransferEventProcessor::writeLocalStats(const std::vector<EventCollection::Entry>& entries) {
  EventStatsFileWriter writer(request_, transfer_);
  writer.start();
  for (const auto& [time, notification] : entries) writer.process(time, notification);
  writer.finish();
}

void PostTransferEventProcessor::sendTelemetry(const std::string& endpoint,
                                               const std::vector<EventCollection::Entry>& entries) {
  auto writer = std::make_shared<EventStatsJsonWriter>(request_, transfer_);
  writer->start();
  // A fresh info filter: the telemetry holds the info selection whatever the
  // recording level.
  InfoLevelEventFilter filter(writer);
  for (const auto& [time, notification] : entries) filter.process(time, notification);
  writer->finish();
  // Fetched after finish, so that the document includes whatever finish adds to it.
  const Json::Value document = writer->getDocument();
  writer->logStats("sending telemetry data - ");
  DVTransferPerfRestCall().post(endpoint, document);
}
