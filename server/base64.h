#pragma once
// Standard base64 with "=" padding and no line breaks, as the users file and
// the "userdata" line carry it.

#include <optional>
#include <string>
#include <string_view>

namespace brevanto::server {

std::string encode_base64(std::string_view bytes);

// Nothing for a text that is not strict base64 (wrong length, a character
// outside the alphabet, padding anywhere but at the end).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace brevanto::server
