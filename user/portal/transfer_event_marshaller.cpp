#include "user/portal/transfer_event_marshaller.h"

#include <json/value.h>

#include <exception>
#include <stdexcept>

#include "foundation/byte_formatter.h"
#include "foundation/json_forms.h"
#include "framework/process/random_uuid.h"
#include "user/messaging/message.h"
#include "user/messaging/post_transfer_event.h"

namespace {

// Transfer states (status events) and transfer event types ("event" events)
// the page has a message for.
// clang-format off
enum : std::uint32_t {
  kStarted       = 1,
  kConnecting    = 2,
  kConnected     = 3,
  kQueued        = 4,
  kTransferring  = 5,
  kDisconnecting = 6,
  kDisconnected  = 7,
};
enum : std::uint32_t {
  kPreTransferEvent  = 0,
  kTransferQueued    = 1,
  kPreFileEvent      = 2,
  kRestartEvent      = 5,
  kPostTransferEvent = 6,
};
// clang-format on

constexpr char kConnectionStatusChange[] = "jhx_plugin_connectionStatusChange";
constexpr unsigned kRateDecimals = 2;

const AppTransferEvent& transferEvent(const std::shared_ptr<AppTransferEventIdentifier>& event) {
  const auto* found = dynamic_cast<const AppTransferEvent*>(event.get());
  if (!found) throw std::runtime_error("not a transfer event");
  return *found;
}

std::string lookUp(const std::map<std::uint32_t, std::string>& table, std::uint32_t code) {
  const auto found = table.find(code);
  return found == table.end() ? std::string() : found->second;
}

}  // namespace

std::shared_ptr<MessagingService::SessionMessage> TransferEventMarshaller::toSessionMessage(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  auto message = std::make_shared<MessagingService::SessionMessage>();
  message->messageid = randomUuid();
  message->type = messaging::kEvent;
  message->context = getContext(event);
  message->content = getContent(event);
  return message;
}

std::string ProgressEventMarshaller::getContext(
    const std::shared_ptr<AppTransferEventIdentifier>&) {
  return "jhx_plugin_transferProgress";
}

std::string ProgressEventMarshaller::getContent(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  const auto* progress = dynamic_cast<const AppTransferProgressEvent*>(event.get());
  if (!progress) throw std::runtime_error("not a progress event");
  // clang-format off
  static const struct { PlaneCounter counter; const char* name; } kCounters[] = {
      {PlaneCounter::loss_per10K,            "loss_per10K"},
      {PlaneCounter::packets_sent,           "packets_sent"},
      {PlaneCounter::packets_resent,         "packets_resent"},
      {PlaneCounter::packets_acked,          "packets_acked"},
      {PlaneCounter::packets_read,           "packets_read"},
      {PlaneCounter::packets_rejected_dup,   "packets_rejected_dup"},
      {PlaneCounter::packets_rejected_left,  "packets_rejected_left"},
      {PlaneCounter::packets_rejected_right, "packets_rejected_right"},
      {PlaneCounter::bytes_sent,             "bytes_sent"},
      {PlaneCounter::bytes_resent,           "bytes_resent"},
      {PlaneCounter::bytes_acked,            "bytes_acked"},
      {PlaneCounter::bytes_read,             "bytes_read"},
  };
  // clang-format on
  Json::Value content(Json::objectValue);
  content["bytesSent"] = std::to_string(progress->getBytesTransferred());
  content["totalBytes"] = std::to_string(progress->getBytesTotal());
  content["eta"] = std::to_string(progress->getTimeRemaining());
  content["formatRate"] =
      ByteFormatter().formatBits(progress->getTransferRate(), kRateDecimals) + "/sec";
  content["rawRate"] = std::to_string(progress->getTransferRate());
  for (const auto& [counter, name] : kCounters) {
    content[std::string("dataplane_") + name] = std::to_string(progress->getDataplane(counter));
    content[std::string("ctrlplane_") + name] = std::to_string(progress->getCtrlplane(counter));
  }
  content["files_transferred"] = std::to_string(progress->getFilesTransferred());
  content["files_skipped"] = std::to_string(progress->getFilesSkipped());
  content["files_failed"] = std::to_string(progress->getFilesFailed());
  return json_forms::compact(content);
}

