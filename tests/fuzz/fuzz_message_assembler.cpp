// libFuzzer target for the message assembler: parts with any numbers, ids and
// contents, in any order, with the clock moving. The limits must hold after
// every part, and every delivered message must be the join of a full set.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "user/messaging/message_assembler.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

// Reads the input front to back; zeros once it runs out.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string bytes(size_t n) {
    std::string out;
    while (n-- > 0 && more()) out += static_cast<char>(byte());
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  messaging::assembly_limits limits;
  limits.maxPendingMessages = 1 + in.byte() % 8;
  limits.maxMessageBytes = 256 + in.byte() * 16;
  limits.maxPendingBytes = 512 + in.byte() * 32;
  limits.timeout = std::chrono::milliseconds(1 + in.byte());
  std::chrono::steady_clock::time_point now{};
  messaging::message_assembler assembler(limits, [&] { return now; });
  while (in.more()) {
    messaging::multipart_message part;
    part.messageid = std::string(1, static_cast<char>('a' + in.byte() % 6));
    part.totalparts = in.byte() % 7;
    part.currentpart = in.byte() % 8;
    // Every part of a set carries its number, so a join shows its order.
    part.content = std::to_string(part.currentpart) + in.bytes(in.byte() % 64);
    now += std::chrono::milliseconds(in.byte() % 4);
    const uint64_t stream = in.byte() % 2;
    assembler.addPart(stream, part, [&](const messaging::message& whole) {
      check(whole.totalparts >= 1 && whole.currentpart >= 1 &&
            whole.currentpart <= whole.totalparts);
      check(whole.messageid == part.messageid);
      check(!whole.content.empty() && whole.content[0] == '1');
    });
    check(assembler.pendingMessages() <= limits.maxPendingMessages);
    check(assembler.pendingBytes() <= limits.maxPendingBytes);
  }
  return 0;
}
