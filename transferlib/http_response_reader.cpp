/*
 * Reads an HTTP/1.1 response out of a text that a callback keeps extending. readResponseHead waits
 * for the blank line, parses what stands before it and erases both; readResponseBody must follow
 * with the same text and response, because it picks the framing from the parsed status and
 * headers. Chunked coding is tried before Content-Length, and without either the body runs to the
 * end of the connection.
 */
#include "transferlib/http_response_reader.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace Brevanto::Dvt {

namespace {

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Takes the line starting at `pos`: lines end at LF, CRLF or a lone CR.
// False (pos unchanged) when the line's end has not arrived yet; with
// `atEnd`, the end of the text ends the last line.
bool takeLine(const std::string& text, std::size_t& pos, std::string& line, bool atEnd = false) {
  if (pos >= text.size()) return false;
  const std::size_t end = text.find_first_of("\r\n", pos);
  if (end == std::string::npos) {
    if (!atEnd) return false;
    line = text.substr(pos);
    pos = text.size();
    return true;
  }
  std::size_t next = end + 1;
  if (text[end] == '\r') {
    if (next == text.size() && !atEnd) return false;  // the LF of a CRLF may follow
    if (next < text.size() && text[next] == '\n') ++next;
  }
  line = text.substr(pos, end - pos);
  pos = next;
  return true;
}

void parseHead(const std::string& head, HttpResponse& response) {
  std::size_t pos = 0;
  std::string line;
  takeLine(head, pos, line, true);
  // Without a space this is npos: the whole line becomes the version, the code stays empty and the
  // status check throws.
  const std::size_t versionEnd = line.find(' ');
  const std::string version = line.substr(0, versionEnd);
  // The first six characters decide, so HTTP/1.0 passes like HTTP/1.1 while HTTP/2 is refused.
  if (version.compare(0, 6, "HTTP/1") != 0) {
    throw HttpException("Invalid response Http Version: " + version);
  }
  std::string code;
  std::size_t codeEnd = std::string::npos;
  if (versionEnd != std::string::npos) {
    const std::size_t codeStart = line.find_first_not_of(' ', versionEnd);
    if (codeStart != std::string::npos) {
      codeEnd = line.find(' ', codeStart);
      code = line.substr(codeStart, codeEnd - codeStart);
    }
  }
  // Only 100 to 599 gets through, so the conversion below cannot fail or overflow int16_t.
  if (code.size() != 3 || code[0] < '1' || code[0] > '5' ||
      !std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); })) {
    throw HttpException("Invalid response status: " + code);
  }
  response.status = static_cast<int16_t>(std::stoi(code));
  response.message = codeEnd == std::string::npos ? "" : line.substr(codeEnd);
  while (takeLine(head, pos, line, true)) {
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Lower-casing lets readResponseBody find "Transfer-Encoding: Chunked" by a plain comparison.
    // A repeated header keeps its last value.
    response.headers[lower(trim(line.substr(0, colon)))] = lower(trim(line.substr(colon + 1)));
  }
}

// Where the head ends and the body begins, or nothing yet.
std::optional<std::pair<std::size_t, std::size_t>> headEnd(const std::string& received) {
  const std::size_t crlf = received.find("\r\n\r\n");
  const std::size_t lf = received.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::nullopt;
  // A separator that was not found is npos, the largest value, so it loses this comparison and the
  // earlier blank line wins.
  if (lf < crlf) return std::make_pair(lf, lf + 2);
  return std::make_pair(crlf, crlf + 4);
}

std::size_t decimalLength(const std::string& text) {
  // At most 12 digits reach stoull, which therefore cannot overflow; the size limit is checked on
  // the number.
  if (text.empty() || text.size() > 12 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    throw HttpException("Invalid response Content-Length: " + text);
  }
  const std::size_t length = std::stoull(text);
  if (length > kMaxResponseBody) throw HttpException("Response too large");
  return length;
}

