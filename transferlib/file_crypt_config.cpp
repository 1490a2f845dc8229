#include "transferlib/file_crypt_config.h"

#include <json/json.h>

#include <memory>
#include <stdexcept>

namespace Brevanto::Dvt {

FileCryptConfig FileCryptConfig::parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  FileCryptConfig config;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject() ||
      !root[config.keyMember].isString() || !root[config.ivMember].isString()) {
    throw std::runtime_error("file encryption config format is wrong");
  }
  config.key = root[config.keyMember].asString();
  config.iv = root[config.ivMember].asString();
  return config;
}

}  // namespace Brevanto::Dvt
