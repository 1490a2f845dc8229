#pragma once
// The envelope of every page message, over a push channel or the browser's
// WebSocket: who sent it, its id, its kind ("request", "response", "event"),
// the page operation it belongs to (its context), its place among the parts
// of a split message, and its payload (content), always held as JSON text.
//
// JSON form, one member per field ("currentpart", "totalparts", "originator",
// "messageid", "type", "context", "content"). A whole message embeds its
// content as a JSON value (an object's text goes out as a nested object); a
// part (multipart_message) carries its slice of the content as a string,
// which need not be JSON by itself. Readers take any of both forms.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace messaging {

// The three values of "type".
inline constexpr char kRequest[] = "request";
inline constexpr char kResponse[] = "response";
inline constexpr char kEvent[] = "event";

class message {
 public:
  // A whole message (part 1 of 1), every text empty.
  message() = default;
  // A default message filled by fromJson(); throws as fromJson() does.
  explicit message(const Json::Value& root);
  virtual ~message() = default;

  message(const message&) = default;
  message& operator=(const message&) = default;

  // The seven members; "content" is the content text read as JSON (null when
  // it does not begin a JSON value, so empty content goes out as null).
  virtual Json::Value toJson() const;

  // Fills the fields from an envelope, in the order originator, messageid,
  // type, context, currentpart, totalparts, content; a failure leaves the
  // fields read so far. Throws std::runtime_error:
  // - "Invalid JSON format - message is not a JSON object" for a root that is
  //   neither an object nor null;
  // - "Type is not convertible to string" for a text member holding a number,
  //   an array or an object (null gives "", a boolean "true" or "false");
  // - the JSON library's conversion text for a counter that is negative,
  //   above 4294967295, text, an array or an object (missing gives 1, null 0).
  virtual void fromJson(const Json::Value& root);

  // The content rule: an object or null becomes its compact text (ending in a
  // line feed, so null gives "null\n"), a string is taken as it is, anything
  // else leaves the content unchanged.
  void setContent(const Json::Value& value);

  // The object setContent() took, while `content` is still the text made of
  // it: a reader takes it instead of parsing the text again. Null when the
  // content was no object or has been replaced since.
  const Json::Value* contentObject() const;

  std::uint32_t currentpart = 1;
  std::uint32_t totalparts = 1;
  std::string originator;
  std::string messageid;
  std::string type;
  std::string context;
  std::string content;

 private:
  struct ParsedContent {
    std::string text;
    Json::Value object;
  };
  std::shared_ptr<const ParsedContent> parsed_;
};

// One part of a split message: its content is a slice of the whole message's
// content text and goes out as a JSON string, unparsed.
class multipart_message : public message {
 public:
  multipart_message() = default;
  explicit multipart_message(const message& whole) : message(whole) {}

  Json::Value toJson() const override;
};

// The envelope as one line of compact JSON, as channels publish it: the
// message's own JSON form (a part's form for a part), without the line feed.
std::string serializeMessage(const message& m);

}  // namespace messaging
