/*
 * Turns messages into their JSON envelope and back. Reading runs through fromJson, which fills the
 * fields in turn and leaves the payload to setContent; that keeps the payload as text and, for an
 * object, the parsed value beside it. Writing starts from envelopeOf and adds the content, parsed
 * for a whole message and as plain text for a part. serializeMessage calls the virtual toJson, so
 * the object's own type picks the form.
 */
#include "user/messaging/message.h"

#include <stdexcept>

#include "foundation/format/json_forms.h"
#include "requests/messaging/json_conversions.h"

namespace messaging {

namespace {

constexpr char kOriginator[] = "originator";
constexpr char kMessageId[] = "messageid";
constexpr char kType[] = "type";
constexpr char kContext[] = "context";
constexpr char kCurrentPart[] = "currentpart";
constexpr char kTotalParts[] = "totalparts";
constexpr char kContent[] = "content";

// A null root has no members, so it reads as part 1 of 1.
std::uint32_t readCounter(const Json::Value& root, const char* key) {
  if (!root.isMember(key)) return 1;
  return detail::unsignedOf(root[key]);
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Every member but "content".
Json::Value envelopeOf(const message& m) {
  Json::Value root(Json::objectValue);
  root[kOriginator] = m.originator;
  root[kMessageId] = m.messageid;
  root[kType] = m.type;
  root[kContext] = m.context;
  root[kCurrentPart] = Json::UInt(m.currentpart);
  root[kTotalParts] = Json::UInt(m.totalparts);
  return root;
}

}  // namespace

message::message(const Json::Value& root) { fromJson(root); }

Json::Value message::toJson() const {
  Json::Value root = envelopeOf(*this);
  // Whatever the reader built goes out, also for text that is not JSON.
  Json::Value parsed;
  json_forms::read(content, parsed);
  root[kContent] = parsed;
  return root;
}

void message::fromJson(const Json::Value& root) {
  if (!root.isObject() && !root.isNull()) {
    throw std::runtime_error("Invalid JSON format - message is not a JSON object");
  }
  originator = detail::textOf(root[kOriginator]);
  messageid = detail::textOf(root[kMessageId]);
  type = detail::textOf(root[kType]);
  context = detail::textOf(root[kContext]);
  currentpart = readCounter(root, kCurrentPart);
  totalparts = readCounter(root, kTotalParts);
  setContent(root[kContent]);
}

// The object is stored with the exact text made from it, and copies of the message share it.
void message::setContent(const Json::Value& value) {
  if (value.isObject() || value.isNull()) {
    content = json_forms::compact(value);
    parsed_ = value.isObject()
                  ? std::make_shared<const ParsedContent>(ParsedContent{content, value})
                  : nullptr;
  } else if (value.isString()) {
    content = value.asString();
    parsed_ = nullptr;
  }
}

// `content` is public and may be assigned directly, so the texts are compared on each call instead
// of trusting parsed_. The pointer lasts only while some message holds that parsed_.
const Json::Value* message::contentObject() const {
  return parsed_ && parsed_->text == content ? &parsed_->object : nullptr;
}

Json::Value multipart_message::toJson() const {
  Json::Value root = envelopeOf(*this);
  root[kContent] = content;
  return root;
}

std::string serializeMessage(const message& m) { return trimmed(json_forms::compact(m.toJson())); }

}  // namespace messaging
