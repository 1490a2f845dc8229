#pragma once
// The two written forms of a JSON document that the page and the portal read,
// and the one bounded reader of JSON texts from outside. jsoncpp marks the two
// writers as deprecated, but their output is the wire form: the compact form is
// Json::FastWriter's (one line, members in ascending key order, one line feed
// at the end), the styled form Json::StyledWriter's (three blanks a level).
// Code that must produce those exact texts writes through here, so the
// deprecated classes are named in one place only.

#include <json/reader.h>
#include <json/value.h>

#include <string>

namespace json_forms {

// Json::FastWriter's text of the value.
std::string compact(const Json::Value& value);

// Json::StyledWriter's text of the value.
std::string styled(const Json::Value& value);

// The deepest nesting of arrays and objects a document from outside may have:
// jsoncpp's own limit (1,000) lets a small hostile text cost a reader
// milliseconds and deep recursion.
inline constexpr int kMaxDepth = 64;

// How a reader reads: jsoncpp's reader settings, its defaults unless a
// reader's documents need otherwise, and the deepest nesting it takes.
struct ReadOptions {
  bool allowComments = true;
  bool collectComments = true;
  // Text after the first value makes the document fail.
  bool failIfExtra = false;
  // Only an array or an object is a document.
  bool strictRoot = false;
  // A comma before a closing bracket or brace ("[1,]").
  bool allowTrailingCommas = true;
  // A UTF-8 byte-order mark before the document.
  bool skipBom = true;
  // A number written with a plus sign ("+1"): jsoncpp's reader takes it
  // whatever its settings, so it is refused after the parse.
  bool allowPlusSign = true;
  // Arrays and objects nested in each other, a scalar innermost.
  int maxDepth = kMaxDepth;
};

// The grammar the portal's and the page's documents have always been read
// with: comments allowed and collected, text after the first value ignored;
// no trailing comma, byte-order mark or "+1".
inline constexpr ReadOptions kDocumentOptions{
    .allowTrailingCommas = false, .skipBom = false, .allowPlusSign = false};

// The lenient reading of the portal's and the page's documents: parse with
// kDocumentOptions.
bool read(const std::string& text, Json::Value& root);

// The one way a JSON text from outside is parsed: `root` is reset to null
// first and keeps whatever the reader built, also when it fails; true when it
// succeeded. The parser itself counts the nesting, so no comment or string
// can hide a level from it. Never throws: a document nested deeper than the
// options allow is a failure like any other (its `errors` then say "nested
// deeper than <depth>").
bool parse(const std::string& text, Json::Value& root, const ReadOptions& options = {},
           std::string* errors = nullptr);

}  // namespace json_forms
