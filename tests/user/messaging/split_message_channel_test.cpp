// The split channel: how contents are cut into parts, and parts published
// and put back together through a channel.

#include "user/messaging/split_message_channel.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/wait.h"
#include "tests/user/messaging/loopback_channel.h"

namespace messaging {
namespace {

using brevanto::test::wait_until;
using test::loopback_channel;

// Leaves currentpart and totalparts alone, since makeParts numbers the parts itself. Every message
// made here has the id "m-1", which matters wherever several go through one assembler.
message withSplitContent(const std::string& content) {
  message m;
  m.originator = "brevanto-app";
  m.messageid = "m-1";
  m.type = kResponse;
  m.context = "fileselect";
  m.content = content;
  return m;
}

// The loopback channel is there only because the constructor takes an inner channel; the tests
// that use this helper cut contents and publish nothing.
split_message_channel splitter(std::uint32_t maxsize) {
  return split_message_channel(std::make_shared<loopback_channel>("t"), maxsize);
}

TEST(SplitChannel, PartSizeIsAtLeastFour) {
  // The longest UTF-8 character takes 4 bytes, so a smaller part could not hold it: 0 and 1 are
  // raised to 4, while 5 stays 5. The last case is the largest 32-bit value, which must come
  // through without wrapping.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 4}, {1, 4}, {4, 4}, {5, 5}, {500, 500}, {4294967295u, 4294967295u}};
  for (auto [maxsize, expected] : cases) {
    EXPECT_EQ(splitter(maxsize).maxPartSize(), expected) << maxsize;
  }
}

TEST(SplitChannel, CutsContentsIntoNumberedPartsOnCharacterBoundaries) {
  struct Case {
    // Names the case in failure output, as many of the contents are not printable.
    const char* shows;
    std::uint32_t size;
    std::string content;
    std::vector<std::string> parts;
  };
  const std::string e2 = "\xC3\xA9";          // 2 bytes
  const std::string e3 = "\xE2\x82\xAC";      // 3 bytes
  const std::string e4 = "\xF0\x9F\x98\x80";  // 4 bytes
  // A part ends before the character that would overflow it. With size 4, "a" and a 2-byte
  // character make 3 bytes, and the 4-byte one would make 7, so the cut falls at 3. Empty content
  // still gives one empty part, so the message is not lost. The literals are broken before "B"
  // because B is a hex digit and would otherwise join the \x80 escape.
  const Case cases[] = {
      {"9 ASCII bytes by 4", 4, "abcdefghi", {"abcd", "efgh", "i"}},
      {"9 ASCII bytes by 0 (4)", 0, "abcdefghi", {"abcd", "efgh", "i"}},
      {"9 ASCII bytes by 5", 5, "abcdefghi", {"abcde", "fghi"}},
      {"exactly one part size", 4, "abcd", {"abcd"}},
      {"shorter than a part", 4, "abc", {"abc"}},
      {"empty content", 4, "", {""}},
      {"a letter, a 2-byte and a 4-byte character", 4, "a" + e2 + e4, {"a" + e2, e4}},
      {"3-byte characters by 4", 4, e3 + e3, {e3, e3}},
      {"3-byte characters by 5", 5, e3 + e3, {e3, e3}},
      {"3-byte characters by 6", 6, e3 + e3, {e3 + e3}},
      {"2-byte characters by 5", 5, e2 + e2 + e2, {e2 + e2, e2}},
      {"1-byte characters by 1 (4)", 1, "abcde", {"abcd", "e"}},
      {"4-byte characters by 7", 7, e4 + e4, {e4, e4}},
      // Bytes that start no valid sequence are units of one byte each.
      {"a run of continuation bytes",
       4,
       "A\x80\x80\x80\x80"
       "B",
       {"A\x80\x80\x80",
        "\x80"
        "B"}},
      {"continuation bytes only", 4, "\x80\x81\x82\x83\x84", {"\x80\x81\x82\x83", "\x84"}},
      {"a 4-byte lead cut short",
       4,
       "\xF0\x9F\x98"
       "xy",
       {"\xF0\x9F\x98x", "y"}},
      {"an overlong form", 4, "ab\xC0\x80\xC0", {"ab\xC0\x80", "\xC0"}},
      {"a surrogate", 4, "a\xED\xA0\x80", {"a\xED\xA0\x80"}},
      {"invalid lead bytes", 4, "\xFF\xFE\xF8\xF5\xC1", {"\xFF\xFE\xF8\xF5", "\xC1"}},
  };
  for (const Case& c : cases) {
    const auto parts = splitter(c.size).makeParts(withSplitContent(c.content));
    std::vector<std::string> contents;
    for (const auto& p : parts) contents.push_back(p.content);
    // Comparing the whole list checks the number of parts as well as each cut.
    EXPECT_EQ(contents, c.parts) << c.shows;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Parts are numbered from 1, and each one carries the total, so a receiver knows from
      // whichever part comes first how many to expect.
      EXPECT_EQ(parts[i].currentpart, i + 1) << c.shows;
      EXPECT_EQ(parts[i].totalparts, parts.size()) << c.shows;
      EXPECT_EQ(parts[i].originator, "brevanto-app") << c.shows;
      EXPECT_EQ(parts[i].messageid, "m-1") << c.shows;
      EXPECT_EQ(parts[i].type, kResponse) << c.shows;
      EXPECT_EQ(parts[i].context, "fileselect") << c.shows;
    }
  }
}

TEST(SplitChannel, AMessageSentWholeIsPartOneOfOneWhateverItCarried) {
  message m = withSplitContent("abc");
  // A message put together from parts keeps part numbers from its trip, such as 4 of 4 in
  // PublishesPartsAndDeliversWholeMessages. Sent on as it is, it would look like a last part whose
  // others never come, so makeParts must overwrite both numbers.
  m.currentpart = 3;
  m.totalparts = 3;
  const auto parts = splitter(500).makeParts(m);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].currentpart, 1u);
  EXPECT_EQ(parts[0].totalparts, 1u);
}

