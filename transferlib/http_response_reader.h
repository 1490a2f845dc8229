#pragma once
// The HTTP/1.1 response a REST server sends, read as it arrives: the head
// (status line and headers, names and values lower-cased), then the body by
// its chunks, its Content-Length or the end of the connection. Bounded: a
// response is meant for a few REST answers, and a server cannot make the
// library hold more. Throws HttpException for what breaks the form.

#include <cstddef>
#include <functional>
#include <string>

#include "transferlib/http_helper.h"

namespace Brevanto::Dvt {

inline constexpr std::size_t kMaxResponseHead = 65536;
inline constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;

// Appends what arrives next to the text being read; false at the orderly end
// of the connection.
using ReadMore = std::function<bool()>;

// Reads until the head has arrived, parses it into `response` and leaves what
// follows it in `received`. False when the connection ended before the head did.
bool readResponseHead(std::string& received, const ReadMore& more, HttpResponse& response);

// Reads the body `response`'s head announces, starting with what `received`
// holds; `received` is used up.
void readResponseBody(std::string& received, const ReadMore& more, HttpResponse& response);

}  // namespace Brevanto::Dvt