StatusEventMarshaller::StatusEventMarshaller()
    : contexts_{
          {kStarted, "jhx_plugin_transferStarted"}, {kConnecting, kConnectionStatusChange},
          {kConnected, kConnectionStatusChange},    {kQueued, kConnectionStatusChange},
          {kTransferring, kConnectionStatusChange}, {kDisconnecting, kConnectionStatusChange},
          {kDisconnected, kConnectionStatusChange},
      } {}

std::string StatusEventMarshaller::getContext(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  return lookUp(contexts_, transferEvent(event).getCode());
}

std::string StatusEventMarshaller::getContent(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  Json::Value content(Json::objectValue);
  content["status"] = transferEvent(event).getCodeMsg();
  return json_forms::compact(content);
}

EventEventMarshaller::EventEventMarshaller()
    : contexts_{
          {kPreTransferEvent, "jhx_plugin_preTransfer"},
          {kTransferQueued, "korb_connectionStatusComponentQueued"},
          {kPreFileEvent, "jhx_plugin_preFile"},
          {kRestartEvent, "korb_retryTransfer"},
          {kPostTransferEvent, messaging::kPostTransferContext},
      },
      contents_{
          {kPreTransferEvent, [this](const AppTransferEvent& e) { return preTransferContent(e); }},
          {kTransferQueued, [this](const AppTransferEvent& e) { return queuedContent(e); }},
          {kPreFileEvent, [this](const AppTransferEvent& e) { return preFileContent(e); }},
          {kRestartEvent, [this](const AppTransferEvent& e) { return restartContent(e); }},
          {kPostTransferEvent, [this](const AppTransferEvent& e) { return postTransferContent(e); }},
      } {}

std::string EventEventMarshaller::getContext(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  return lookUp(contexts_, transferEvent(event).getCode());
}

std::string EventEventMarshaller::getContent(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  try {
    const AppTransferEvent& e = transferEvent(event);
    const auto found = contents_.find(e.getCode());
    return found == contents_.end() ? std::string() : found->second(e);
  } catch (const std::exception&) {
    return {};
  }
}

std::string EventEventMarshaller::preTransferContent(const AppTransferEvent& event) const {
  Json::Value content(Json::objectValue);
  content["protocol"] = event.getCodeMsg();
  content["connectedServer"] = event.getConnectedServer();
  content["usedRelay"] = event.getUsedRelay();
  return json_forms::compact(content);
}

std::string EventEventMarshaller::queuedContent(const AppTransferEvent& event) const {
  Json::Value content(Json::objectValue);
  content["etatime"] = event.getEtaTime();
  return json_forms::compact(content);
}

std::string EventEventMarshaller::preFileContent(const AppTransferEvent& event) const {
  Json::Value content(Json::objectValue);
  content["fileName"] = event.getCodeMsg();
  return json_forms::compact(content);
}

std::string EventEventMarshaller::restartContent(const AppTransferEvent& event) const {
  Json::Value content(Json::objectValue);
  content["currentretry"] = event.getCurrentRetry();
  content["maxretries"] = event.getMaxRetries();
  return json_forms::compact(content);
}

std::string EventEventMarshaller::postTransferContent(const AppTransferEvent& event) const {
  return messaging::postTransferEventContent(event);
}

std::string ErrorEventMarshaller::getContext(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  transferEvent(event);
  return "jhx_plugin_warn";
}

std::string ErrorEventMarshaller::getContent(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  const AppTransferEvent& e = transferEvent(event);
  Json::Value content(Json::objectValue);
  content["errorCode"] = std::to_string(e.getCode());
  content["shortMessage"] = e.getCodeMsg();
  content["propertyName"] = e.getErrorPropertyName();
  return json_forms::compact(content);
}
