/*
 * Asks the peer on the control channel to start a transfer agent, then runs the event loop until
 * the transfer ends and returns its completion code. session_perform_transfer drives it all:
 * session_launch_agent queues the variables and the execute line and starts the heartbeat timer,
 * the loop runs the callbacks, and the teardown follows. The timer callback counts silent periods
 * and fails the session when there are too many. Session state is shared with callbacks and
 * guarded by the control lock.
 */
#include "engine/session/agent_launch.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/sev.h"
#include "engine/session/channel.h"
#include "engine/session/control_messages.h"
#include "engine/session/session_record.h"
#include "engine/transport/channel_ssl.h"

// ---- Heartbeats ----

void session_set_heartbeat_period(session* s, int period_ms) {
  if (!s) return;
  session_control_lock(s);
  // Zero stands for the default, which heartbeat_period_ms fills in. A timer already pending keeps
  // its old delay; the new period counts from the next heartbeat_register.
  s->heartbeat_period_ms = period_ms > 0 ? period_ms : 0;
  session_control_unlock(s);
}

static int heartbeat_period_ms(session* s) {
  return s->heartbeat_period_ms > 0 ? s->heartbeat_period_ms : AGENT_HEARTBEAT_PERIOD_MS;
}

static void session_heartbeat_timer(void* argument, sevTimer*, sevContext*);

static void heartbeat_register(session* s) {
  // The handle is kept in the session so that session_perform_transfer can cancel a pending timer.
  sevRegisterTimer(s->events, (uint32_t)heartbeat_period_ms(s), 0, session_heartbeat_timer, s,
                   &s->heartbeat_timer);
}

// Supervision runs in every state until the transfer ends: a peer that goes
// silent while the agent starts ends the transfer as surely as one that goes
// silent later. Only the heartbeat line waits for the agent to be running.
static void session_heartbeat_timer(void* argument, sevTimer*, sevContext*) {
  session* s = (session*)argument;
  sinks_trace(s->sinks, "Session heartbeat timer callback invoked\n");
  session_control_lock(s);
  s->heartbeat_timer = NULL;  // this one-shot timer is gone once it has run
  if (!s->ended) {
    // Only silent ticks in a row count: one message since the last tick sets the silent count back
    // to 0.
    if (s->heartbeat_messages > 0) {
      s->heartbeat_messages = 0;
      s->heartbeat_silent_ticks = 0;
    } else if (++s->heartbeat_silent_ticks >= AGENT_HEARTBEAT_SILENT_TICKS) {
      int seconds = AGENT_HEARTBEAT_SILENT_TICKS * heartbeat_period_ms(s) / 1000;
      SINKS_MESSAGE(s->sinks, AGENT_MSG_NO_HEARTBEATS, 0, "type='slave' host='%s' sec='%d'",
                    s->current_server_name ? s->current_server_name : "Unknown host name",
                    seconds);
      session_fail(s, SESSION_EXIT_HEARTBEAT);
    }
  }
  // Tested again because session_fail may have run in between; an ended session gets neither a
  // heartbeat line nor a new timer.
  if (!s->ended) {
    int state = s->control_channel_state;
    if ((state == CONTROL_STATE_AGENT_INIT_2 || state == CONTROL_STATE_AGENT_ACTIVE) &&
        s->heartbeats_requested)
      channel_enqueue_message(s->control_channel, "command: heartbeat\n");
    heartbeat_register(s);
  }
  session_control_unlock(s);
  sinks_trace(s->sinks, "Session heartbeat timer callback completes\n");
}

// ---- Launch request ----

