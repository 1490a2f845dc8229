#pragma once
// The active state completion check: once every file of the transfer is
// accounted for, the session waits for the agent's completion, the data
// channel is shut down and the agent is told to finish the package.
//
// Whatever the transfer waits for is decided on several threads (the
// manifest's end, each file's answer, the agent's end of a download): each
// writes its part and then checks, so whichever comes last finds the
// transfer complete, and the check moves the session on only once.

#include "engine/session/session.h"

// Called with the lists lock held (after a file's completion processing) or
// by the receive side; takes the stats lock and the control lock inside it.
void session_check_completion(session* session);

// Marks the manifest complete (complete 1) or not (0: being generated, or its
// walk cut short), and once complete runs the check. Takes the lists lock:
// called with no session lock held but the data lock.
void session_set_manifest_complete(session* session, int complete);
