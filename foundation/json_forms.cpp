#include "foundation/format/json_forms.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>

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

bool read(const std::string& text, Json::Value& root) {
  root = Json::Value();
  Json::Reader reader;
  try {
    // The third argument keeps comments with their values, so styled can write them back.
    return reader.parse(text, root, true);
  } catch (const std::exception&) {
    return false;  // deeper than the reader's nesting limit
  }
}

#pragma GCC diagnostic pop

}  // namespace json_forms
