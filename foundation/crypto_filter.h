#pragma once
// One stage of stream encryption or decryption: bytes go in, transformed
// bytes come out, and the stage can be restarted, re-keyed and positioned.
// Filters are made on the heap and shared through std::shared_ptr<filter>.
// A composite filter (the transfer library's) implements the same interface
// over a list of filters; a single filter ignores the list operations.
//
// A filter belongs to one user at a time and is not locked.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/crypto/security_key.h"

namespace brevanto::crypto {

class filter {
 public:
  virtual ~filter() = default;

  // Transforms `length` bytes at `in` into `out`, which has room for
  // `length` + 16 bytes (CBC) or `length` bytes (CTR); the bytes written.
  virtual int update(unsigned char* out, const unsigned char* in, int length) = 0;
  // Ends the stream: writes what is left (at most 16 bytes) and returns the
  // number written.
  virtual int finalize(unsigned char* out) = 0;

  virtual void add_filter(const std::shared_ptr<filter>& stage) = 0;
  virtual void remove_filter(const std::shared_ptr<filter>& stage) = 0;
  virtual std::size_t filter_count() const = 0;

  // Moves the stream `offset` bytes forward from where it stands; the next
  // update() transforms as a straight run from the start would at that
  // point. Returns `offset`. Counter mode only: a CBC filter throws
  // std::logic_error.
  virtual std::uint64_t seek(std::uint64_t offset) = 0;
  // Replaces the key and the IV and restarts the stream; a wrong size throws
  // before anything of the filter changes.
  virtual void init(const byte_string& key, const byte_string& iv) = 0;
  // Restarts the stream where it started, or where the last seek() put it.
  virtual void reset() = 0;
};

}  // namespace brevanto::crypto
