/*
 * Parses with the default settings of JsonCpp's CharReaderBuilder, through the json_forms helper.
 */
#include "client/json_text.h"
#include "foundation/format/json_forms.h"

#include <json/reader.h>

#include <memory>

bool parseJsonText(const std::string& text, Json::Value& root) {
  return json_forms::parse(Json::CharReaderBuilder(), text, root);
}
