#pragma once
// Creating a session from the caller's properties, and terminating it. The
// top of the session library: creation reads every setting, builds the URL
// and request lists and the notification queue with the broker's handler,
// and termination stops every part that may still run (the cancel thread,
// the connectors, the streams and the receive side) before it frees them.

#include "engine/runtime/prop_table.h"
#include "engine/runtime/session_sinks.h"
#include "engine/session/session.h"

// Builds a session from properties (kept, not copied; manifest.flush_limit is
// written into it). sinks and client are borrowed; empty functions of sinks
// are replaced by sink_noop. Returns NULL after raising the reason through the
// message sink.
session* session_create(prop_table* properties, const char* name,
                        const channel_trace_sinks* channel_traces, session_sinks* sinks,
                        client_context* client);
// Ends whatever runs and frees the session; NULL is ignored.
void session_terminate(session* session);
