/*
 * Gathers parameter text up to a size limit, then decodes it into a map in one left-to-right scan.
 */
#include "server/pqz_block.h"

namespace brevanto::server {

bool PqzBlock::add_chunk(std::string_view chunk) {
  // The subtraction cannot wrap, as text_ never exceeds kMaxSize; an exact fit is accepted.
  if (chunk.size() > kMaxSize - text_.size()) return false;
  text_.append(chunk);
  return true;
}

std::optional<std::string> PqzBlock::parse(std::map<std::string, std::string>& entries) const {
  if (text_.find('\0') != std::string::npos) return "the parameter block holds a NUL byte";
  std::string entry;
  size_t count = 0;
  for (size_t i = 0; i < text_.size();) {
    // Tested before the end mark; otherwise the first backslash would be copied and the other two
    // characters would end the entry early.
    if (text_.compare(i, 3, "\\\\n") == 0) {  // an escaped line break inside a value
      entry += '\n';
      i += 3;
      continue;
    }
    if (text_.compare(i, 2, "\\n") != 0) {
      entry += text_[i++];
      continue;
    }
    i += 2;
    ++count;
    size_t equals = entry.find('=');
    if (equals == std::string::npos) return "entry " + std::to_string(count) + " has no '='";
    if (equals == 0) return "entry " + std::to_string(count) + " has no name";
    for (size_t k = 0; k < equals; ++k) {
      if (static_cast<unsigned char>(entry[k]) < 0x20 || entry[k] == 0x7f) {
        return "entry " + std::to_string(count) + " has a control character in its name";
      }
    }
    // Splits at the first '=', so "a=b=c" stores "b=c" under "a"; entries stored before a later
    // fault stay in the map.
    entries[entry.substr(0, equals)] = entry.substr(equals + 1);
    entry.clear();
  }
  if (!entry.empty()) return "the parameter block does not end with an entry's end mark";
  return std::nullopt;
}

}  // namespace brevanto::server
