#pragma once
// The page's post-transfer event ("jhx_plugin_postTransfer"): how a transfer
// ended, as the page reads it. Made here for a transfer the program refused
// before it ran; the routing of transfer events makes the same event for
// transfers that ran, from their "event" notification of code 6.

#include <string>

#include "framework/process/app_events.h"
#include "user/messaging/session_message.h"

namespace messaging {

inline constexpr char kPostTransferContext[] = "jhx_plugin_postTransfer";

// {"destination", "fileNamePairsAfterCollisionJSONArr": "[]", "logfile",
// "sandbox": "/", "status": the code message, "transferSize"}, compact; every
// value a JSON string.
std::string postTransferEventContent(const AppTransferEvent& event);

// An event message with that content, the context above and a new random
// message id; originator and session are left for the caller.
MessagingService::SessionMessage makePostTransferEvent(const AppTransferEvent& event);

}  // namespace messaging
