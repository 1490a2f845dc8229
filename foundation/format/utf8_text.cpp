/*
 * Walks a byte string one UTF-8 sequence at a time: sequenceLength judges the front of the view,
 * and isWellFormed and escape cut off what it measured until nothing is left. unescape goes the
 * other way byte by byte and does not check that its result is UTF-8, since the bytes that were
 * escaped need not be.
 */
#include "foundation/format/utf8_text.h"

namespace utf8_text {

namespace {

constexpr char kEscape = '%';
constexpr char kHexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::size_t sequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  // The second byte's range excludes overlong forms, surrogates and code
  // points above U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else {
    return 0;
  }
  // The size test has to come first, because at(1) and the loop below index without a bounds
  // check. ED A0 80 stops here: A0 is above the 9F allowed after ED.
  if (bytes.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(k) < 0x80 || at(k) > 0xBF) return 0;
  }
  return length;
}

bool isWellFormed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = sequenceLength(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string escape(std::string_view bytes) {
  std::string escaped;
  escaped.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = sequenceLength(bytes);
    // Only one byte is taken on a failure, so reading resumes at the next one: E2 82 before "a"
    // becomes "%E2%82a".
    if (length == 0 || bytes.front() == kEscape) {
      const auto byte = static_cast<unsigned char>(bytes.front());
      escaped += kEscape;
      escaped += kHexDigits[byte >> 4];
      escaped += kHexDigits[byte & 0x0F];
      bytes.remove_prefix(1);
    } else {
      escaped.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return escaped;
}

std::optional<std::string> unescape(std::string_view escaped) {
  std::string bytes;
  bytes.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != kEscape) {
      bytes += escaped[i];
      continue;
    }
    // Two more characters must follow: in "a%4" i is 1 and i + 2 equals the size 3, so it is
    // refused.
    if (i + 2 >= escaped.size()) return std::nullopt;
    const int high = hexValue(escaped[i + 1]);
    const int low = hexValue(escaped[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return bytes;
}

}  // namespace utf8_text
