#pragma once
// rest::http_headers: the header block of one request or response. Names are
// stored lower-cased and written in ascending byte order, one value per name;
// the order in the map is the order on the wire.

#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>

namespace rest {

// Removes blanks (space, \t, \n, \v, \f, \r) at both ends, in place.
std::string& trim(std::string& text);

class http_headers {
 public:
  // Most header lines a block read from a peer may hold.
  static constexpr std::size_t max_count = 128;

  // Stores or replaces. An empty name, a name with blanks, control characters
  // or ":", or a value with CR, LF or NUL would change the block on the wire:
  // they throw std::invalid_argument "invalid header".
  void set(const std::string& name, const std::string& value);
  // The value, or "" when the name is absent.
  std::string get(const std::string& name) const;

  // Every header as "name: value\r\n", the empty line, then a flush.
  void write(std::ostream& out) const;

  // Reads a block up to its empty line: lines without ":" are skipped, a
  // repeated name keeps its last value, except that repeated
  // "transfer-encoding" lines join into one list. True when the empty line
  // was seen (a false answer means the stream ended inside the block). A line
  // longer than rest::net::max_line_length, more than max_count lines or two
  // different "content-length" values throw rest::net::network_error.
  bool read(std::istream& in);

  void for_each(const std::function<void(const std::string&, const std::string&)>& visit) const;

 private:
  std::map<std::string, std::string> entries_;
};

}  // namespace rest
