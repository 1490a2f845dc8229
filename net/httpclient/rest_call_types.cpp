/*
 * Turns a RestCallType into readable text by using the enum's number as an index into a constant
 * table, so the order of the table must follow the enum's numbers.
 */
#include "net/httpclient/rest_call_types.h"

#include <array>
#include <cstddef>

namespace rest_call_types {

namespace {

// clang-format off
constexpr std::array<const char*, 17> kNames = {
    "DOWNLOAD UPDATE FILE",             // 0
    "TRANSFER CONFIG FOR DOWNLOAD",     // 1
    "TRANSFER CONFIG FOR UPLOAD",       // 2
    "GOOGLE ANALYTICS DOWNLOAD STATS",  // 3
    "GET LATEST VERSION",               // 4
    "INVALIDATE TOKEN",                 // 5
    "READ CONFIGURATION",               // 6
    "VALIDATE TOKEN",                   // 7
    "DOVRANE SVC TRANSFER ID",          // 8
    "TRANSFER PROGRESS STATS",          // 9
    "TRANSFER MANIFEST",                // 10
    "TRANSFER STATUS EVENT: STARTED",   // 11
    "POST TRANSFER EVENT",              // 12
    "CREATE CONTROL CHANNEL",           // 13
    "METADATA",                         // 14
    "POST TELEMETRY",                   // 15
    "KAVL",                             // 16
};
// Checks the length only: 17 names for kavl = 16. A kind added after kavl has to replace it here,
// and two swapped names would still compile.
static_assert(kNames.size() == static_cast<std::size_t>(RestCallType::kavl) + 1);
// clang-format on

}  // namespace

std::string name(RestCallType callType) {
  const auto number = static_cast<std::int32_t>(callType);
  // The sign is tested before the cast to std::size_t; -1 and 17 both get the fallback text.
  if (number < 0 || static_cast<std::size_t>(number) >= kNames.size())
    return "UNKNOWN REST CALL TYPE";
  return kNames[static_cast<std::size_t>(number)];
}

}  // namespace rest_call_types
