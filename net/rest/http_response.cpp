#include "net/rest/http_response.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "net/rest/net/network_error.h"
#include "net/rest/net/tcp_iostream.h"

namespace rest {

namespace {

const char kUnexpectedEnd[] = "Unexpected end of file while reading response";
const char kUnexpectedResponse[] = "unexpected response from server";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Only a plain decimal number is a length; anything else (a sign, a list,
// trailing text, a value beyond 63 bits) would make the body's end a guess.
std::int64_t parse_content_length(std::string value) {
  trim(value);
  if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), ::isdigit)) {
    throw net::network_error("invalid content-length");
  }
  return std::stoll(value);
}

// The last transfer coding of the value, lower-cased: "gzip, Chunked" → "chunked".
std::string last_coding(const std::string& value) {
  std::string coding = value.substr(value.rfind(',') == std::string::npos ? 0 : value.rfind(',') + 1);
  return lower(trim(coding));
}

}  // namespace

http_response::http_response(std::shared_ptr<std::istream> stream) : stream_(std::move(stream)) {
  read_head();
  choose_extractor();
}

http_response::http_response(std::shared_ptr<std::istream> stream, headers_only) : stream_(std::move(stream)) {
  read_head();
}

void http_response::read_head() {
  if (!stream_ || stream_->eof()) throw net::network_error(kUnexpectedEnd);
  // Interim answers (100 Continue, 103 Early Hints) come before the real one.
  for (std::size_t interim = 0;; ++interim) {
    read_status_line();
    headers_ = std::make_shared<http_headers>();
    if (!headers_->read(*stream_)) throw net::network_error(kUnexpectedEnd);
    if (status_ < 100 || status_ > 199) break;
    if (interim >= http_headers::max_count) throw std::runtime_error(kUnexpectedResponse);
  }
}

http_response::http_response(std::shared_ptr<std::istream> stream, const std::string& message)
    : stream_(std::move(stream)), reason_(message) {}

http_response::http_response() : reason_("Request Cancelled") {}

http_response::http_response(const http_response& source, std::string body)
    : status_(source.status_),
      version_(source.version_),
      status_text_(source.status_text_),
      reason_(source.reason_),
      headers_(source.headers_),
      extractor_(std::make_shared<cloned_body_extractor>(std::move(body))) {}

http_response::~http_response() = default;

void http_response::read_status_line() {
  std::string line;
  for (std::size_t blank = 0;; ++blank) {
    net::read_line(*stream_, line);
    if (stream_->eof() && line.empty()) throw net::network_error(kUnexpectedEnd);
    if (!trim(line).empty()) break;
    if (blank >= http_headers::max_count) throw std::runtime_error(kUnexpectedResponse);
  }
  std::istringstream words(line);
  if (!(words >> version_ >> status_text_)) throw std::runtime_error(kUnexpectedResponse);
  std::getline(words, reason_);
  trim(reason_);
  try {
    status_ = std::stoi(status_text_);
  } catch (const std::exception& e) {
    status_ = 503;
    reason_ = e.what();
  }
  // The client never asks to switch protocols.
  if (status_ == 101) throw std::runtime_error(kUnexpectedResponse);
}

void http_response::choose_extractor() {
  if ((status_ >= 100 && status_ <= 199) || status_ == 204 || status_ == 304) return;
  const std::string encoding = headers_->get("transfer-encoding");
  std::string length = headers_->get("content-length");
  // A transfer coding decides the framing over any length; without one only
  // the close ends the body.
  if (last_coding(encoding) == "chunked") {
    extractor_ = std::make_shared<chunked_body_extractor>(stream_);
  } else if (encoding.empty() && !trim(length).empty()) {
    extractor_ = std::make_shared<body_extractor>(stream_, parse_content_length(length));
  } else {
    extractor_ = std::make_shared<end_of_stream_extractor>(stream_);
  }
}

std::shared_ptr<http_response> http_response::clone(http_response& response) {
  std::ostringstream body;
  response.extract(body);
  return std::make_shared<http_response>(response, body.str());
}

void http_response::extract(std::ostream& out) {
  if (extractor_) extractor_->extract(out);
}

std::size_t http_response::read(char* buffer, std::size_t size) {
  return extractor_ ? extractor_->read(buffer, size) : 0;
}

std::string http_response::body() {
  std::ostringstream out;
  extract(out);
  return out.str();
}

std::uint64_t http_response::content_length() const {
  if (!headers_) return 0;
  try {
    return std::stoull(headers_->get("content-length"));
  } catch (const std::exception&) {
    return 0;
  }
}

bool http_response::body_complete() const { return !extractor_ || extractor_->complete(); }

bool http_response::keeps_connection() const {
  if (!headers_ || !body_complete()) return false;
  if (dynamic_cast<const end_of_stream_extractor*>(extractor_.get())) return false;
  const std::string connection = lower(headers_->get("connection"));
  if (connection.find("close") != std::string::npos) return false;
  return version_ != "HTTP/1.0" || connection.find("keep-alive") != std::string::npos;
}

}  // namespace rest
