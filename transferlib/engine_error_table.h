#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "transferlib/transfer_error.h"
#include "transferlib/transfer_state_event.h"

namespace Brevanto::Dvt {

// One engine message number that becomes a transfer error, with the message
// the user sees (empty: the engine's own text is shown).
struct EngineErrorEntry {
  int32_t number;
  TransferErrorType type;
  const char* message;
};

// Ends with number -1.
extern const EngineErrorEntry kEngineErrorTable[];

using EngineErrorMap = std::map<int32_t, EngineErrorEntry>;

// The table by number; a repeated number keeps its first row.
EngineErrorMap buildEngineErrorMap();
std::optional<EngineErrorEntry> findEngineError(const EngineErrorMap& map, int32_t number);

// The error an engine message raises for a transfer in `state`, or nullptr:
// numbers outside the table raise none, and the connection messages count
// only in the state they describe (lost links while connected, failed
// connects until then).
std::shared_ptr<TransferError> errorForEngineMessage(const EngineErrorMap& map, int32_t number,
                                                     const std::string& engineText,
                                                     TransferState state,
                                                     const std::string& transferId);

// The error a lost connection raises in any state (a read or write failure
// on a channel, a channel the server closed, a heartbeat missed), with the engine's text, which
// names the channel and why; nullptr for other numbers. The transfer shows it when the attempt
// fails and nothing else said why.
std::shared_ptr<TransferError> lostConnectionError(int32_t number, const std::string& engineText,
                                                   const std::string& transferId);

}  // namespace Brevanto::Dvt
