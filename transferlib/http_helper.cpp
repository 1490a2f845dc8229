/*
 * Builds the text of an HTTPS request, checking the path, host and headers before each is added,
 * and supplies default helper methods that send nothing.
 */
#include "transferlib/http_helper.h"

#include <strings.h>

namespace Brevanto::Dvt {
namespace {

void refuseLineBreaks(const std::string& text, const char* what) {
  // The explicit length 3 keeps the NUL in the search set; without it the string would end after
  // the LF.
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw HttpException(std::string("Line break in the request's ") + what);
  }
}

}  // namespace

HttpHelper::~HttpHelper() = default;

HttpResponse HttpHelper::get(const HttpRequest&) { return HttpResponse(); }

HttpResponse HttpHelper::post(const HttpRequest&) { return HttpResponse(); }

std::string httpRequestText(const HttpRequest& request, const std::string& method) {
  if (strcasecmp(request.url.scheme.c_str(), "https") != 0) {
    throw HttpException("Unsupported protocol: " + request.url.scheme);
  }
  refuseLineBreaks(request.url.path, "path");
  refuseLineBreaks(request.url.host, "host");
  std::string text = method + " " + request.url.path + " HTTP/1.1\r\n";
  text += "Host: " + request.url.host + "\r\n";
  for (const auto& [name, value] : request.headers) {
    refuseLineBreaks(name, "header names");
    refuseLineBreaks(value, "header values");
    text += name + ": " + value + "\r\n";
  }
  if (request.headers.count("Accept") == 0) text += "Accept: */*\r\n";
  // The length counts bytes, so a body of "hello" gives 5.
  if (!request.body.empty())
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  // Asking for a close lets a response without a length end with the connection, which
  // readResponseBody relies on.
  text += "Connection: close\r\n\r\n";
  text += request.body;
  return text;
}

}  // namespace Brevanto::Dvt
