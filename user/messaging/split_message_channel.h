#pragma once
// A channel decorator that cuts the content of every outgoing message into
// parts of at most a set number of bytes and puts incoming parts back
// together before its subscribers see them (message_assembler). Every
// message goes out as parts, also one that fits in one part.
//
// Cuts never fall inside a UTF-8 character; a byte that starts no valid
// UTF-8 sequence is cut as a unit of its own, so every part takes at least
// one byte and cutting always ends.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "user/messaging/message_assembler.h"
#include "user/messaging/message_channel_decorator.h"

namespace messaging {

class split_message_channel : public message_channel_decorator {
 public:
  // `maxsize` below 5 gives parts of 4 bytes, enough for any UTF-8 character.
  split_message_channel(std::shared_ptr<presence_channel> inner, std::uint32_t maxsize,
                        assembly_limits limits = {});

  void setMaxPartSize(std::uint32_t maxsize);
  std::uint64_t maxPartSize() const { return partSize_; }

  // Publishes the parts in order on the calling thread; an exception of the
  // inner channel stops at its part and reaches the caller.
  void publish(const message& m) override;
  subscription subscribe(const std::string& topic, const message_callback& callback) override;

  // The parts of a message: one part 1 of 1 when the content is shorter than
  // the part size, else parts 1..n of n, each carrying the message's
  // originator, id, type and context.
  std::vector<multipart_message> makeParts(const message& m) const;

  // The longest front of `bytes` of at most `size` bytes (size >= 4) that
  // ends on a boundary of UTF-8 sequences; never empty for non-empty bytes.
  static std::size_t cutUtf8Prefix(const std::string& bytes, std::size_t from, std::size_t size);

 private:
  std::uint64_t partSize_ = 4;
  std::shared_ptr<message_assembler> assembler_;
};

}  // namespace messaging
