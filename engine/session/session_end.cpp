/*
 * Ends a transfer at most once: the control lock guards the ended flag, so one caller shuts both
 * channels down and stops the event loop, while other threads poll that flag.
 */
#include "engine/session/session_end.h"

#include "engine/session/channel.h"
#include "engine/session/session_record.h"

void session_terminate_transfer(session* s, int code) {
  if (!s) return;
  session_control_lock(s);
  if (!s->ended) {
    s->ended = 1;
    sinks_trace(s->sinks, "Terminate transfer invoked with completion code %d\n", code);
    s->data_channel_state = SESSION_DATA_BEING_TERMINATED;
    s->control_channel_state = SESSION_CONTROL_BEING_TERMINATED;
    channel* channels[] = {s->data_channel, s->control_channel};
    for (channel* ch : channels) {
      if (!ch) continue;
      if (code == SESSION_EXIT_CANCELLED) channel_set_cancel(ch);
      channel_shutdown(ch, "The transfer is terminating");
    }
    // Zero stands for nothing recorded, so SESSION_EXIT_SUCCESS leaves the field at 0, and a code
    // set earlier survives.
    if (code != SESSION_EXIT_NO_CODE && s->completion_code == 0) s->completion_code = code;
    if (s->events) sevAbort(s->events);
  }
  session_control_unlock(s);
}

int session_terminating(session* s) {
  session_control_lock(s);
  int ended = s->ended;
  session_control_unlock(s);
  return ended;
}
