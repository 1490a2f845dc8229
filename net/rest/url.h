#pragma once
// rest::url: an absolute URL split the way the HTTP client needs it (scheme,
// host, port, request target) plus the client's percent-encoding. The parser
// splits at fixed separators and never decodes: what the caller wrote is what
// goes out, encoded once.
//
//   rest::url u("https://host/api/items?x=a b&y");
//   u.resource();             // "/api/items?x=a%20b&y="
//   u.to_string();            // "https://host:443/api/items?x=a b&y"

#include <cstdint>
#include <string>

namespace rest {

class url {
 public:
  // Characters percent_encode keeps as they are, besides letters and digits.
  static const std::string unreserved;       // "-.~_"
  static const std::string path_unreserved;  // "-.~_/"

  // "http://" with port 80 and path "/".
  url();
  // Parses `text`. Throws std::invalid_argument "no protocol specified" without
  // "://"; a port that is not a number throws the conversion's exception, one
  // outside 0..65535 std::out_of_range; a host holding blanks or control
  // characters, or brackets around anything but an IPv6 address,
  // std::invalid_argument "invalid host".
  explicit url(const std::string& text);

  const std::string& protocol() const { return protocol_; }
  // The address to connect to: a name, or an IP address without brackets.
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  bool is_secure() const { return secure_; }
  // The host as a URL writes it: an IPv6 address in brackets.
  std::string host_text() const;
  // host_text() and ":port", the port always written (CONNECT, absolute forms).
  std::string authority() const;
  // The "host" header of HTTP/1.1: the port only when it is not the scheme's
  // default (80, or 443 for https).
  std::string host_header() const;
  // Host, optional ":port" and path, without the query.
  const std::string& location() const { return location_; }
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }
  const std::string& encoded_query() const { return encoded_query_; }

  // Origin-form request target: encoded path, then "?" and the encoded query.
  std::string resource() const;

  // Absolute text, port always written; the encoded form encodes path and
  // query. Both rebuild and return the stored text.
  const std::string& to_string();
  const std::string& to_encoded_string();

  // Percent-encodes with the `unreserved` keep set.
  std::string encode(const std::string& text) const;
  // Letters, digits and `keep` stay; every other byte becomes "%XX" (upper case).
  static std::string percent_encode(const std::string& text, const std::string& keep);

  // Appends query parameters ("a=1&b"), each key and value encoded.
  void add_query(const std::string& query);

 private:
  void parse();
  const std::string& rebuild(bool encoded);

  std::string text_;
  std::string location_;
  std::string protocol_ = "http";
  std::string host_;
  std::string path_ = "/";
  std::string query_;
  std::string encoded_query_;
  std::uint16_t port_ = 80;
  bool secure_ = false;
};

}  // namespace rest
