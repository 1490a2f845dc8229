#pragma once
// The encryption modes a peer asks for in its connect line. "high" runs the
// whole exchange under TLS; "none" authenticates the server but sends
// everything readable; "off" drops TLS after the handshake.

#include <optional>
#include <string_view>

namespace brevanto::server {

enum class EncryptionMode { high, none, off };

// "high", "none" or "off"; nothing for any other word.
std::optional<EncryptionMode> encryption_mode_from_word(std::string_view word);
const char* encryption_mode_word(EncryptionMode mode);

}  // namespace brevanto::server
