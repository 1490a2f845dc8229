/*
 * Turns transfer events into page messages. toSessionMessage fills the common fields and asks the
 * subclass for two strings: the context, which names the kind of message, and the content, which
 * is compact JSON. Status and "event" marshallers choose their context from a table by the event's
 * code. An event of the wrong class throws, and toSessionMessage lets that through to its caller.
 */
#include "user/portal/transfer_event_marshaller.h"

#include <json/value.h>

#include <exception>
#include <stdexcept>

#include "foundation/format/byte_formatter.h"
#include "foundation/format/json_forms.h"
#include "framework/process/random_uuid.h"
#include "transferlib/transfer_event.h"
#include "transferlib/transfer_state_event.h"
#include "user/messaging/message.h"
#include "user/messaging/post_transfer_event.h"

namespace {

using namespace Brevanto::Dvt;

// Shared by six of the transfer states below; the page tells them apart by "status" in the
// content.
constexpr char kConnectionStatusChange[] = "jhx_plugin_connectionStatusChange";
constexpr unsigned kRateDecimals = 2;

// A null pointer fails the cast too and throws like a wrong class. The reference points into the
// caller's event, so it must not outlive that shared pointer.
const AppTransferEvent& transferEvent(const std::shared_ptr<AppTransferEventIdentifier>& event) {
  const auto* found = dynamic_cast<const AppTransferEvent*>(event.get());
  if (!found) throw std::runtime_error("not a transfer event");
  return *found;
}

// An unknown code gives an empty string, not an exception, so a message can go out with an empty
// context.
std::string lookUp(const std::map<std::uint32_t, std::string>& table, std::uint32_t code) {
  const auto found = table.find(code);
  return found == table.end() ? std::string() : found->second;
}

}  // namespace

// Originator and session are not set here. If getContext or getContent throws, the half-filled
// message is dropped with the exception.
std::shared_ptr<MessagingService::SessionMessage> TransferEventMarshaller::toSessionMessage(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  auto message = std::make_shared<MessagingService::SessionMessage>();
  message->messageid = randomUuid();
  message->type = messaging::kEvent;
  // The context is asked for before the content, so a wrong event class is already refused here by
  // the marshallers that check it in getContext.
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
  // getContext takes any event without looking at it, so this is the only check of the class for
  // progress messages.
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
  // Numbers go out as JSON strings, so 1500 bytes become "1500" and a page must convert them
  // before it calculates.
  content["bytesSent"] = std::to_string(progress->getBytesTransferred());
  content["totalBytes"] = std::to_string(progress->getBytesTotal());
  content["eta"] = std::to_string(progress->getTimeRemaining());
  // The same rate is sent twice: here as text for display, with its unit, and below as the bare
  // number in "rawRate".
  content["formatRate"] =
      ByteFormatter().formatBits(progress->getTransferRate(), kRateDecimals) + "/sec";
  content["rawRate"] = std::to_string(progress->getTransferRate());
  // Each row gives two keys: loss_per10K becomes "dataplane_loss_per10K" and
  // "ctrlplane_loss_per10K". The twelve rows make 24 keys, and a new row adds a pair without
  // further change.
  for (const auto& [counter, name] : kCounters) {
    content[std::string("dataplane_") + name] = std::to_string(progress->getDataplane(counter));
    content[std::string("ctrlplane_") + name] = std::to_string(progress->getCtrlplane(counter));
  }
  content["files_transferred"] = std::to_string(progress->getFilesTransferred());
  content["files_skipped"] = std::to_string(progress->getFilesSkipped());
  content["files_failed"] = std::to_string(progress->getFilesFailed());
  return json_forms::compact(content);
}

// clang-format off
StatusEventMarshaller::StatusEventMarshaller()
    : contexts_{
          {STARTED,       "jhx_plugin_transferStarted"},
          {CONNECTING,    kConnectionStatusChange},
          {CONNECTED,     kConnectionStatusChange},
          {QUEUED,        kConnectionStatusChange},
          {TRANSFERRING,  kConnectionStatusChange},
          {DISCONNECTING, kConnectionStatusChange},
          {DISCONNECTED,  kConnectionStatusChange},
      } {}
// clang-format on

std::string StatusEventMarshaller::getContext(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  // STARTED has a context of its own; a state that is not in the table gives an empty one.
  return lookUp(contexts_, transferEvent(event).getCode());
}

std::string StatusEventMarshaller::getContent(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  Json::Value content(Json::objectValue);
  // The state is sent as its message text, not as its number.
  content["status"] = transferEvent(event).getCodeMsg();
  return json_forms::compact(content);
}

// The two tables hold the same five codes and must be changed together: a code found only in
// contexts_ would be sent without content, one found only in contents_ without a context. The
// lambdas capture this, so the object has to stay where it was built; copied lambdas would still
// call the first object.
EventEventMarshaller::EventEventMarshaller()
    : contexts_{
          {PRE_TRANSFER_EVENT, "jhx_plugin_preTransfer"},
          {TRANSFER_QUEUED, "korb_connectionStatusComponentQueued"},
          {PRE_FILE_EVENT, "jhx_plugin_preFile"},
          {RESTART_EVENT, "korb_retryTransfer"},
          {POST_TRANSFER_EVENT, messaging::kPostTransferContext},
      },
      contents_{
          {PRE_TRANSFER_EVENT, [this](const AppTransferEvent& e) { return preTransferContent(e); }},
          {TRANSFER_QUEUED, [this](const AppTransferEvent& e) { return queuedContent(e); }},
          {PRE_FILE_EVENT, [this](const AppTransferEvent& e) { return preFileContent(e); }},
          {RESTART_EVENT, [this](const AppTransferEvent& e) { return restartContent(e); }},
          {POST_TRANSFER_EVENT, [this](const AppTransferEvent& e) { return postTransferContent(e); }},
      } {}

std::string EventEventMarshaller::getContext(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  return lookUp(contexts_, transferEvent(event).getCode());
}

std::string EventEventMarshaller::getContent(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  // A failure while the content is built gives an empty content, and the message still goes out
  // under its context. The status and error marshallers let such an exception pass, which leaves
  // the caller with no message.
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
  // The meaning of getCodeMsg depends on the code: here it is sent as the protocol, in
  // preFileContent as the file name.
  content["protocol"] = event.getCodeMsg();
  content["connectedServer"] = event.getConnectedServer();
  content["usedRelay"] = event.getUsedRelay();
  return json_forms::compact(content);
}

std::string EventEventMarshaller::queuedContent(const AppTransferEvent& event) const {
  Json::Value content(Json::objectValue);
  // No to_string here, so the JSON type follows what the getter returns, unlike the strings of the
  // progress content; restartContent does the same with its retry counts.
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

// Both the context and the content of this event come from the messaging namespace, so a change to
// its form belongs there.
std::string EventEventMarshaller::postTransferContent(const AppTransferEvent& event) const {
  return messaging::postTransferEventContent(event);
}

std::string ErrorEventMarshaller::getContext(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  // The result is dropped; the call is made for the exception it throws when the event is no
  // AppTransferEvent.
  transferEvent(event);
  return "jhx_plugin_warn";
}

std::string ErrorEventMarshaller::getContent(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  const AppTransferEvent& e = transferEvent(event);
  Json::Value content(Json::objectValue);
  // The code is sent as a string, so 13 becomes "13".
  content["errorCode"] = std::to_string(e.getCode());
  content["shortMessage"] = e.getCodeMsg();
  content["propertyName"] = e.getErrorPropertyName();
  return json_forms::compact(content);
}
