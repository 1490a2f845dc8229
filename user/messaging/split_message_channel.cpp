/*
 * Cuts a long message's content into numbered parts for the inner channel and, on the receiving
 * side, hands arriving parts to an assembler together with the subscriber's callback. Parts are
 * cut between UTF-8 sequences, and each carries the envelope of the whole message, including its
 * id.
 */
#include "user/messaging/split_message_channel.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "foundation/format/utf8_text.h"

namespace messaging {

namespace {

// The smallest part: room for the longest UTF-8 sequence.
constexpr std::uint32_t kMinPartSize = 4;

}  // namespace

split_message_channel::split_message_channel(std::shared_ptr<presence_channel> inner,
                                             std::uint32_t maxsize, assembly_limits limits)
    : message_channel_decorator(std::move(inner)),
      assembler_(std::make_shared<message_assembler>(limits)) {
  logger_ = logger::getLogger("split_message_channel");
  setMaxPartSize(maxsize);
}

void split_message_channel::setMaxPartSize(std::uint32_t maxsize) {
  // cutUtf8Prefix must be able to fit one whole sequence, or makeParts would advance by 0 and
  // never end; so sizes 0 to 3 become 4.
  partSize_ = maxsize <= kMinPartSize ? kMinPartSize : maxsize;
}

std::size_t split_message_channel::cutUtf8Prefix(const std::string& bytes, std::size_t from,
                                                 std::size_t size) {
  std::size_t end = from;
  while (end < bytes.size()) {
    // A byte that starts no sequence is a unit of its own.
    const std::size_t length =
        std::max<std::size_t>(1, utf8_text::sequenceLength(std::string_view(bytes).substr(end)));
    // For example, "ab€" is 5 bytes: with a size of 4 the cut falls after 2, and the 3-byte sign
    // opens the next part.
    if (end - from + length > size) break;
    end += length;
  }
  return end - from;
}

std::vector<multipart_message> split_message_channel::makeParts(const message& m) const {
  std::vector<multipart_message> parts;
  // Empty content has to go this way, as the loop below would make no part from it.
  if (m.content.size() < partSize_) {
    // One part is the whole message, whatever counters the message carried.
    parts.emplace_back(m);
    parts.back().currentpart = 1;
    parts.back().totalparts = 1;
    return parts;
  }
  multipart_message shell;  // the envelope without the content, copied per part
  shell.originator = m.originator;
  shell.messageid = m.messageid;
  shell.type = m.type;
  shell.context = m.context;
  std::size_t from = 0;
  while (from < m.content.size()) {
    const std::size_t length = cutUtf8Prefix(m.content, from, partSize_);
    multipart_message part(shell);
    part.content = m.content.substr(from, length);
    part.currentpart = static_cast<std::uint32_t>(parts.size() + 1);
    parts.push_back(std::move(part));
    from += length;
  }
  // The total is known only after cutting, since a part may fall short of the size: 1200 ASCII
  // bytes at 500 give 500, 500 and 200, so totalparts is 3.
  for (auto& part : parts) part.totalparts = static_cast<std::uint32_t>(parts.size());
  return parts;
}

void split_message_channel::publish(const message& m) {
  for (const auto& part : makeParts(m)) inner()->publish(part);
}

subscription split_message_channel::subscribe(const std::string& topic,
                                              const message_callback& callback) {
  auto assembler = assembler_;
  const std::uint64_t stream = assembler->newStream();
  // The callback holds the assembler itself, not this channel, so it does not depend on the
  // channel object still existing.
  return inner()->subscribe(topic, [assembler, stream, callback](const message& m) {
    assembler->addPart(stream, multipart_message(m), callback);
  });
}

}  // namespace messaging
