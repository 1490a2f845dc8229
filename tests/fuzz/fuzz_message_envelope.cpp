// libFuzzer target for the page message envelope: any text a channel may
// receive, read as an envelope; what reads must write again, and a part's
// text must read back to the same fields.

#include <json/reader.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "user/messaging/message.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

bool parse(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
  } catch (const std::exception&) {
    return false;
  }
}

// The writer escapes text as UTF-8; other bytes do not survive it.
bool validUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if ((length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (length == 4 && (c < 0x10000 || c > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value root;
  if (!parse(std::string(reinterpret_cast<const char*>(data), size), root)) return 0;
  messaging::message m;
  try {
    m.fromJson(root);
  } catch (const std::runtime_error&) {
    return 0;
  }
  messaging::serializeMessage(m);
  const messaging::multipart_message part(m);
  Json::Value again;
  check(parse(messaging::serializeMessage(part), again));
  const messaging::message back(again);
  check(back.currentpart == m.currentpart && back.totalparts == m.totalparts);
  if (validUtf8(m.originator) && validUtf8(m.messageid) && validUtf8(m.type) &&
      validUtf8(m.context) && validUtf8(m.content)) {
    check(back.originator == m.originator && back.messageid == m.messageid && back.type == m.type &&
          back.context == m.context && back.content == m.content);
  }
  return 0;
}
