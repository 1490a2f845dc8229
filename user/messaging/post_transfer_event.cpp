/*
 * Turns the outcome of a transfer into the message that tells the page about it: the event's
 * fields become compact JSON text, which is then wrapped as an event message for the caller to
 * address and send.
 */
#include "user/messaging/post_transfer_event.h"

#include <json/value.h>

#include "foundation/format/json_forms.h"
#include "framework/process/random_uuid.h"

namespace messaging {

std::string postTransferEventContent(const AppTransferEvent& event) {
  Json::Value content(Json::objectValue);
  content["status"] = event.getCodeMsg();
  content["destination"] = event.getDestination();
  content["sandbox"] = "/";
  content["transferSize"] = event.getTransferSize();
  content["logfile"] = event.getLogFile();
  // An empty list given as text: the page receives a string, not a JSON array.
  content["fileNamePairsAfterCollisionJSONArr"] = "[]";
  return json_forms::compact(content);
}

MessagingService::SessionMessage makePostTransferEvent(const AppTransferEvent& event) {
  MessagingService::SessionMessage m;
  m.messageid = randomUuid();
  m.type = kEvent;
  m.context = kPostTransferContext;
  m.content = postTransferEventContent(event);
  return m;
}

}  // namespace messaging
