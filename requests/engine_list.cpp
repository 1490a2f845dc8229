/*
 * Splits a list text into names and decodes their escapes. Splitting comes first, so a decoded
 * line feed stays inside its entry.
 */
#include "requests/engine_list.h"

#include <strings.h>

namespace engine_list {

namespace {

// The character the escape at `at` stands for, or 0 when there is none.
char escapeAt(const std::string& text, std::size_t at, std::size_t end) {
  // The escape must lie wholly before `end`, or it would take characters from the separator or the
  // next entry.
  if (end - at < 4 || text[at] != '\\' || text[at + 1] != 'x') return 0;
  const char* digits = text.c_str() + at + 2;
  if (strncasecmp(digits, "5c", 2) == 0) return '\\';
  if (strncasecmp(digits, "0d", 2) == 0) return '\r';
  if (strncasecmp(digits, "0a", 2) == 0) return '\n';
  return 0;
}

}  // namespace

std::vector<std::string> entries(const std::string& list) {
  const std::string text = list.substr(0, list.find('\0'));
  std::vector<std::string> found;
  std::size_t position = 0;
  while (position < text.size()) {
    // The longest separator wins for the whole rest, even if a shorter one comes earlier: a\nb\\nc
    // gives "a\nb" and "c".
    std::size_t end = text.find("\\\\n", position);
    std::size_t skip = 3;
    if (end == std::string::npos) end = text.find("\\n", position), skip = 2;
    if (end == std::string::npos) end = text.find('\n', position), skip = 1;
    if (end == std::string::npos) end = text.size(), skip = 0;
    if (end > position) {
      std::string entry;
      for (std::size_t i = position; i < end; ++i) {
        const char decoded = escapeAt(text, i, end);
        entry += decoded != 0 ? decoded : text[i];
        // With the loop's own step this passes the four characters of the escape; the decoded one
        // is not scanned again.
        if (decoded != 0) i += 3;
      }
      found.push_back(entry);
    }
    position = end + skip;
  }
  return found;
}

}  // namespace engine_list
