#pragma once
// Standard base64: the RFC 4648 alphabet with "=" padding and no line breaks,
// however long the input. Every part of the programs that encodes or decodes
// base64 uses this one (encrypted configuration values, message content).
//
// Decoding takes blanks and line breaks between the characters, as wrapped
// base64 from elsewhere has them, and never reports an error: text that is not
// valid base64 (a character outside the alphabet, a missing or misplaced "=",
// text after the padding) gives no bytes at all rather than some that the
// text does not spell.
//
// A file or wire field that must be exact base64 (a stored salt or hash, a
// cookie, an encrypted password) is read with decodeStrict instead, which
// takes nothing but the alphabet and says when the text is not base64.
//
// Keeps no state: one instance serves any number of calls, from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SSLhelper {

class base64 {
 public:
  std::string encodeBytes(const unsigned char* bytes, std::size_t length) const;
  // The text's bytes; an empty text gives an empty result.
  std::string encode(const std::string& text) const;
  // Replaces the contents of `bytes` with the decoded bytes; an empty text
  // leaves them as they are.
  void decodeBytes(const std::string& text, std::vector<unsigned char>& bytes) const;
  std::string decode(const std::string& text) const;
  // Nothing for a text that is not strict base64: empty, a length that is not
  // a multiple of four, a character outside the alphabet (blanks included),
  // or padding anywhere but in the last two places.
  std::optional<std::string> decodeStrict(std::string_view text) const;
};

}  // namespace SSLhelper
