#pragma once

#include <memory>
#include <vector>

#include "foundation/crypto/crypto_filter.h"

namespace brevanto::crypto {

// A chain of filters used as one: every operation goes to each filter in
// order, with the same arguments. Empty, it passes nothing through and seeks
// nowhere.
class basic_filter : public filter {
 public:
  // The largest result of the filters; 0 for an empty chain.
  int update(unsigned char* out, const unsigned char* in, int length) override;
  int finalize(unsigned char* out) override;
  void add_filter(const std::shared_ptr<filter>& stage) override;
  // By identity.
  void remove_filter(const std::shared_ptr<filter>& stage) override;
  std::size_t filter_count() const override { return filters_.size(); }
  // The largest result of the filters; the offset itself for an empty chain.
  std::uint64_t seek(std::uint64_t offset) override;
  void init(const byte_string& key, const byte_string& iv) override;
  void reset() override;

 private:
  std::vector<std::shared_ptr<filter>> filters_;
};

}  // namespace brevanto::crypto
