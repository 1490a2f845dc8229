// libFuzzer target for the page message envelope: any text a channel may
// receive, read as an envelope; what reads must write again, and a part's
// text must read back to the same fields.

#include <json/reader.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/fuzz/utf8.h"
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
