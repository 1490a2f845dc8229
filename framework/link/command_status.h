#pragma once
// The status a command's answer carries on the local link: one word on the
// wire ("status"). The link itself writes two of them (an answer not yet
// given is "error", one that never came "timeout") and reads an answer
// without a status as "ok", so the words live here, under every program that
// sends or answers commands. A word from a peer that names none of these is
// `other`.

#include <string>

enum class CommandStatus { ok, error, timeout, other };

namespace command_status {

// The wire word of `status`; empty for `other`.
const char* word(CommandStatus status);

// The status a wire word names; `other` for any other text.
CommandStatus of(const std::string& word);

}  // namespace command_status
