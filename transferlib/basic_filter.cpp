/*
 * Runs a list of filters as one by looping over them in the order they were added and folding
 * their numeric results into the largest. The list holds shared pointers, so a filter stays alive
 * while it is in the chain, and one added twice runs twice.
 */
#include "transferlib/basic_filter.h"

#include <algorithm>

namespace brevanto::crypto {

int basic_filter::update(unsigned char* out, const unsigned char* in, int length) {
  int result = 0;
  for (auto& stage : filters_) result = std::max(result, stage->update(out, in, length));
  return result;
}

int basic_filter::finalize(unsigned char* out) {
  int result = 0;
  for (auto& stage : filters_) result = std::max(result, stage->finalize(out));
  return result;
}

void basic_filter::add_filter(const std::shared_ptr<filter>& stage) { filters_.push_back(stage); }

// Drops every entry that points to this very filter, so one added twice goes completely; a filter
// that is not in the chain changes nothing.
void basic_filter::remove_filter(const std::shared_ptr<filter>& stage) {
  filters_.erase(std::remove(filters_.begin(), filters_.end(), stage), filters_.end());
}

std::uint64_t basic_filter::seek(std::uint64_t offset) {
  // The fold below would give 0 here, whatever offset was asked for.
  if (filters_.empty()) return offset;
  std::uint64_t result = 0;
  for (auto& stage : filters_) result = std::max(result, stage->seek(offset));
  return result;
}

void basic_filter::init(const byte_string& key, const byte_string& iv) {
  for (auto& stage : filters_) stage->init(key, iv);
}

void basic_filter::reset() {
  for (auto& stage : filters_) stage->reset();
}

}  // namespace brevanto::crypto
