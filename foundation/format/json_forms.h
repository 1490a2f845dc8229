#pragma once
// The two written forms of a JSON document that the page and the portal read,
// and the lenient reader that goes with them. jsoncpp marks these classes as
// deprecated, but their output is the wire form: the compact form is
// Json::FastWriter's (one line, members in ascending key order, one line feed
// at the end), the styled form Json::StyledWriter's (three blanks a level).
// Code that must produce those exact texts writes through here, so the
// deprecated classes are named in one place only.

#include <json/value.h>

#include <string>

namespace json_forms {

// Json::FastWriter's text of the value.
std::string compact(const Json::Value& value);

// Json::StyledWriter's text of the value.
std::string styled(const Json::Value& value);

// Reads `text` with Json::Reader (comments allowed and collected, text after
// the first value ignored). `root` is reset to null first and keeps whatever
// the reader built, also when it fails; true when the reader succeeded.
// Never throws: a document nested too deeply is a failure.
bool read(const std::string& text, Json::Value& root);

}  // namespace json_forms
