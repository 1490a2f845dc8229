// libFuzzer target for the manifest document the user program reads back from
// a file any program may have written: any text is either refused or taken
// as an object, and what it writes of that object reads again and writes the
// same text a second time.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "user/portal/manifest_object.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ManifestObject manifest(std::string("/nonexistent/manifest.json"));
  if (!manifest.parse(std::string(reinterpret_cast<const char*>(data), size))) {
    check(manifest.getManifest().isNull());
    return 0;
  }
  check(manifest.getManifest().isObject());
  check(manifest.hasManifestEndpoint() == !manifest.getManifestEndpoint().empty());
  manifest.isCompleted();
  manifest.getManifestToken();

  const std::string written = manifest.toString();
  ManifestObject again(std::string("/nonexistent/again.json"));
  check(again.parse(written));
  const std::string rewritten = again.toString();
  ManifestObject third(std::string("/nonexistent/third.json"));
  check(third.parse(rewritten));
  check(third.toString() == rewritten);
  check(again.isCompleted() == third.isCompleted());
  check(again.getManifestEndpoint() == third.getManifestEndpoint());

  // Completing it keeps it an object that reads back.
  third.setTransferId("7");
  third.setManifestEndpoint("https://demo.dovrane.example/m");
  third.setManifestToken("t");
  third.setDestinationFolder("/d");
  ManifestObject completed(std::string("/nonexistent/completed.json"));
  check(completed.parse(third.toString()));
  check(completed.getManifestEndpoint() == "https://demo.dovrane.example/m");
  check(completed.getManifestToken() == "t");
  return 0;
}
