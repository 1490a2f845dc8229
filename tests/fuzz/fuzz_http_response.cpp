// libFuzzer target for the HTTP response parser and the body framings. The
// first byte chooses the path: bit 0 the chunk parser alone (read in pieces
// whose size the next bits give), else a whole response (bit 1: the answer to
// a HEAD request) with its body extracted and retained.

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>

#include "net/rest/body_extractor.h"
#include "net/rest/http_response.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void chunks(const std::string& text, size_t piece) {
  rest::chunked_body_extractor extractor(std::make_shared<std::istringstream>(text));
  char buffer[32];
  size_t total = 0;
  while (size_t n = extractor.read(buffer, piece)) {
    check(n <= piece);
    total += n;
    check(total <= text.size());
  }
  check(extractor.complete());
}

void response(const std::string& text, bool head) {
  auto in = std::make_shared<std::istringstream>(text);
  std::unique_ptr<rest::http_response> parsed =
      head ? std::make_unique<rest::http_head_response>(in) : std::make_unique<rest::http_response>(in);
  auto copy = rest::http_response::clone(*parsed);
  const std::string body = copy->body();
  check(body.size() <= text.size());
  check(parsed->body_complete());
  check(copy->body() == body);
  if (head) check(body.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (mode & 1) {
      chunks(text, (mode >> 1) % 32 + 1);
    } else {
      response(text, (mode & 2) != 0);
    }
  } catch (const std::exception&) {
    // Malformed input must end in an exception, never in a crash or a hang.
  }
  return 0;
}
