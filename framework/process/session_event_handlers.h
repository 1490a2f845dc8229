#pragma once
// What the user program's end of the local link tells about its session with
// BrevantoClient, and to whom: the user interface hands one handler of each
// kind to the link module.

#include "framework/process/app_events.h"
#include "framework/process/transfer_event_bus.h"

class ISessionEventHandler : public IEventHandler {
 public:
  // A session began ("begun") or ended ("ended"), with its id.
  virtual void handleSessionEvent(const SessionEvent& event) = 0;
};

class ISystemStatusEventHandler : public IEventHandler {
 public:
  // "paused", "resumed" or "shut_down".
  virtual void handleSystemStatus(const SystemStatusEvent& event) = 0;
};
