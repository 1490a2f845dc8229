#pragma once
// The kinds of REST call the programs make, by the number a caller puts in
// its RestCallInfo; the HTTP client module names them in its log lines.

#include <cstdint>
#include <string>

namespace rest_call_types {

// The kind's name, or "UNKNOWN REST CALL TYPE".
std::string name(std::int32_t callType);

}  // namespace rest_call_types
