#include "foundation/format/json_forms.h"

#include <json/reader.h>
#include <json/writer.h>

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

#pragma GCC diagnostic pop

namespace {

// Whether no array or object of `value` (itself one level) lies deeper than
// `depth`. The parser's own limit counts values, so an empty array or object
// may stand one level below it; this walk counts what the document holds.
bool nestsWithin(const Json::Value& value, int depth) {
  if (!value.isArray() && !value.isObject()) return true;
  if (depth <= 0) return false;
  for (const Json::Value& member : value)
    if (!nestsWithin(member, depth - 1)) return false;
  return true;
}

}  // namespace

bool read(const std::string& text, Json::Value& root) { return parse(text, root); }

bool parse(const std::string& text, Json::Value& root, const ReadOptions& options,
           std::string* errors) {
  root = Json::Value();
  Json::CharReaderBuilder builder;
  builder["allowComments"] = options.allowComments;
  builder["collectComments"] = options.collectComments;
  builder["failIfExtra"] = options.failIfExtra;
  builder["strictRoot"] = options.strictRoot;
  // The parser counts the depth itself, whatever comments and strings hide:
  // a scalar innermost stands one level below the deepest array or object.
  builder["stackLimit"] = options.maxDepth + 1;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  bool parsed = false;
  bool tooDeep = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, errors);
  } catch (const std::exception&) {
    tooDeep = true;  // deeper than the parser's limit
  }
  if (parsed && !nestsWithin(root, options.maxDepth)) {
    parsed = false;
    tooDeep = true;
  }
  if (tooDeep && errors != nullptr) *errors = "nested deeper than " + std::to_string(options.maxDepth);
  return parsed;
}

}  // namespace json_forms
