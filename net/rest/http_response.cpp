#include "net/rest/http_response.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "net/rest/net/network_error.h"
#include "net/rest/net/tcp_iostream.h"

namespace rest {

namespace {

const char kUnexpectedEnd[] = "Unexpected end of file while reading response";
const char kUnexpectedResponse[] = "unexpected response from server";
const char kInvalidStatus[] = "invalid status code";

constexpr std::size_t kDefaultRetainedBodyLimit = 16 * 1024 * 1024;
std::atomic<std::size_t> retained_limit{kDefaultRetainedBodyLimit};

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
  // Three digits make a status code; a sign or another count of digits would
  // let a server's word pass for something else, -1 for the client's own
  // cancel. A word without a leading digit or sign has the conversion's
  // error text for its reason.
  const std::size_t digits =
      std::min(status_text_.find_first_not_of("0123456789"), status_text_.size());
  const bool signed_word = status_text_[0] == '+' || status_text_[0] == '-';
  status_ = digits == 3 ? std::stoi(status_text_.substr(0, 3)) : -1;
  if (digits == 0 && !signed_word) {
    status_ = 503;
    try {
      (void)std::stoi(status_text_);
    } catch (const std::exception& e) {
      reason_ = e.what();
    }
  } else if (status_ < 100) {
    status_ = 503;
    reason_ = kInvalidStatus;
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

void http_response::set_retained_body_limit(std::size_t bytes) { retained_limit = bytes; }

std::size_t http_response::retained_body_limit() { return retained_limit; }

std::shared_ptr<http_response> http_response::clone(http_response& response) {
  return std::make_shared<http_response>(response, response.body());
}

void http_response::extract(std::ostream& out) {
  if (extractor_) extractor_->extract(out);
}

std::size_t http_response::read(char* buffer, std::size_t size) {
  return extractor_ ? extractor_->read(buffer, size) : 0;
}

std::string http_response::body() {
  std::string text;
  if (!extractor_) return text;
  if (auto* held = dynamic_cast<const cloned_body_extractor*>(extractor_.get()))
    return held->text();
  const std::size_t limit = retained_limit;
  extractor_->limit_to(limit);
  const std::uint64_t announced = headers_->get("transfer-encoding").empty() ? content_length() : 0;
  if (announced <= limit) text.reserve(static_cast<std::size_t>(announced));
  char buffer[body_extractor::buffer_size];
  while (std::size_t n = read(buffer, sizeof buffer)) text.append(buffer, n);
  return text;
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
  // Both framings at once: the coding was followed, but what sits behind the
  // body is not trusted to start the next answer.
  if (!headers_->get("transfer-encoding").empty() && !headers_->get("content-length").empty())
    return false;
  const std::string connection = lower(headers_->get("connection"));
  if (connection.find("close") != std::string::npos) return false;
  return version_ != "HTTP/1.0" || connection.find("keep-alive") != std::string::npos;
}

}  // namespace rest
