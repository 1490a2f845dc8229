#pragma once

#include <string>

namespace Brevanto::Dvt {

// The file encryption setting of a transfer: a JSON object whose "key" (64
// hex digits) and "iv" (32 hex digits) members key AES-256-CTR.
struct FileCryptConfig {
  std::string keyMember = "key";
  std::string ivMember = "iv";
  std::string key;
  std::string iv;

  // Throws std::runtime_error "file encryption config format is wrong" unless
  // the text is an object with string members "key" and "iv". The hex texts
  // are decoded later, by the cipher.
  static FileCryptConfig parse(const std::string& text);
};

}  // namespace Brevanto::Dvt
