#include "foundation/format/json_forms.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstddef>
#include <exception>
#include <memory>

namespace json_forms {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::string compact(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}

std::string styled(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}

namespace {

// Whether the first value of `text` nests no deeper than kMaxDepth, counted
// as Json::Reader reads it (strings with escapes, both kinds of comment).
// Json::Reader's own limit cannot be set.
bool withinDepth(const std::string& text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) break;  // the first value ends; the reader ignores the rest
    }
  }
  return true;
}

}  // namespace

bool read(const std::string& text, Json::Value& root) {
  root = Json::Value();
  if (!withinDepth(text)) return false;
  Json::Reader reader;
  try {
    return reader.parse(text, root, true);
  } catch (const std::exception&) {
    return false;  // deeper than the reader's nesting limit
  }
}

#pragma GCC diagnostic pop

bool parse(const std::string& text, Json::Value& root, const ReadOptions& options,
           std::string* errors) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = options.allowComments;
  builder["collectComments"] = options.collectComments;
  builder["failIfExtra"] = options.failIfExtra;
  builder["strictRoot"] = options.strictRoot;
  // jsoncpp counts the document itself as one level more.
  builder["stackLimit"] = options.maxDepth + 1;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, errors);
  } catch (const std::exception&) {
    if (errors != nullptr) *errors = "nested deeper than " + std::to_string(options.maxDepth);
    return false;
  }
}

}  // namespace json_forms
