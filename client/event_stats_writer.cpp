/*
 * Holds what the statistics writers have in common: sorting notifications by type to four add
 * methods, and gathering header values from the system, the request and the transfer. The request
 * is mandatory and checked once, in the constructor, so later code dereferences it freely. The
 * transfer is optional, so each method that reads it tests it first. This class caches none of
 * these values; a getter called during the transfer may answer differently from one called after
 * it.
 */
#include "client/event_stats_writer.h"

#include <sys/utsname.h>

#include <stdexcept>

#include "foundation/format/date_time.h"
#include "platform/linux_config_checker.h"
#include "platform/version_checker_linux.h"
#include "transferlib/transfer_event.h"

using Brevanto::Dvt::TransferEvent;
using Brevanto::Dvt::TransferNotification;

namespace {
constexpr char kAutoDelivery[] = "AutoDelivery";
constexpr char kDefaultProvider[] = "pubnub";
}  // namespace

EventStatsWriter::EventStatsWriter(std::shared_ptr<const TransferConfigProperties> request,
                                   std::shared_ptr<Brevanto::Dvt::Transfer> transfer,
                                   const std::string& loggerName)
    : request_(std::move(request)),
      logger_(logger::getLogger(loggerName)),
      transfer_(std::move(transfer)) {
  // Tests the member, because the parameter of nearly the same name has been moved from and is
  // empty by now.
  if (!request_) throw std::invalid_argument("a statistics writer needs the transfer's request");
}

void EventStatsWriter::process(Time time, Notification notification) {
  if (!notification) return;
  const std::string stamp = timestamp(time);
  // The add methods cast to the concrete class without a check, so each type has to stay paired
  // with the method written for it.
  switch (notification->getNotificationType()) {
    case Brevanto::Dvt::kTransferProgressNotification:
      addProgress(stamp, *notification);
      break;
    case Brevanto::Dvt::kTransferErrorNotification:
      addError(stamp, *notification);
      break;
    case Brevanto::Dvt::kTransferEventNotification:
      addEvent(stamp, *notification);
      break;
    case Brevanto::Dvt::kTransferStateNotification:
      addStateEvent(stamp, *notification);
      break;
    default:
      break;
  }
}

std::string EventStatsWriter::timestamp(Time time) { return BrevantoApp::DateTime().isoTimeUtc(time); }

std::string EventStatsWriter::getAppVersion() const { return VersionCheckerLinux().getCurrentVersion(); }

std::string EventStatsWriter::getOs() const {
  struct utsname name {};
  // A failed call yields an empty text, so the header value is blank and the statistics are still
  // produced.
  if (uname(&name) != 0) return "";
  return name.sysname;
}

std::string EventStatsWriter::getOsVersion() const { return LinuxConfigChecker::create()->getOsVersion(); }

uint16_t EventStatsWriter::getExitCode() const { return transfer_ ? transfer_->getStats().lastExitCode : 0; }

Json::Value EventStatsWriter::getFilesSummary() const {
  Json::Value summary(Json::objectValue);
  if (!transfer_) return summary;
  // One copy serves all three counts, so they come from the same reading of the statistics.
  const Brevanto::Dvt::TransferStats stats = transfer_->getStats();
  // The counts never go below zero; a negative one would be a fault upstream.
  auto count = [](int64_t n) { return Json::Value(static_cast<Json::UInt64>(n < 0 ? 0 : n)); };
  summary["transferred"] = count(stats.filesTransferred);
  summary["skipped"] = count(stats.filesSkipped);
  summary["error"] = count(stats.filesInError);
  return summary;
}

std::string EventStatsWriter::getProvider() const {
  const std::string provider = request_->getMessagingProvider();
  return provider.empty() ? kDefaultProvider : provider;
}

EventStatsWriter::RequestFacts EventStatsWriter::requestFacts() const {
  const TransferConfigProperties& properties = *request_;
  RequestFacts facts;
  facts.direction = properties.getConfigString("com.brevanto.interactivetransfer.engine.mode");
  facts.transferType = properties.getRootString("transferType");
  // The id's source depends on the type: "AutoDelivery" takes the root's dvId, while any other
  // value, an empty one included, takes the engine's jsId from the configuration strings. The type
  // must therefore be read before this line.
  facts.configId = facts.transferType == kAutoDelivery
                       ? properties.getRootString("dvId")
                       : properties.getConfigString("com.brevanto.interactivetransfer.engine.jsId");
  // Any non-empty host counts as using a proxy; whether the transfer really went through it is not
  // examined.
  facts.usingProxy = !properties.getProxyHost().empty();
  return facts;
}

// Expects a TransferEvent and casts without checking, so it may be called only from addEvent
// implementations or after the same type test.
std::string EventStatsWriter::eventText(const TransferNotification& n) {
  const auto& event = static_cast<const TransferEvent&>(n);
  return event.getEventType() == Brevanto::Dvt::BANDWIDTH_THROTTLE_EVENT
             ? event.getAttribute(Brevanto::Dvt::kEventBandwidthThrottle)
             : event.getEventMessage();
}
