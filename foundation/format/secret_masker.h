#pragma once
// The one masker for texts that reach a log line: REST answers, commands,
// payloads, link frames. The value of every member whose name is on the deny
// list (keys, passwords, tokens, user credentials, storage and service data,
// file encryption settings) becomes "******", at any depth, also inside JSON held in string values,
// escaped once or more. A string value that starts like a document and is
// none is only summarised by its size: no scan can tell where a secret in
// broken text ends. Other string values, and a text that is not JSON, are
// scanned for such members all the same.

#include <string>
#include <string_view>

namespace secrets {

// Whether a member of this name is masked.
bool isMaskedMemberName(std::string_view name);

// The text with every masked member's value replaced by "******". A JSON
// document comes back written compactly; in other text (an error's words
// around a document) control bytes come back escaped ("\x1b").
std::string maskJsonText(const std::string& text);

// For a text received on the link (a frame, a command's payload): a JSON
// document as maskJsonText gives it, any other text as notJson does. Broken
// link text may hold a secret no scan can delimit.
std::string maskLinkText(const std::string& text);

// "<N bytes that are not JSON>".
std::string notJson(const std::string& text);

// Control bytes (NUL included) as "\xNN": text from outside stays one line
// of the log and sends no terminal commands.
std::string escapeControls(const std::string& text);

}  // namespace secrets
