/*
 * Splits a URL's text into protocol, host, port, path and query, and builds the request target,
 * the host header and whole URLs from those parts. The constructor parses once and throws on
 * malformed text. add_query maintains the query twice, as written and percent-encoded, while the
 * path is encoded only when a result is built.
 */
#include "net/rest/url.h"

#include <algorithm>
#include <stdexcept>

namespace rest {

// Kept as they are by percent_encode besides ASCII letters and digits; the path set adds "/" so
// that its segments stay separate.
const std::string url::unreserved = "-.~_";
const std::string url::path_unreserved = "-.~_/";

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A host goes into the request's "host" header and the connect call as it
// stands, so nothing that could end a header line or a word may pass.
void check_host(const std::string& host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) throw std::invalid_argument("invalid host");
  }
}

// Hex digits, colons and the dots of an embedded IPv4 address, at least one
// colon: nothing else may stand between the brackets.
bool is_ipv6_text(const std::string& text) {
  if (text.find(':') == std::string::npos) return false;
  return text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
}

}  // namespace

url::url() = default;

url::url(const std::string& text) : text_(text), protocol_() { parse(); }

void url::parse() {
  const std::size_t separator = text_.find("://");
  if (separator == std::string::npos) throw std::invalid_argument("no protocol specified");

  protocol_ = text_.substr(0, separator);
  if (protocol_ == "https") {
    port_ = 443;
    secure_ = true;
  }
  const std::string rest = text_.substr(separator + 3);
  const std::size_t question = rest.find('?');
  location_ = rest.substr(0, question);

  host_ = location_.substr(0, location_.find('/'));
  std::size_t colon = host_.find(':');
  if (host_.rfind('[', 0) == 0) {
    // An IPv6 literal: its colons are the address's, the port follows "]".
    const std::size_t close = host_.find(']');
    if (close == std::string::npos || !is_ipv6_text(host_.substr(1, close - 1)))
      throw std::invalid_argument("invalid host");
    // For "[::1]:8443" `close` is 4 and `colon` 5. Removing the brackets gives "::1:8443", and
    // taking 2 off the index for the two lost characters makes it 3, the colon before the port.
    colon = close + 1 < host_.size() ? close + 1 : std::string::npos;
    if (colon != std::string::npos && host_[colon] != ':')
      throw std::invalid_argument("invalid host");
    host_ = host_.substr(1, close - 1) + host_.substr(close + 1);
    if (colon != std::string::npos) colon -= 2;
  }
  const bool port_written = colon != std::string::npos;
  if (port_written) {
    // stoi throws when no digits follow, as in "h:".
    const int port = std::stoi(host_.substr(colon + 1));
    // Tested before the narrowing cast, which would turn 70000 into 4464.
    if (port < 0 || port > 65535) throw std::out_of_range("port out of range");
    port_ = static_cast<std::uint16_t>(port);
    host_.erase(colon);
  }
  check_host(host_);

  const std::size_t slash = location_.find('/');
  path_ = slash == std::string::npos ? "/" : location_.substr(slash);
  if (path_.empty()) path_ = "/";
  // The query is kept also when a port is not followed by a path ("h:8443?x=1").
  if (question != std::string::npos) add_query(rest.substr(question + 1));

  if (!port_written && location_.find('/') == std::string::npos) {
    location_ += "/";
    path_ = "/";
  }
}

// Appends to what is there, so it can be called repeatedly. The text counts as not yet encoded: "a
// b=1&c" adds "a%20b=1&c=", and a "%" becomes "%25".
void url::add_query(const std::string& query) {
  query_ = query_.empty() ? query : query_ + "&" + query;
  std::string separator = encoded_query_.empty() ? "" : "&";
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(start, end - start);
    // Only the first "=" separates name from value; a later one is encoded, so "a=b=c" gives
    // "a=b%3Dc".
    const std::size_t equals = part.find('=');
    if (equals == std::string::npos) {
      encoded_query_ += separator + encode(part) + "=";
    } else {
      encoded_query_ += separator + encode(part.substr(0, equals)) + "=" + encode(part.substr(equals + 1));
    }
    separator = "&";
    start = end + 1;
  }
}

std::string url::percent_encode(const std::string& text, const std::string& keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes above 0x7f index the hex table correctly: "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : text) {
    if (is_ascii_alnum(c) || (c != '\0' && keep.find(static_cast<char>(c)) != std::string::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

std::string url::encode(const std::string& text) const { return percent_encode(text, unreserved); }

std::string url::host_text() const {
  // Puts back the brackets that parse removed; without them the address's colons would run into
  // the one before the port.
  return host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
}

std::string url::authority() const { return host_text() + ":" + std::to_string(port_); }

std::string url::host_header() const {
  const std::uint16_t scheme_default = secure_ ? 443 : 80;
  // With https, port 443 gives "h" and port 8443 gives "h:8443".
  return port_ == scheme_default ? host_text() : authority();
}

std::string url::resource() const {
  std::string target = percent_encode(path_, path_unreserved);
  // The query was encoded piece by piece in add_query; encoding it again here would turn its "&",
  // "=" and "%" into data.
  if (!encoded_query_.empty()) target += "?" + encoded_query_;
  return target;
}

const std::string& url::to_string() { return rebuild(false); }

const std::string& url::to_encoded_string() { return rebuild(true); }

const std::string& url::rebuild(bool encoded) {
  if (secure_) protocol_ = "https";
  if (path_.empty()) path_ = "/";
  text_ = protocol_ + "://" + authority();
  text_ += encoded ? percent_encode(path_, path_unreserved) : path_;
  const std::string& query = encoded ? encoded_query_ : query_;
  if (!query.empty()) text_ += "?" + query;
  return text_;
}

}  // namespace rest
