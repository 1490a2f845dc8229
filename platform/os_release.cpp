/*
 * Builds a one-line system name from KEY=value files. Each value is unquoted first and filtered
 * afterwards, so characters that an escape or quotes let through are still checked. The version is
 * added only to NAME, as PRETTY_NAME stands alone.
 */
#include "platform/os_release.h"

#include <cstring>
#include <fstream>
#include <map>

namespace platform {

namespace {

constexpr std::size_t kMaxValueLength = 128;

// A value as a shell would read it: quotes removed; a backslash escapes "$",
// "\"", "\\" and "`" outside single quotes and is kept before anything else.
std::string unquoted(const std::string& raw) {
  std::string value;
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < raw.size() && raw[i + 1] != '\0' &&
               std::strchr("$\"\\`", raw[i + 1]) != nullptr) {
      // Takes the escaped character as it is, so an escaped quote neither opens nor closes
      // anything: "a\"b" in double quotes gives a"b.
      value += raw[++i];
    } else {
      value += c;
    }
  }
  return value;
}

// Only what can stand in a header's comment.
std::string printable(const std::string& text) {
  std::string out;
  // Unsigned, so that bytes of UTF-8 text from 0x80 up pass; as negative values they would fall
  // below 0x20 and be dropped.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '(' || c == ')') continue;
    out += static_cast<char>(c);
  }
  return out.size() > kMaxValueLength ? out.substr(0, kMaxValueLength) : out;
}

}  // namespace

std::string osReleaseName(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    // A key given twice keeps its last value.
    values[line.substr(0, equals)] = printable(unquoted(line.substr(equals + 1)));
  }
  const std::string name = values["NAME"];
  const std::string version = values["VERSION_ID"];
  if (name.empty()) return values["PRETTY_NAME"];
  return version.empty() ? name : name + " " + version;
}

std::string osReleaseName() {
  const std::string name = osReleaseName("/etc/os-release");
  // The second file is also tried when the first can be read but names nothing.
  return name.empty() ? osReleaseName("/usr/lib/os-release") : name;
}

}  // namespace platform
