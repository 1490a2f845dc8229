#include "foundation/format/byte_formatter.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

namespace {

struct Unit {
  std::uint64_t divisor;
  const char* text;
};

// Largest first; a count below the last entry's divisor is written in bytes.
constexpr Unit kUnits[] = {
    {1ULL << 40, " TB"},
    {1ULL << 30, " GB"},
    {1ULL << 20, " MB"},
    {1ULL << 10, " KB"},
};

// Past this many decimals a double holds no further digits, and a larger power
// of ten would overflow into "inf" or "nan".
constexpr unsigned kMaxDecimals = 15;

}  // namespace

std::string ByteFormatter::formatBytes(std::uint64_t bytes, unsigned decimals) const {
  for (const Unit& unit : kUnits) {
    if (bytes < unit.divisor) continue;
    double scale = std::pow(10.0, std::min(decimals, kMaxDecimals));
    double value = std::round(static_cast<double>(bytes) / static_cast<double>(unit.divisor) * scale) / scale;
    std::ostringstream out;
    // A global locale with digit grouping must not reach the user's numbers.
    out.imbue(std::locale::classic());
    out << value << unit.text;
    return out.str();
  }
  return std::to_string(bytes) + " B";
}

std::string ByteFormatter::formatBits(std::uint64_t bits, unsigned decimals) const {
  return formatBytes(bits / 8, decimals);
}
