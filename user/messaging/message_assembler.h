#pragma once
// Puts the parts of split page messages back together. A message completes
// when every part 1..totalparts has arrived exactly once; it is then handed
// on as one message whose content is the parts' contents joined in order and
// whose other fields are those of the part that completed it.
//
// Parts come from outside, so what they may cost is bounded: a part outside
// 1..totalparts, one whose totalparts differs from its message's first part,
// and a repeated part are refused; at most `maxPendingMessages` incomplete
// messages are kept (a new one displaces the one that waited longest), each
// of at most `maxMessageBytes` (one that grows past it is dropped), all of
// them together at most `maxPendingBytes`; and an incomplete message whose
// last part is older than `timeout` is dropped.
//
// One assembler serves every subscription of a split channel; each
// subscription reassembles in its own stream, so two subscriptions never mix
// their parts. Thread-safe; the callback runs without the assembler's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/logging/logger.h"
#include "user/messaging/channel.h"

namespace messaging {

struct assembly_limits {
  std::size_t maxPendingMessages = 64;
  std::size_t maxMessageBytes = 16 * 1024 * 1024;
  std::size_t maxPendingBytes = 64 * 1024 * 1024;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

class message_assembler {
 public:
  using clock = std::chrono::steady_clock;

  explicit message_assembler(assembly_limits limits = {},
                             std::function<clock::time_point()> now = clock::now);

  message_assembler(const message_assembler&) = delete;
  message_assembler& operator=(const message_assembler&) = delete;

  // A number for a new stream of parts (one per subscription).
  std::uint64_t newStream();

  // Stores the part, or refuses it; calls `callback` with the whole message
  // when this part completes one.
  void addPart(std::uint64_t stream, const multipart_message& part,
               const message_callback& callback);

  // Incomplete messages now kept, and the bytes they hold.
  std::size_t pendingMessages() const;
  std::size_t pendingBytes() const;

 private:
  struct pending {
    std::uint32_t totalparts = 0;
    std::size_t bytes = 0;
    clock::time_point lastPart;
    std::map<std::uint32_t, multipart_message> parts;
  };
  using key = std::pair<std::uint64_t, std::string>;  // stream, message id

  bool accepts(const multipart_message& part) const;
  void dropExpired(clock::time_point now);
  void dropOldestBut(const key& kept);
  void drop(std::map<key, pending>::iterator entry, const char* why);
  static message joined(pending& entry, const multipart_message& last);

  const assembly_limits limits_;
  const std::function<clock::time_point()> now_;
  std::shared_ptr<logger::logger> logger_;
  mutable std::mutex mutex_;
  std::map<key, pending> pending_;
  std::size_t pendingBytes_ = 0;
  std::uint64_t nextStream_ = 0;
};

}  // namespace messaging
