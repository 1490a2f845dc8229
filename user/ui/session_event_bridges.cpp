/*
 * Turns session states and system-status words into notification-center posts; each handler looks
 * up the notice name for its input and drops what has no match.
 */
#include "user/ui/session_event_bridges.h"

void SessionEventHandler::handleSessionEvent(const SessionEvent& event) {
  using namespace session_notifications;
  // Stays null for states other than begun and ended, which keeps them from being posted.
  const char* name = event.state == SessionEvent::begun   ? kSessionStart
                     : event.state == SessionEvent::ended ? kSessionEnd
                                                          : nullptr;
  if (name != nullptr) center_.post(name, {{kSessionId, event.sessionId}});
}

void SystemStatusEventHandler::handleSystemStatus(const SystemStatusEvent& event) {
  using namespace session_notifications;
  const struct {
    const char* word;
    const char* name;
  } rows[] = {
      {"paused", kSystemPaused}, {"resumed", kSystemResumed}, {"shut_down", kSystemShutDown}};
  for (const auto& row : rows) {
    if (event.status == row.word) {
      center_.post(row.name);
      return;
    }
  }
}
