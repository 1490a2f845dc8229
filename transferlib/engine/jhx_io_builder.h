#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transferlib/engine/jhx_io_adapter.h"

namespace brevanto {

// One filter of a file's chain: crypto type and hex key and IV.
struct jhx_io_filter_attribute {
  virtual ~jhx_io_filter_attribute() = default;
  std::string cryptoType;
  std::string key;
  std::string iv;
};
using jhx_io_filter_attribute_list = std::vector<jhx_io_filter_attribute>;

// Assembles device, bridge, filters and the engine's file-I/O table for one
// session. direction 1 encrypts what is read (uploads); anything else
// decrypts what is written (downloads).
class jhx_io_builder {
 public:
  jhx_io_builder(int direction, std::shared_ptr<jhx_io_device_factory> factory,
                 jhx_io_filter_attribute_list attributes, session* engineSession);
  virtual ~jhx_io_builder();

  // Installs the table in the session when there is one. Throws the key, IV
  // and crypto type errors before anything is installed.
  std::shared_ptr<jhx_io_adapter> build();

 private:
  int direction_;
  std::shared_ptr<jhx_io_device_factory> factory_;
  jhx_io_filter_attribute_list attributes_;
  session* session_;
};

}  // namespace brevanto
