/*
 * Keeps one process-wide table from lower-cased host names to destinations. Adding, removing and
 * looking up each lower the name first and hold the same mutex while they touch the table, so
 * threads may mix them. A look-up tries the whole name, then wildcards from the longest suffix to
 * the shortest, then falls back to the host and port it was given.
 */
#include "net/rest/net/connect_to.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>

namespace rest::net {

namespace {

std::mutex overrides_mutex;
// Callers hold overrides_mutex for as long as they use the returned reference.
std::map<std::string, connect_destination>& overrides() {
  static std::map<std::string, connect_destination> table;
  return table;
}

std::string lowered(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

void add_connect_to(const std::string& host, const std::string& to_host, std::uint16_t to_port) {
  // "*." is refused because the look-up forms exactly that key for a name ending in a dot, so it
  // would catch every such name.
  if (host.empty() || host == "*." || to_host.empty() || to_port == 0) {
    throw std::invalid_argument("connect-to needs a host name, a destination and a port");
  }
  std::lock_guard<std::mutex> lock(overrides_mutex);
  // A second call for the same name replaces its destination.
  overrides()[lowered(host)] = connect_destination{to_host, to_port};
}

void remove_connect_to(const std::string& host) {
  std::lock_guard<std::mutex> lock(overrides_mutex);
  overrides().erase(lowered(host));
}

connect_destination connect_destination_of(const std::string& host, std::uint16_t port) {
  const std::string name = lowered(host);
  std::lock_guard<std::mutex> lock(overrides_mutex);
  const auto& table = overrides();
  if (table.empty()) return {host, port};
  if (auto exact = table.find(name); exact != table.end()) return exact->second;
  // The nearest wildcard first: "*.a.b.c", then "*.b.c", then "*.c".
  for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    if (auto wildcard = table.find("*" + name.substr(dot)); wildcard != table.end())
      return wildcard->second;
  }
  return {host, port};
}

}  // namespace rest::net
