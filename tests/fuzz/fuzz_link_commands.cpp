// libFuzzer target for the payloads of the link's commands as the receiving
// program reads them: a transfer named by a payload (in UTF-8, as the
// written documents carry text) travels again as the same transfer, and a bandwidth is taken only from decimal digits or a
// whole non-negative number, never guessed from anything else (reading such
// a value as 0 would lift the throttle the user set).

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/value.h>

#include "foundation/format/json_forms.h"
#include "requests/link_commands.h"
#include "tests/fuzz/utf8.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value payload;
  if (!json_forms::read(std::string(reinterpret_cast<const char*>(data), size), payload)) return 0;

  const TransferRef ref = TransferRef::read(payload);
  Json::Value again;
  check(json_forms::read(ref.toText(), again));
  if (validUtf8(ref.transferId)) check(TransferRef::read(again).transferId == ref.transferId);

  const BandwidthChange change = BandwidthChange::read(payload);
  check(change.transferId == ref.transferId);
  if (!change.bandwidth) return 0;
  const Json::Value& value = payload["bandwidth"];
  if (value.isString()) {
    check(allDigits(value.asString()));
  } else {
    check(value.isUInt64() && change.bandwidth->bitsPerSecond() == value.asUInt64());
  }
  // The value travels on as a number and reads back the same.
  Json::Value sent(Json::objectValue);
  sent["bandwidth"] = Json::UInt64(change.bandwidth->bitsPerSecond());
  const auto back = BandwidthChange::readBandwidth(sent["bandwidth"]);
  check(back && back->bitsPerSecond() == change.bandwidth->bitsPerSecond());
  return 0;
}
