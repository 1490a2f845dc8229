#pragma once
// A page's message as the page reads it: the content travels as JSON text
// (the page's split and encrypted form), parsed here when it is JSON.

#include <json/value.h>

#include "foundation/format/json_forms.h"

namespace brevanto::test {

inline Json::Value normalised(Json::Value message) {
  if (message["content"].isString()) {
    Json::Value content;
    if (json_forms::read(message["content"].asString(), content)) message["content"] = content;
  }
  return message;
}

}  // namespace brevanto::test
