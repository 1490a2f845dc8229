// TransferError's view of the engine's exit codes: the engine keeps the names.

#include "engine/runtime/errcode.h"
#include "engine/session/session_control.h"
#include "transferlib/transfer_error.h"

namespace Brevanto::Dvt {

std::string TransferError::exitCodeName(int exitCode) { return exit_code_name(exitCode); }

bool TransferError::isMissingFilesExit(int exitCode) {
  return exitCode == SESSION_EXIT_MISSING_FILE;
}

}  // namespace Brevanto::Dvt
