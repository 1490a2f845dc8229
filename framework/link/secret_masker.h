#pragma once
// The one masker for texts that reach a log line on the local link: commands,
// payloads, link frames. The value of every member whose name is on the deny
// list (keys, passwords, tokens, user credentials, storage and service data,
// file encryption settings) becomes "******", at any depth, also inside JSON
// held in string values, escaped once or more. A text that is not JSON is scanned for such members
// all the same, so a broken document does not slip through.

#include <string>
#include <string_view>

namespace secrets {

// Whether a member of this name is masked.
bool isMaskedMemberName(std::string_view name);

// The text with every masked member's value replaced by "******". A JSON
// document comes back written compactly.
std::string maskJsonText(const std::string& text);

}  // namespace secrets
