#pragma once
// Ending a transfer with a completion code: every session module that meets
// a fatal condition ends the transfer here. The first code recorded stays.

#include "engine/session/session.h"

// Completion codes the session modules end a transfer with (names in
// exit_code_name).
enum {
  SESSION_EXIT_SUCCESS = 0,
  SESSION_EXIT_MEMORY = 12,        // MEMORY_ALLOCATION_ERROR
  SESSION_EXIT_TLS = 15,           // Authentication error
  SESSION_EXIT_MISSING_FILE = 17,  // MISSING_FILE_ERROR or FILE_NOT_FOUND_ERROR
  SESSION_EXIT_INTERNAL = 22,      // INTERNAL_ERROR
  SESSION_EXIT_AUTHORIZATION = 33,
  SESSION_EXIT_COMMUNICATION = 38,  // the protocol-error code
  SESSION_EXIT_CONNECTION = 41,
  SESSION_EXIT_CANCELLED = 59,
  SESSION_EXIT_ZLIB = 62,  // UNDEFINED_ZLIB_ERROR
  SESSION_EXIT_NO_CODE = -1,
};

// Data-channel and control-channel session states while a transfer ends.
enum {
  SESSION_DATA_BEING_TERMINATED = 6,
  SESSION_CONTROL_BEING_TERMINATED = 8,
};

// Ends the transfer once: sets the ended flag, shuts both channels down,
// records code unless it is SESSION_EXIT_NO_CODE or a code is recorded, and
// stops the session's event loop. Safe from any thread, with the control
// lock held or not.
void session_terminate_transfer(session* session, int code);
// 1 once the transfer has ended (the ended flag, read under the control lock).
int session_terminating(session* session);
