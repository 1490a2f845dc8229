/*
 * Cuts values out of the update-info text and turns version strings into numbers that can be
 * compared, printed and matched against file names. The version functions rest on parseVersion:
 * normalising prints its result, comparing pads it with zeros, and the file-name test checks the
 * spelling strictly before it compares normal forms. Text that cannot be parsed shows up as an
 * empty result, false or -1, not as an exception.
 */
#include "framework/process_control/update_info_parser.h"

#include <limits>
#include <optional>
#include <stdexcept>

namespace UpdateInfoParser {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// As atoi reads a component (leading whitespace, a sign, the digits up to the
// first other byte), but refusing a negative value or one beyond 32 bits.
std::optional<std::uint32_t> component(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && isSpace(text[at])) ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    if (text[at] == '-') return std::nullopt;
    ++at;
  }
  std::uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    // Checking after each digit also keeps the 64-bit value from overflowing: 4294967295 passes,
    // 4294967296 is refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  // Without digits the value is still 0, and trailing text is ignored: "7rc1" gives 7.
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// A missing start tag gives an empty string; a missing end tag gives everything after the start
// tag.
std::string extractTag(const std::string& document, const std::string& tag) {
  const std::string start = "<" + tag + ">";
  const std::size_t found = document.find(start);
  if (found == std::string::npos) return {};
  const std::size_t begin = found + start.size();
  const std::size_t end = document.find("</" + tag + ">", begin);
  return document.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string removeWhitespace(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!isSpace(c)) out += c;
  }
  return out;
}

// With whitespace gone, "<version> 1.2 </version>" gives "1.2". The "<" in the search keeps
// "minimum-version" from matching.
std::string getVersion(const std::string& document) {
  return extractTag(removeWhitespace(document), "version");
}

std::string getMinimumVersion(const std::string& document) {
  return extractTag(removeWhitespace(document), "minimum-version");
}

std::int32_t getIntTag(const std::string& document, const std::string& tag) {
  try {
    // stoi skips leading whitespace, so the document need not be stripped first; an absent element
    // gives an empty string, which throws invalid_argument.
    return static_cast<std::int32_t>(std::stoi(extractTag(document, tag)));
  } catch (const std::logic_error&) {  // invalid_argument, out_of_range
    return -1;
  }
}

std::vector<std::uint32_t> parseVersion(const std::string& text) {
  std::vector<std::uint32_t> components;
  std::string rest = text;
  while (!rest.empty() && components.size() < 3) {
    const std::size_t dot = rest.find('.');
    const std::string piece = rest.substr(0, dot);
    rest = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
    const std::optional<std::uint32_t> value = component(piece);
    if (!value) return {};
    components.push_back(*value);
  }
  return components;
}

std::string joinVersion(const std::vector<std::uint32_t>& components) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(components[i]);
  }
  return out;
}

std::string normalizeVersion(const std::string& text) { return joinVersion(parseVersion(text)); }

// Compares numbers, not text, so "1.10" is newer than "1.9". The left side is tested first, so two
// invalid versions give false.
bool isNewerVersion(const std::string& a, const std::string& b) {
  const std::vector<std::uint32_t> left = parseVersion(a);
  if (left.empty()) return false;
  const std::vector<std::uint32_t> right = parseVersion(b);
  if (right.empty()) return true;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint32_t x = i < left.size() ? left[i] : 0;
    const std::uint32_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool isUpdateFileName(const std::string& name, const std::string& version) {
  const std::string prefix = kUpdateFilePrefix;
  const std::string extension = kUpdateFileExtension;
  // Requiring more than prefix plus extension leaves at least one character for the version and
  // keeps the length computed below from wrapping.
  if (name.size() <= prefix.size() + extension.size() ||
      name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
    return false;
  }
  const std::string middle =
      name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
  // Each dot must follow a digit, and so must the end: "1..2" fails at its second dot, "1." after
  // the loop.
  std::size_t components = 1;
  bool digitSeen = false;
  for (char c : middle) {
    if (c == '.') {
      if (!digitSeen) return false;
      ++components;
      digitSeen = false;
    } else if (c >= '0' && c <= '9') {
      digitSeen = true;
    } else {
      return false;
    }
  }
  if (!digitSeen || components > 3) return false;
  // Leading zeros vanish, so "01.2" matches "1.2", but no zeros are added, so "1.2" does not match
  // "1.2.0". A component beyond 32 bits normalises to an empty string and is refused.
  const std::string normal = normalizeVersion(middle);
  return !normal.empty() && normal == normalizeVersion(version);
}

bool isSafeLocation(const std::string& location) {
  if (location.empty()) return true;  // the server's root
  std::size_t start = 0;
  // The bound includes the size itself so that a trailing slash is seen as an empty segment: for
  // "a/" the second pass starts at 2, the length, and refuses it.
  while (start <= location.size()) {
    const std::size_t slash = location.find('/', start);
    const std::string segment =
        location.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '%' || c == '?' || c == '#' ||
          c == '\\') {
        return false;
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace UpdateInfoParser
