/*
 * Turns the JSON text of an encryption setting into key and iv texts, or throws.
 */
#include "transferlib/file_crypt_config.h"
#include "foundation/format/json_forms.h"

#include <json/json.h>

#include <memory>
#include <stdexcept>

namespace Brevanto::Dvt {

FileCryptConfig FileCryptConfig::parse(const std::string& text) {
  Json::Value root;
  FileCryptConfig config;
  // The object test comes first because jsoncpp's look-up by member name fails an assertion on an
  // array or a scalar.
  if (!json_forms::parse(text, root) || !root.isObject() || !root[config.keyMember].isString() ||
      !root[config.ivMember].isString()) {
    throw std::runtime_error("file encryption config format is wrong");
  }
  config.key = root[config.keyMember].asString();
  config.iv = root[config.ivMember].asString();
  return config;
}

}  // namespace Brevanto::Dvt
