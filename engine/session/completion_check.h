#pragma once
// The active state completion check: once every file of the transfer is
// accounted for, the session waits for the agent's completion, the data
// channel is shut down and the agent is told to finish the package.

#include "engine/session/session.h"

// Called with the lists lock held (after a file's completion processing) or
// by the receive side; takes the stats lock and the control lock inside it.
void session_check_completion(session* session);