// Whatever the bytes, cutting ends and every part takes at least one byte.
TEST(SplitChannel, CuttingAlwaysMakesProgress) {
  // A fixed seed gives the same byte strings on every run, so a failure here repeats.
  std::mt19937 random(20240611);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(random() % 40, '\0');
    // Every byte falls in 0x80 to 0xFF, so no ASCII byte offers an easy boundary.
    for (char& b : bytes)
      b = static_cast<char>(0x80 | (random() % 0x80));  // mostly continuation bytes
    // About half of the non-empty strings start with a byte from 0xC0 to 0xFF, which looks like
    // the lead of a sequence that may not follow.
    if (!bytes.empty() && random() % 2) bytes[0] = static_cast<char>(0xC0 + random() % 0x40);
    // Sizes 4 to 7, since cutUtf8Prefix is called directly here, without the channel's minimum of
    // 4.
    const std::size_t size = 4 + random() % 4;
    std::size_t from = 0;
    std::string joined;
    while (from < bytes.size()) {
      const std::size_t length = split_message_channel::cutUtf8Prefix(bytes, from, size);
      // Must stop the test at once: a length of 0 would leave `from` where it is and the loop
      // would never end.
      ASSERT_GE(length, 1u);
      ASSERT_LE(length, size);
      joined += bytes.substr(from, length);
      from += length;
    }
    // Invalid bytes are carried along as they are, neither dropped nor replaced.
    EXPECT_EQ(joined, bytes);
  }
}

// A random text of 1- to 4-byte characters.
std::string randomUtf8(std::mt19937& random, std::size_t characters) {
  std::string text;
  for (std::size_t i = 0; i < characters; ++i) {
    std::uint32_t c = 0;
    // Picks the encoded length first, so each of the four lengths is equally likely. Drawing from
    // all code points at once would give almost only 3- and 4-byte characters.
    switch (random() % 4) {
      case 0: c = 0x20 + random() % 0x5F; break;
      case 1: c = 0x80 + random() % (0x800 - 0x80); break;
      // Draws again on 0xD800 to 0xDFFF: surrogates have no valid UTF-8 form, and the text would
      // no longer be whole characters.
      case 2: do { c = 0x800 + random() % (0x10000 - 0x800);
        } while (c >= 0xD800 && c <= 0xDFFF);
        break;
      default: c = 0x10000 + random() % (0x110000 - 0x10000); break;
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      // The top 5 bits go into the lead byte and the low 6 into the continuation: 0xE9 gives 0xC3
      // 0xA9.
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // 4, 6 and 6 bits: 0x20AC gives 0xE2 0x82 0xAC, the 3-byte character of the cutting table.
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // 3, 6, 6 and 6 bits: 0x1F600 gives 0xF0 0x9F 0x98 0x80.
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// False only for continuation bytes, 0x80 to 0xBF. The parameter is unsigned because a plain char
// may be negative, and then every byte from 0x80 up would pass as below 0x80.
bool startsACharacter(unsigned char byte) { return byte < 0x80 || byte >= 0xC0; }

// Random UTF-8 texts, random part sizes: every part is whole characters, and
// the parts, written as on the wire, read back and put together in any order,
// give the text again.
TEST(SplitChannel, RandomUtf8RoundTripsForRandomPartSizes) {
  // A new seed each run widens the coverage over time. The trace prints it on failure, and putting
  // that number here repeats the run.
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 300; ++round) {
    const std::string text = randomUtf8(random, random() % 200);
    // 0 to 39, so sizes below the minimum of 4 come up too, and the bound checked below allows for
    // it.
    const std::uint32_t maxsize = random() % 40;
    auto parts = splitter(maxsize).makeParts(withSplitContent(text));
    for (const auto& p : parts) {
      ASSERT_LE(p.content.size(), std::max<std::uint32_t>(maxsize, 4));
      // An empty text still makes one part, which has no first byte to look at.
      if (!p.content.empty()) {
        ASSERT_TRUE(startsACharacter(p.content[0]));
      }
    }
    // Shows that the assembler orders parts by their numbers and not by arrival.
    std::shuffle(parts.begin(), parts.end(), random);
    // One assembler per round, so the pending count at the end speaks of this text alone.
    message_assembler assembler;
    std::vector<std::string> delivered;
    for (const auto& p : parts) {
      Json::Value root;
      // Goes through real JSON text, so quotes, backslashes and multi-byte characters in a part
      // must survive escaping and parsing.
      std::istringstream in(serializeMessage(p));
      ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr));
      assembler.addPart(0, multipart_message(message(root)),
                        [&](const message& whole) { delivered.push_back(whole.content); });
    }
    // A list of exactly one text: the callback ran once, when the last missing part came, and not
    // for each part.
    ASSERT_EQ(delivered, std::vector<std::string>{text}) << "part size " << maxsize;
    EXPECT_EQ(assembler.pendingMessages(), 0u);
  }
}

