/*
 * Keeps one entry per lower-cased name, so look-ups ignore case, and converts the entries to and
 * from their form on the wire. Setting a header refuses malformed input outright, while reading is
 * more lenient with the peer: it skips lines without a colon and has rules for repeated names.
 */
#include "net/rest/http_headers.h"

#include <cctype>
#include <stdexcept>

#include "net/rest/net/network_error.h"
#include "net/rest/net/tcp_iostream.h"

namespace rest {

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // A colon or line break inside a name would move the point where a reader splits the line.
    if (c <= 0x20 || c == 0x7f || c == ':') return false;
  }
  return true;
}

bool valid_value(const std::string& value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. A line
  // break in a value would start a new header line.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

std::string& trim(std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && is_blank(text[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && is_blank(text[begin])) ++begin;
  text = text.substr(begin, end - begin);
  return text;
}

void http_headers::set(const std::string& name, const std::string& value) {
  if (!valid_name(name) || !valid_value(value)) throw std::invalid_argument("invalid header");
  entries_[lower(name)] = value;
}

std::string http_headers::get(const std::string& name) const {
  auto found = entries_.find(lower(name));
  return found == entries_.end() ? std::string() : found->second;
}

void http_headers::write(std::ostream& out) const {
  for (const auto& [name, value] : entries_) out << name << ": " << value << "\r\n";
  out << "\r\n";
  out.flush();
}

// True means the empty line was reached; false means the stream ended first. Fields read before
// that stay stored.
bool http_headers::read(std::istream& in) {
  if (in.eof()) return false;
  std::string line;
  std::size_t lines = 0;
  while (true) {
    net::read_line(in, line);
    if (in.eof() && line.empty()) return false;
    trim(line);
    if (line.empty()) return true;
    if (++lines > max_count) throw net::network_error("too many header lines");
    const std::size_t colon = line.find(':');
    // Such a line has already been counted, so it still uses up part of max_count.
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    trim(name);
    std::size_t first = 0;
    while (first < value.size() && is_blank(value[first])) ++first;
    // Trailing blanks went when the whole line was trimmed, so only the leading ones are left.
    value.erase(0, first);
    // emplace leaves an existing entry alone, so the earlier value is still there to compare.
    // "gzip" followed by "chunked" becomes "gzip, chunked" for transfer-encoding; an equal second
    // content-length passes, and for other names the last value wins.
    auto [entry, added] = entries_.emplace(name, value);
    if (added) continue;
    // Two lengths that differ leave the body's end to a guess; two codings
    // are one list, as the peer's intermediaries read them.
    if (name == "content-length" && entry->second != value)
      throw net::network_error("conflicting content-length");
    if (name == "transfer-encoding") {
      entry->second += ", " + value;
    } else {
      entry->second = value;
    }
  }
}

void http_headers::for_each(
    const std::function<void(const std::string&, const std::string&)>& visit) const {
  for (const auto& [name, value] : entries_) visit(name, value);
}

}  // namespace rest