static int launch_line(session* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One line of the launch request: 1 when queued whole.
static int launch_line(session* s, const char* format, ...) {
  char line[AGENT_LAUNCH_LINE_SIZE];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // An over-long line is refused, not cut, because a cut one would lose its line feed and run into
  // the next line.
  if (n <= 0 || n >= (int)sizeof line) return 0;
  return channel_enqueue_message(s->control_channel, line);
}

static int launch_variables(session* s) {
  // The chain stops at the first line that cannot be queued; lines queued before it are not taken
  // back.
  return launch_line(s, "%s=%s\n", "XVQ_LOGBASE", s->name) &&
         launch_line(s, "%s=%d\n", "XVQ_AGENT_PROTOCOL",
                     channel_get_peer_version(s->control_channel)) &&
         launch_line(s, "%s=%s\n", "XVQ_MASTER_HOST", s->local_host_name) &&
         launch_line(s, "%s=\"%s\"\n", "XVQ_MASTER_USER", s->local_user_name) &&
         launch_line(s, "%s=%s\n", "XVQ_MASTER_SYSTEM_TYPE", s->system_type) &&
         launch_line(s, "%s=yes\n", "XVQ_USE_DATACHANNEL") &&
         launch_line(s, "%s=yes\n", "XVQ_STREAM_TERM_MSG_SUPPORT") &&
         launch_line(s, "%s=%d\n", "XVQ_STATISTICS_PERIOD", s->statistics_period) &&
         launch_line(s, "%s=REQUESTED\n", "XVQ_HEARTBEATS") &&
         launch_line(s, "%s=REQUESTED\n", "XVQ_DATA_CHANNEL_KEY");
}

static const char* encryption_word(int mode) {
  switch (mode) {
    case CHANNEL_ENCRYPT_STRONG:
      return "high";
    case CHANNEL_ENCRYPT_NONE:
      return "none";
    // A mode without its own case is announced as "off", so a new mode needs a case here.
    default:
      return "off";
  }
}

static int launch_execute(session* s) {
  const char* agent = "xvq_file_agnt";
  // Either property being present selects the object agent; its value is not looked at.
  if (prop_get(s->properties, PROP_ENGINE_PREFIX "object_agent.profile_name") ||
      prop_get(s->properties, PROP_ENGINE_PREFIX "object_agent.profile")) {
    agent = "xvq_object_agnt";
    sinks_milestone(s->sinks, "Will execute Object agent\n");
  } else {
    sinks_milestone(s->sinks, "Will execute File agent\n");
  }
  const char* logging = prop_get(s->properties, PROP_ENGINE_PREFIX "logging");
  int trace = logging && (!strcasecmp(logging, "finer") || !strcasecmp(logging, "finest"));
  // The agent takes the opposite end, so a receiving session starts a "source". Receiving files
  // with strong encryption and logging "finest" gives "execute xvq_file_agnt -source -sslauth
  // serveronly -encryption high -slave -streams 2 -cleanlogs -trace".
  return launch_line(
      s, "execute %s -%s -sslauth serveronly -encryption %s -slave -streams 2 -cleanlogs %s\n",
      agent, s->direction == SESSION_RECEIVE ? "source" : "target", encryption_word(s->encryption),
      trace ? "-trace" : "");
}

// Steps up to the event loop, under the control lock: 1 when the agent was asked to start.
static int session_launch_agent(session* s) {
  if (!s->control_channel || s->ended || !launch_variables(s)) return 0;
  // The state changes before the execute line is queued, and the incoming callback is enabled only
  // after both. If queuing fails, the new state stays and the caller fails the session.
  session_set_channel_state(s, SESSION_CHANNEL_CONTROL,
                            s->encryption == CHANNEL_ENCRYPT_UNSIGNED
                                ? CONTROL_STATE_AGENT_INIT_1
                                : CONTROL_STATE_DISCONNECT_LAUNCH);
  if (!launch_execute(s)) return 0;
  sinks_trace(s->sinks, "Register incoming callbacks for the control channel (perform transfer).\n");
  channel_enable_incoming(s->control_channel, control_channel_incoming_callback, s);
  heartbeat_register(s);
  return 1;
}

// ---- Perform transfer ----

int session_perform_transfer(session* s, char* used_url) {
  if (!s) return SESSION_EXIT_CONNECTION;
  session_control_lock(s);
  int launched = session_launch_agent(s);
  session_control_unlock(s);
  // A launch request that cannot be queued finds no agent to wait for.
  if (!launched) session_fail(s, SESSION_EXIT_CONNECTION);
  // The control lock must be free here, because session_heartbeat_timer takes it from inside the
  // loop. A failed launch passes through here too and shares the teardown below.
  if (sevMainloop(s->events) != 0) session_fail(s, SESSION_EXIT_CONNECTION);

  session_control_lock(s);
  // Timers go before the channels, since a late heartbeat tick would queue its line on a closed
  // control channel.
  sevDeregisterTimer(s->events, &s->heartbeat_timer);
  sevDeregisterTimer(s->events, &s->peer_stats_timer);
  // The unlock and lock functions let the control lock be dropped during the close, so do not
  // count on values read before it.
  session_close_channel(s, &s->data_channel, NULL, session_control_unlock, session_control_lock);
  session_close_channel(s, &s->control_channel, &s->control_partial, session_control_unlock,
                        session_control_lock);
  // used_url needs room for SESSION_SERVER_NAME_MAX + 1 bytes and is left untouched when no server
  // name is known.
  if (used_url && s->current_server_name) {
    snprintf(used_url, SESSION_SERVER_NAME_MAX + 1, "%s", s->current_server_name);
  }
  s->ended = 1;
  int code = s->completion_code;
  session_control_unlock(s);

  if (code == 0)
    sinks_milestone(s->sinks, "The transfer completed successfully\n");
  else
    sinks_milestone(s->sinks, "The transfer completed in error with completion code %d.\n", code);
  session_stats_lock(s);
  // Zero means no end time yet; one recorded earlier is kept.
  if (s->stats.end_time == 0) time_now_us(&s->stats.end_time);
  session_stats_unlock(s);
  return code;
}
