// libFuzzer target for the update-info document and version numbers, with
// their properties: normalising is idempotent, a normal form compares equal
// to its source, no two versions are each newer than the other, and every
// value read stays within the document.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/process_control/update_info_parser.h"

using namespace UpdateInfoParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\n');
  const std::string a = text.substr(0, split);
  const std::string b = split == std::string::npos ? std::string() : text.substr(split + 1);

  const std::string normal = normalizeVersion(a);
  if (normalizeVersion(normal) != normal) std::abort();
  if (isNewerVersion(a, b) && isNewerVersion(b, a)) std::abort();
  if (isNewerVersion(a, normal) || isNewerVersion(normal, a)) std::abort();
  if (parseVersion(a).size() > 3) std::abort();

  for (const char* tag : {"version", "file", "location", "sha256", "expiry-days"}) {
    if (extractTag(text, tag).size() > text.size()) std::abort();
  }
  getVersion(text);
  getMinimumVersion(text);
  getIntTag(text, "expiry-days");
  isUpdateFileName(a, b);
  isSafeLocation(a);
  return 0;
}
