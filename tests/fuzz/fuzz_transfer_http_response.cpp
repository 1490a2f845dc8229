// libFuzzer target for the transfer library's reader of HTTP responses (its
// REST calls over TLS): the input's first byte sets the size of the pieces
// the rest arrives in. Read in pieces, a response must read exactly as when
// it arrives whole, and what is read keeps the reader's bounds.

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "transferlib/http_response_reader.h"

namespace {

using namespace Brevanto::Dvt;

void check(bool condition) {
  if (!condition) abort();
}

struct Outcome {
  bool head = false;
  bool failed = false;
  std::string error;
  HttpResponse response;
};

Outcome read(std::string_view text, size_t piece) {
  Outcome outcome;
  std::string received;
  size_t at = 0;
  ReadMore more = [&] {
    if (at >= text.size()) return false;
    const size_t n = std::min(piece, text.size() - at);
    received.append(text.substr(at, n));
    at += n;
    return true;
  };
  try {
    outcome.head = readResponseHead(received, more, outcome.response);
    if (outcome.head) readResponseBody(received, more, outcome.response);
  } catch (const HttpException& e) {
    outcome.failed = true;
    outcome.error = e.what();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = read(text, text.size() + 1);
  const Outcome pieces = read(text, piece);

  if (whole.head && !whole.failed) {
    const HttpResponse& r = whole.response;
    check(r.status >= 100 && r.status <= 599);
    check(r.body.size() <= kMaxResponseBody);
    for (const auto& [name, value] : r.headers) {
      check(
          std::none_of(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c); }));
      check(std::none_of(value.begin(), value.end(),
                         [](unsigned char c) { return std::isupper(c); }));
      check(name.find(':') == std::string::npos);
    }
  }
  // The head's bound counts what has arrived, so only shorter texts read alike.
  if (text.size() <= kMaxResponseHead) {
    check(whole.head == pieces.head);
    check(whole.failed == pieces.failed);
    check(whole.error == pieces.error);
    check(whole.response.status == pieces.response.status);
    check(whole.response.message == pieces.response.message);
    check(whole.response.headers == pieces.response.headers);
    check(whole.response.body == pieces.response.body);
  }
  return 0;
}
