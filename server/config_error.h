#pragma once
// The error of a setting or file the server cannot work with. main() prints its
// text and exits non-zero, so the text names the setting or file and what is
// wrong with it.

#include <stdexcept>

namespace brevanto::server {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace brevanto::server
