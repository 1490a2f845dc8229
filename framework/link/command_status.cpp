/*
 * Maps statuses to wire words and back; of() compares against word() itself, so each word is
 * spelled once, and an empty text comes back as other.
 */
#include "framework/link/command_status.h"

namespace command_status {

const char* word(CommandStatus status) {
  switch (status) {
    case CommandStatus::ok: return "ok";
    case CommandStatus::error: return "error";
    case CommandStatus::timeout: return "timeout";
    case CommandStatus::other: break;
  }
  return "";
}

CommandStatus of(const std::string& text) {
  for (CommandStatus status : {CommandStatus::ok, CommandStatus::error, CommandStatus::timeout}) {
    if (text == word(status)) return status;
  }
  return CommandStatus::other;
}

}  // namespace command_status
