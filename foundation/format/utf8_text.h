#pragma once
// Well-formed UTF-8, as JSON writers and readers take it, and a form of any
// bytes that is: names that come from a file system are bytes, and a JSON
// writer turns the bytes of such a name that are no UTF-8 into other
// characters, so what is read back names another file.
//
// The escaped form keeps every well-formed sequence as it is and writes each
// other byte, and each "%", as "%" and two upper-case hex digits:
// "caf\xE9 100%.txt" is "caf%E9 100%25.txt".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utf8_text {

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0
// when it starts none (a stray continuation byte, a lead byte UTF-8 never
// uses, a sequence cut short, an overlong form, a surrogate or a code point
// above U+10FFFF) or `bytes` is empty.
std::size_t sequenceLength(std::string_view bytes);

// Whether every byte belongs to a well-formed sequence.
bool isWellFormed(std::string_view bytes);

// The escaped form of `bytes`: well-formed UTF-8.
std::string escape(std::string_view bytes);

// The bytes of an escaped form; none when a "%" is not followed by two hex
// digits.
std::optional<std::string> unescape(std::string_view escaped);

}  // namespace utf8_text