// A chunked body decoded as it arrives: each call goes on where the last one
// stopped.
class ChunkedDecoder {
 public:
  // True once the last (empty) chunk has arrived.
  bool feed(const std::string& received) {
    // pos_ indexes the received text, so between calls the text may only grow at its end. For
    // "5\r\nhello\r\n0\r\n", pos_ moves from 0 to 3 past the size line, then to 10 past the data
    // and its line end, and the zero line finishes the body.
    while (!done_) {
      if (!chunk_) {
        // Works on a copy, so a size line that is still incomplete leaves pos_ where the next call
        // must start again.
        std::size_t next = pos_;
        std::string line;
        if (!takeLine(received, next, line)) return false;
        chunk_ = chunkSize(line);
        pos_ = next;
        if (*chunk_ == 0) {
          done_ = true;
          break;
        }
        // body.size() never exceeds the limit, so subtracting cannot wrap, whereas adding a huge
        // chunk size might.
        if (*chunk_ > kMaxResponseBody - body.size()) throw HttpException("Response too large");
      }
      if (received.size() - pos_ < *chunk_) return false;
      std::size_t next = pos_ + *chunk_;
      std::string line;
      if (!takeLine(received, next, line)) return false;
      // Data longer than its announced size leaves text in front of the line end and is caught
      // here.
      if (!trim(line).empty()) throw HttpException("Http Response length error.");
      body.append(received, pos_, *chunk_);
      pos_ = next;
      chunk_.reset();
    }
    return true;
  }

  std::string body;

 private:
  static std::size_t chunkSize(const std::string& line) {
    std::size_t digits = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
      ++digits;
    const std::size_t significant = line.find_first_not_of('0');
    // Leading zeros do not count towards the limit of 8 digits: "00001a" has 6 digits, 2 of them
    // significant, and gives 26. For "000" no significant digit is found, and std::min brings the
    // count to 0. Whatever follows the digits, such as a chunk extension, is ignored.
    if (digits == 0 || digits - std::min(significant, digits) > 8) {
      throw HttpException("Invalid chunk size line");
    }
    return std::stoul(line.substr(0, digits), nullptr, 16);
  }

  std::size_t pos_ = 0;
  std::optional<std::size_t> chunk_;
  bool done_ = false;
};

}  // namespace

bool readResponseHead(std::string& received, const ReadMore& more, HttpResponse& response) {
  std::optional<std::pair<std::size_t, std::size_t>> end;
  while (!(end = headEnd(received))) {
    if (received.size() > kMaxResponseHead) throw HttpException("Response head too large");
    if (!more()) return false;
  }
  // The cut drops the final line end as well, which is why parseHead lets the end of the text end
  // a line.
  parseHead(received.substr(0, end->first), response);
  received.erase(0, end->second);
  return true;
}

void readResponseBody(std::string& received, const ReadMore& more, HttpResponse& response) {
  const int status = response.status;
  if (status < 200 || status == 204 || status == 304) return;  // never a body
  const auto& headers = response.headers;
  if (auto coding = headers.find("transfer-encoding");
      coding != headers.end() && coding->second == "chunked") {
    ChunkedDecoder decoder;
    while (!decoder.feed(received)) {
      if (!more()) throw HttpException("Response ended before its last chunk");
    }
    response.body = std::move(decoder.body);
    return;
  }
  if (auto length = headers.find("content-length"); length != headers.end()) {
    const std::size_t expected = decimalLength(length->second);
    while (received.size() < expected) {
      if (!more()) throw HttpException("Response ended before its Content-Length");
    }
    // Bytes beyond the announced length are not part of the body.
    response.body = received.substr(0, expected);
    return;
  }
  // Delimited by the end of the connection, which must be an orderly one.
  while (more()) {
    if (received.size() > kMaxResponseBody) throw HttpException("Response too large");
  }
  response.body = std::move(received);
  received.clear();
}

}  // namespace Brevanto::Dvt
