#pragma once
// Registers a configuration module read from `document`, as the programs do,
// so code that looks the configuration up in the module registry finds it.
// The caller clears the registry afterwards (ioc::Container::clear()).

#include <memory>
#include <string>

#include "foundation/module/ioc_container.h"
#include "foundation/config/json_config.h"
#include "tests/support/temp_dir.h"

namespace brevanto::test {

// False when the document could not be loaded (nothing is registered then).
inline bool registerJsonConfig(const TempDir& dir, const std::string& document) {
  auto config = std::make_shared<JsonConfig>(dir.write("BrevantoClient.json", document).string());
  if (!config->load()) return false;
  ioc::Container::add<IJsonConfig>(config);
  return true;
}

}  // namespace brevanto::test
