#include "user/messaging/split_message_channel.h"

#include <utility>

namespace messaging {

namespace {

// The smallest part: room for the longest UTF-8 sequence.
constexpr std::uint32_t kMinPartSize = 4;

// The length of the valid UTF-8 sequence at `b` (of `available` bytes), or 1
// for a byte that starts none (a stray continuation byte, a lead byte that
// UTF-8 never uses, a sequence cut short, an overlong form or a surrogate).
std::size_t sequenceLength(const unsigned char* b, std::size_t available) {
  const unsigned char lead = b[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else {
    return 1;
  }
  if (available < length || b[1] < low || b[1] > high) return 1;
  for (std::size_t k = 2; k < length; ++k) {
    if (b[k] < 0x80 || b[k] > 0xBF) return 1;
  }
  return length;
}

}  // namespace

split_message_channel::split_message_channel(std::shared_ptr<presence_channel> inner,
                                             std::uint32_t maxsize, assembly_limits limits)
    : message_channel_decorator(std::move(inner)),
      assembler_(std::make_shared<message_assembler>(limits)) {
  logger_ = logger::getLogger("split_message_channel");
  setMaxPartSize(maxsize);
}

void split_message_channel::setMaxPartSize(std::uint32_t maxsize) {
  partSize_ = maxsize <= kMinPartSize ? kMinPartSize : maxsize;
}

std::size_t split_message_channel::cutUtf8Prefix(const std::string& bytes, std::size_t from,
                                                 std::size_t size) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t end = from;
  while (end < bytes.size()) {
    const std::size_t length = sequenceLength(data + end, bytes.size() - end);
    if (end - from + length > size) break;
    end += length;
  }
  return end - from;
}

std::vector<multipart_message> split_message_channel::makeParts(const message& m) const {
  std::vector<multipart_message> parts;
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
  return inner()->subscribe(topic, [assembler, stream, callback](const message& m) {
    assembler->addPart(stream, multipart_message(m), callback);
  });
}

}  // namespace messaging
