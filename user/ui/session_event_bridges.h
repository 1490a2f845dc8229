#pragma once
// The user interface's ears on the local link: the link module calls these
// with its session and system-status events, and they pass them on as
// notices of the notification center, on the link's own threads.
//   session begun   -> "SessionStartEvent" {"sessionID": id}
//   session ended   -> "SessionEndEvent"   {"sessionID": id}
//   "paused", "resumed", "shut_down" -> "SystemPausedEvent",
//   "SystemResumedEvent", "SystemShutDownEvent" (nothing observes these)
// Any other state or word posts nothing.

#include "framework/process/session_event_handlers.h"
#include "user/ui/notification_center.h"

namespace session_notifications {
// clang-format off
inline constexpr char kSessionStart[]  = "SessionStartEvent";
inline constexpr char kSessionEnd[]    = "SessionEndEvent";
inline constexpr char kSessionId[]     = "sessionID";
inline constexpr char kSystemPaused[]  = "SystemPausedEvent";
inline constexpr char kSystemResumed[] = "SystemResumedEvent";
inline constexpr char kSystemShutDown[] = "SystemShutDownEvent";
// clang-format on
}  // namespace session_notifications

class SessionEventHandler : public ISessionEventHandler {
 public:
  explicit SessionEventHandler(NotificationCenter& center) : center_(center) {}
  void handleSessionEvent(const SessionEvent& event) override;

 private:
  NotificationCenter& center_;
};

class SystemStatusEventHandler : public ISystemStatusEventHandler {
 public:
  explicit SystemStatusEventHandler(NotificationCenter& center) : center_(center) {}
  void handleSystemStatus(const SystemStatusEvent& event) override;

 private:
  NotificationCenter& center_;
};
