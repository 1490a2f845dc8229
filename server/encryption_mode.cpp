#include "server/encryption_mode.h"

namespace brevanto::server {

std::optional<EncryptionMode> encryption_mode_from_word(std::string_view word) {
  if (word == "high") return EncryptionMode::high;
  if (word == "none") return EncryptionMode::none;
  if (word == "off") return EncryptionMode::off;
  return std::nullopt;
}

const char* encryption_mode_word(EncryptionMode mode) {
  switch (mode) {
    case EncryptionMode::high:
      return "high";
    case EncryptionMode::none:
      return "none";
    case EncryptionMode::off:
      return "off";
  }
  return "unknown";
}

}  // namespace brevanto::server
