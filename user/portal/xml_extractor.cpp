/*
 * Turns a media file into one line of base64 by a fixed chain: report asks the library for its
 * XML, withoutRefs cuts attributes tag by tag, and extract blanks the line breaks and encodes the
 * result. When the library cannot be loaded, a fixed text goes through the same chain; a null
 * handle or a std::exception ends in the empty text.
 */
#include "user/portal/xml_extractor.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "foundation/crypto/base64.h"
#include "user/portal/media_info_library.h"

namespace {

constexpr char kInfoVersion[] = "Info_Version";
constexpr char kLibraryVersion[] = "0.7.70.0";
constexpr char kOutput[] = "Output";
constexpr char kXml[] = "XML";

// The empty test comes first because front() on an empty string is undefined. Relative paths and
// URLs fail the test for a leading slash. stat follows symbolic links, so a link to a regular file
// passes.
bool isRegularFile(const std::string& path) {
  struct stat status {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &status) == 0 &&
         S_ISREG(status.st_mode);
}

// A MediaInfo handle, deleted when the report is done, however it ends.
class Handle {
 public:
  explicit Handle(const MediaInfoApi& api) : api_(api), handle_(api.create()) {}
  ~Handle() {
    if (handle_ != nullptr) api_.destroy(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void* get() const { return handle_; }

 private:
  const MediaInfoApi& api_;
  void* handle_;
};

std::string text(const char* answer) {
  return answer == nullptr ? std::string() : std::string(answer);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The ">" that ends the tag opened at `open`, outside quoted values.
std::size_t tagEnd(const std::string& text, std::size_t open) {
  // Holds the quote character that opened the current value, or zero outside a value. In the value
  // "x>y" the ">" is passed over, and an apostrophe between double quotes ends nothing.
  char quote = '\0';
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (quote != '\0') {
      if (text[i] == quote) quote = '\0';
    } else if (text[i] == '"' || text[i] == '\'') {
      quote = text[i];
    } else if (text[i] == '>') {
      return i;
    }
  }
  return std::string::npos;
}

// One tag without its "ref" attributes (and the blanks before them).
std::string withoutRefAttributes(const std::string& tag) {
  std::string out;
  // Start of the text not yet written to out. For media ref="/a" x="1" the word media is written,
  // copied moves behind the closing quote of "/a", and the final append adds the rest, giving
  // media x="1".
  std::size_t copied = 0;
  std::size_t at = 0;
  while ((at = tag.find("ref", at)) != std::string::npos) {
    std::size_t equals = at + 3;
    while (equals < tag.size() && isBlank(tag[equals])) ++equals;
    std::size_t quote = equals + 1;
    while (quote < tag.size() && isBlank(tag[quote])) ++quote;
    // A blank must stand before the name, so xref="1" is kept. Each bound is tested before its
    // index is used, since both searches for a non-blank may run to the end of the tag.
    const bool named = at > 0 && isBlank(tag[at - 1]) && equals < tag.size() &&
                       tag[equals] == '=' && quote < tag.size() &&
                       (tag[quote] == '"' || tag[quote] == '\'');
    const std::size_t end = named ? tag.find(tag[quote], quote + 1) : std::string::npos;
    if (end == std::string::npos) {
      // Not an attribute: stepping over the three letters keeps the loop moving, and the text is
      // copied later because copied stays where it was.
      at += 3;
      continue;
    }
    std::size_t start = at;
    while (start > copied && isBlank(tag[start - 1])) --start;
    out.append(tag, copied, start - copied);
    copied = end + 1;
    at = copied;
  }
  out.append(tag, copied, std::string::npos);
  return out;
}

}  // namespace

XMLExtractor::XMLExtractor() : XMLExtractor(media_info_library::systemPath()) {}

XMLExtractor::XMLExtractor(std::string libraryPath)
    : libraryPath_(std::move(libraryPath)), logger_(logger::getLogger("XMLExtractor")) {}

std::string XMLExtractor::report(const std::string& path) {
  const MediaInfoApi* api = media_info_library::load(libraryPath_);
  if (api == nullptr) return media_info_library::kMissingText;
  const Handle handle(*api);
  if (handle.get() == nullptr) return {};
  api->option(handle.get(), kInfoVersion, kLibraryVersion);
  api->option(handle.get(), kOutput, kXml);
  // Both options are set before the file is opened. A path that fails the test is not opened, yet
  // the library is still asked, and its answer becomes the report.
  if (isRegularFile(path)) api->open(handle.get(), path.c_str());
  std::string report = text(api->inform(handle.get(), 0));
  api->close(handle.get());
  return report;
}

std::string XMLExtractor::extract(const std::string& path) {
  try {
    std::string xml = withoutRefs(report(path));
    std::replace(xml.begin(), xml.end(), '\r', ' ');
    std::replace(xml.begin(), xml.end(), '\n', ' ');
    return xml.empty() ? std::string() : SSLhelper::base64().encode(xml);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("exception while extracting xml: ", e.what());
    return {};
  }
}

std::string XMLExtractor::withoutRefs(const std::string& report) {
  std::string out;
  std::size_t at = 0;
  while (at < report.size()) {
    const std::size_t open = report.find('<', at);
    const std::size_t close = open == std::string::npos ? std::string::npos : tagEnd(report, open);
    if (close == std::string::npos) {
      out.append(report, at, std::string::npos);
      break;
    }
    out.append(report, at, open - at);
    out += withoutRefAttributes(report.substr(open, close + 1 - open));
    at = close + 1;
  }
  return out;
}