// Through channels: parts go out one by one on the inner channel and the
// subscriber sees the whole message, on the inner channel's delivery thread.
TEST(SplitChannel, PublishesPartsAndDeliversWholeMessages) {
  auto inner = std::make_shared<loopback_channel>("t");
  split_message_channel channel(inner, 5);
  // Guards `seen`, which the delivery thread fills while the test thread polls it.
  std::mutex mutex;
  std::vector<message> seen;
  channel.subscribe("t", [&](const message& m) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(m);
  });
  channel.listen();
  // 17 bytes by 5 make parts of 5, 5, 5 and 2. The next message has the same id, "m-1", and must
  // still arrive by itself: a completed message leaves nothing behind that its successor could be
  // mixed with.
  channel.publish(withSplitContent("{\"list\":[1,2,3]}\n"));
  channel.publish(withSplitContent("x"));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() == 2;
  }));
  // From here on `seen` is read without the lock, so deliveries must have ended first.
  inner->stop();
  EXPECT_EQ(inner->published().size(), 5u);  // 4 parts, then 1
  // The exact wire form of a part: its content is a JSON string holding a fragment, here the first
  // 5 bytes, which is not valid JSON by itself.
  EXPECT_EQ(
      inner->published()[0],
      R"({"content":"{\"lis","context":"fileselect","currentpart":1,"messageid":"m-1","originator":"brevanto-app","totalparts":4,"type":"response"})");
  EXPECT_EQ(seen[0].content, "{\"list\":[1,2,3]}\n");
  // The whole message keeps the numbers of the last part and is not reset to 1 of 1.
  EXPECT_EQ(seen[0].currentpart, 4u);
  EXPECT_EQ(seen[0].totalparts, 4u);
  EXPECT_EQ(seen[1].content, "x");
}

TEST(SplitChannel, TwoSubscriptionsReassembleApart) {
  auto inner = std::make_shared<loopback_channel>("t");
  split_message_channel channel(inner, 4);
  std::mutex mutex;
  std::vector<std::string> seen;
  for (const char* name : {"one", "two"}) {
    // `name` is captured by value because the loop variable is gone when the handler runs; the
    // mutex and the list outlive the deliveries and go by reference.
    channel.subscribe("t", [&, name](const message& m) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(std::string(name) + " " + m.content);
    });
  }
  channel.listen();
  // Two parts, each seen by both subscriptions. With one shared assembly the parts would count
  // twice, or only one handler would get the message.
  channel.publish(withSplitContent("abcdefgh"));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() == 2;
  }));
  inner->stop();
  // The order is fixed too: the subscription made first is served first.
  EXPECT_EQ(seen, (std::vector<std::string>{"one abcdefgh", "two abcdefgh"}));
}

// The inner channel's failure stops at its part and reaches the publisher.
class failing_channel : public loopback_channel {
 public:
  using loopback_channel::loopback_channel;
  // Counts before it throws, so `calls` includes the refused part while the base class's record of
  // published messages does not.
  void publish(const message& m) override {
    if (++calls == 2) throw std::runtime_error("transport down");
    loopback_channel::publish(m);
  }
  int calls = 0;
};

TEST(SplitChannel, StopsAtThePartTheInnerChannelRefuses) {
  auto inner = std::make_shared<failing_channel>("t");
  split_message_channel channel(inner, 4);
  // 12 bytes by 4 are three parts. The second one throws, the exception leaves publish, and the
  // third is never tried: 2 calls, 1 part published.
  EXPECT_THROW(channel.publish(withSplitContent("abcdefghijkl")), std::runtime_error);
  EXPECT_EQ(inner->calls, 2);
  EXPECT_EQ(inner->published().size(), 1u);
}

}  // namespace
}  // namespace messaging
