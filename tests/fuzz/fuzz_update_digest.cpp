// libFuzzer target for the digest text of an update (from the update
// information and the signed statement): a text is taken only when it is 64
// hexadecimal characters, and the bytes taken are the ones it spells, so the
// digest compared with the archive's is the one that was signed.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/process_control/update_signature.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

bool hexText(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  update_signature::Sha256 digest{};
  const bool taken = update_signature::parseDigest(text, digest);
  check(taken == hexText(text));
  check(taken == update_signature::isDigestText(text));
  if (!taken) return 0;
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  check(update_signature::toHex(digest) == lower);
  update_signature::Sha256 again{};
  check(update_signature::parseDigest(update_signature::toHex(digest), again) && again == digest);
  return 0;
}
