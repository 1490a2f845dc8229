/*
 * Collects the parts of split messages in one map, keyed by stream and message id, and hands each
 * completed message to the callback. addPart does the work under the mutex: it drops what has
 * expired, checks the part, makes room, stores it and joins the message once its last gap is
 * filled. pendingBytes_ must equal the sum of the entries' `bytes`, so entries leave the map only
 * through drop or on completion, and both subtract them.
 */
#include "user/messaging/message_assembler.h"

#include <optional>

namespace messaging {

namespace {

// What a stored part costs besides its texts: the envelope and the map node.
constexpr std::size_t kPartOverhead = 128;

// A part with 1000 bytes of content, a 36-byte id, the type "request" and no other text costs 128
// + 1000 + 36 + 7 = 1171.
std::size_t costOf(const multipart_message& part) {
  return kPartOverhead + part.content.size() + part.originator.size() + part.messageid.size() +
         part.type.size() + part.context.size();
}

}  // namespace

message_assembler::message_assembler(assembly_limits limits, std::function<clock::time_point()> now)
    : limits_(limits), now_(std::move(now)), logger_(logger::getLogger("message_assembler")) {}

std::uint64_t message_assembler::newStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextStream_++;
}

std::size_t message_assembler::pendingMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

std::size_t message_assembler::pendingBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingBytes_;
}

bool message_assembler::accepts(const multipart_message& part) const {
  return part.totalparts >= 1 && part.currentpart >= 1 && part.currentpart <= part.totalparts;
}

void message_assembler::addPart(std::uint64_t stream, const multipart_message& part,
                                const message_callback& callback) {
  // Filled under the lock and passed on after it is released: the mutex is not recursive, so a
  // callback that added a part under the lock would block itself.
  std::optional<message> whole;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    // Expiry has no timer. It runs as a part arrives, even one refused below, so old entries stay
    // and are counted until then.
    dropExpired(now);
    if (!accepts(part)) {
      if (logger_->isEnabled(logger::WARN)) {
        logger_->warn("refused part ", part.currentpart, " of ", part.totalparts, " of message ",
                      part.messageid);
      }
      return;
    }
    const key k{stream, part.messageid};
    auto entry = pending_.find(k);
    if (entry == pending_.end()) {
      if (part.totalparts == 1) {
        whole.emplace(static_cast<const message&>(part));
      } else {
        // Room is made before the insertion, while `k` is not in the map, so some other message
        // goes. The test for an empty map ends the loop when the limit is 0.
        while (pending_.size() >= limits_.maxPendingMessages && !pending_.empty()) {
          dropOldestBut(k);
        }
        entry = pending_.emplace(k, pending{}).first;
        entry->second.totalparts = part.totalparts;
      }
    } else if (entry->second.totalparts != part.totalparts) {
      if (logger_->isEnabled(logger::WARN)) {
        logger_->warn("refused part ", part.currentpart, " of message ", part.messageid, ": ",
                      part.totalparts, " parts, not ", entry->second.totalparts);
      }
      return;
    } else if (entry->second.parts.count(part.currentpart) != 0) {
      if (logger_->isEnabled(logger::DEBUG)) {
        logger_->debug("dropped repeated part ", part.currentpart, " of message ", part.messageid);
      }
      return;
    }
    if (!whole) {
      const std::size_t cost = costOf(part);
      // Going over the limit drops the whole message, earlier parts included, and `entry` is
      // invalid afterwards. A later part with the same id starts a new entry.
      if (entry->second.bytes + cost > limits_.maxMessageBytes) {
        drop(entry, "larger than the size limit");
        return;
      }
      pending& p = entry->second;
      p.parts.emplace(part.currentpart, part);
      p.bytes += cost;
      p.lastPart = now;
      pendingBytes_ += cost;
      // The numbers are distinct and within 1..totalparts, so an equal count means that no part is
      // missing.
      if (p.parts.size() == p.totalparts) {
        whole.emplace(joined(p, part));
        pendingBytes_ -= p.bytes;
        pending_.erase(entry);
      } else {
        while (pendingBytes_ > limits_.maxPendingBytes) dropOldestBut(k);
      }
    }
  }
  if (whole) callback(*whole);
}

// The map iterates by part number, so the order of arrival does not matter. Copying into a plain
// message also changes its JSON form: the joined content goes out parsed, not as a string.
message message_assembler::joined(pending& entry, const multipart_message& last) {
  message whole = last;
  std::size_t size = 0;
  for (const auto& [number, part] : entry.parts) size += part.content.size();
  whole.content.clear();
  whole.content.reserve(size);
  for (const auto& [number, part] : entry.parts) whole.content += part.content;
  return whole;
}

void message_assembler::dropExpired(clock::time_point now) {
  for (auto entry = pending_.begin(); entry != pending_.end();) {
    // Erasing invalidates the iterator of the erased entry, so the next one is taken first.
    auto next = std::next(entry);
    if (now - entry->second.lastPart >= limits_.timeout) drop(entry, "timed out");
    entry = next;
  }
}

// The incomplete message that waited longest, other than `kept`; `kept`
// itself when it is the only one.
void message_assembler::dropOldestBut(const key& kept) {
  // A caller looping on the byte limit may lose even `kept`, when it alone is left and still too
  // large; pendingBytes_ is then 0 and the loop ends.
  auto oldest = pending_.end();
  for (auto entry = pending_.begin(); entry != pending_.end(); ++entry) {
    if (entry->first == kept) continue;
    if (oldest == pending_.end() || entry->second.lastPart < oldest->second.lastPart) {
      oldest = entry;
    }
  }
  if (oldest == pending_.end()) oldest = pending_.find(kept);
  if (oldest != pending_.end()) drop(oldest, "displaced by newer messages");
}

void message_assembler::drop(std::map<key, pending>::iterator entry, const char* why) {
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("dropped incomplete message ", entry->first.second, " (",
                  entry->second.parts.size(), " of ", entry->second.totalparts, " parts): ", why);
  }
  // The bytes are read from the entry, so they are subtracted before it is erased.
  pendingBytes_ -= entry->second.bytes;
  pending_.erase(entry);
}

}  // namespace messaging
