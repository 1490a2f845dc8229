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

#pragma GCC diagnostic pop

namespace {

enum class Walk { fine, tooDeep, plusSigned };

// Whether an array or object of `value` (itself one level) lies deeper than
// `depth`, or, unless `plusSigned` may be, a number of it is written with a
// plus sign (the reader marks where each value starts in `text`). The
// parser's own limit counts values, so an empty array or object may stand one
// level below it; this walk counts what the document holds.
Walk walk(const Json::Value& value, int depth, const std::string& text, bool plusSigned) {
  if (value.isNumeric()) {
    const auto start = static_cast<std::size_t>(value.getOffsetStart());
    return plusSigned || start >= text.size() || text[start] != '+' ? Walk::fine
                                                                    : Walk::plusSigned;
  }
  if (!value.isArray() && !value.isObject()) return Walk::fine;
  if (depth <= 0) return Walk::tooDeep;
  for (const Json::Value& member : value) {
    const Walk found = walk(member, depth - 1, text, plusSigned);
    if (found != Walk::fine) return found;
  }
  return Walk::fine;
}

}  // namespace

bool read(const std::string& text, Json::Value& root) {
  return parse(text, root, kDocumentOptions);
}

bool parse(const std::string& text, Json::Value& root, const ReadOptions& options,
           std::string* errors) {
  root = Json::Value();
  Json::CharReaderBuilder builder;
  builder["allowComments"] = options.allowComments;
  builder["collectComments"] = options.collectComments;
  builder["failIfExtra"] = options.failIfExtra;
  builder["strictRoot"] = options.strictRoot;
  builder["allowTrailingCommas"] = options.allowTrailingCommas;
  builder["skipBom"] = options.skipBom;
  // The parser counts the depth itself, whatever comments and strings hide:
  // a scalar innermost stands one level below the deepest array or object.
  builder["stackLimit"] = options.maxDepth + 1;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  bool parsed = false;
  Walk found = Walk::fine;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, errors);
  } catch (const std::exception&) {
    found = Walk::tooDeep;  // deeper than the parser's limit
  }
  if (parsed) found = walk(root, options.maxDepth, text, options.allowPlusSign);
  if (found != Walk::fine) parsed = false;
  if (errors != nullptr) {
    if (found == Walk::tooDeep) *errors = "nested deeper than " + std::to_string(options.maxDepth);
    if (found == Walk::plusSigned) *errors = "a number written with a plus sign";
  }
  return parsed;
}

}  // namespace json_forms
