// Putting split messages back together, with what parts from outside may
// cost bounded.

#include "user/messaging/message_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace messaging {
namespace {

// Feeds hand-made parts to a message assembler and checks which whole messages come out, in what
// order, and how much stays pending. Feeder joins the pieces: it supplies the limits and a clock,
// and its callback notes deliveries as id:content and keeps the last message for field checks.
// Tests about age or timeouts move that clock by hand, so nothing sleeps, and lowered limits bring
// the size bounds within reach of a few parts.
struct Part {
  const char* id;
  std::uint32_t current;
  std::uint32_t total;
  const char* content;
};

multipart_message make(const Part& p) {
  multipart_message m;
  m.messageid = p.id;
  m.currentpart = p.current;
  m.totalparts = p.total;
  m.content = p.content;
  // Originator and context are made from the content, so a test can tell which part they came
  // from: content "z" gives "page-z" and "ctx-z".
  m.originator = std::string("page-") + p.content;
  m.type = kRequest;
  m.context = std::string("ctx-") + p.content;
  return m;
}

// Feeds parts in order; returns "id:content" of every delivered message.
class Feeder {
 public:
  // The clock lambda captures this and reads now at each call, so changing now moves the
  // assembler's time at once. A Feeder must stay where it was built, as a copy's clock would still
  // read the first object.
  explicit Feeder(assembly_limits limits = {}) : assembler(limits, [this] { return now; }) {}

  void feed(const Part& p, std::uint64_t stream = 0) {
    assembler.addPart(stream, make(p), [this](const message& m) {
      delivered.push_back(m.messageid + ":" + m.content);
      last = m;
    });
  }

  // Declared before assembler, so it already has its value if the assembler asks for the time
  // while it is being constructed.
  std::chrono::steady_clock::time_point now{};
  message_assembler assembler;
  std::vector<std::string> delivered;
  message last;
};

TEST(MessageAssembler, CompletesEachMessageOnceWithEveryPartExactlyOnce) {
  struct Case {
    const char* shows;
    std::vector<Part> parts;
    std::vector<std::string> delivered;
  };
  // Contents are joined by part number, not by arrival: in "order 2-1-3" the "y" comes first and
  // the result is still "xyz". A refused part must leave the pending set as it was, so the cases
  // with a bad part still end in a full delivery.
  const Case cases[] = {
      {"in order", {{"a", 1, 3, "x"}, {"a", 2, 3, "y"}, {"a", 3, 3, "z"}}, {"a:xyz"}},
      {"order 2-1-3", {{"a", 2, 3, "y"}, {"a", 1, 3, "x"}, {"a", 3, 3, "z"}}, {"a:xyz"}},
      {"order 3-2-1", {{"a", 3, 3, "z"}, {"a", 2, 3, "y"}, {"a", 1, 3, "x"}}, {"a:xyz"}},
      {"whole message", {{"a", 1, 1, "w"}}, {"a:w"}},
      {"empty parts", {{"a", 1, 2, ""}, {"a", 2, 2, ""}}, {"a:"}},
      {"a repeated part is dropped, the first copy kept",
       {{"a", 1, 3, "x"}, {"a", 1, 3, "X"}, {"a", 2, 3, "y"}, {"a", 3, 3, "z"}},
       {"a:xyz"}},
      {"a repeat does not complete a set", {{"a", 1, 2, "x"}, {"a", 1, 2, "x"}}, {}},
      {"totalparts 0 never completes", {{"a", 0, 0, "x"}, {"a", 1, 0, "x"}}, {}},
      {"part 0 is refused", {{"a", 0, 2, "x"}, {"a", 1, 2, "x"}, {"a", 2, 2, "y"}}, {"a:xy"}},
      {"a part above totalparts is refused",
       {{"a", 3, 2, "q"}, {"a", 1, 2, "x"}, {"a", 2, 2, "y"}},
       {"a:xy"}},
      {"a part with another totalparts is refused",
       {{"a", 1, 2, "x"}, {"a", 2, 3, "q"}, {"a", 3, 3, "r"}, {"a", 2, 2, "y"}},
       {"a:xy"}},
      {"interleaved ids",
       {{"a", 1, 2, "a1"}, {"b", 1, 2, "b1"}, {"b", 2, 2, "b2"}, {"a", 2, 2, "a2"}},
       {"b:b1b2", "a:a1a2"}},
      {"a whole message beside a pending one of the same id is refused",
       {{"a", 1, 2, "x"}, {"a", 1, 1, "w"}, {"a", 2, 2, "y"}},
       {"a:xy"}},
      {"an id completes again after it completed",
       {{"a", 1, 1, "w"}, {"a", 2, 2, "y"}, {"a", 1, 2, "x"}},
       {"a:w", "a:xy"}},
  };
  for (const Case& c : cases) {
    // A new Feeder for each case, because they reuse the id "a" and some leave parts pending.
    Feeder f;
    for (const Part& p : c.parts) f.feed(p);
    EXPECT_EQ(f.delivered, c.delivered) << c.shows;
  }
}

TEST(MessageAssembler, TheWholeMessageTakesTheFieldsOfTheCompletingPart) {
  Feeder f;
  // Parts arrive as 2, 1, 3, so fields taken from the first arrival would read "page-y" and those
  // of part 1 "page-x".
  f.feed({"a", 2, 3, "y"});
  f.feed({"a", 1, 3, "x"});
  f.feed({"a", 3, 3, "z"});
  EXPECT_EQ(f.last.currentpart, 3u);
  EXPECT_EQ(f.last.totalparts, 3u);
  EXPECT_EQ(f.last.originator, "page-z");
  EXPECT_EQ(f.last.context, "ctx-z");
  EXPECT_EQ(f.last.type, kRequest);
  EXPECT_EQ(f.assembler.pendingMessages(), 0u);
  EXPECT_EQ(f.assembler.pendingBytes(), 0u);
}

TEST(MessageAssembler, StreamsDoNotMix) {
  Feeder f;
  f.feed({"a", 1, 2, "x"}, 1);
  // The same id and total as in stream 1 and just the part that is missing there; if the stream
  // were ignored, "a:xy" would come out here.
  f.feed({"a", 2, 2, "y"}, 2);
  EXPECT_TRUE(f.delivered.empty());
  f.feed({"a", 2, 2, "Y"}, 1);
  f.feed({"a", 1, 2, "X"}, 2);
  EXPECT_EQ(f.delivered, (std::vector<std::string>{"a:xY", "a:Xy"}));
}

TEST(MessageAssembler, AFloodOfPartialIdsKeepsOnlyTheNewestAndLetsLaterMessagesThrough) {
  brevanto::test::LogCapture capture;
  brevanto::test::ScopedLoggerLevel level("message_assembler", logger::WARN);
  Feeder f;
  for (int i = 0; i < 10000; ++i) {
    // One millisecond between parts gives each partial message its own age, so which ones count as
    // newest is well defined.
    f.now += std::chrono::milliseconds(1);
    const std::string id = "flood-" + std::to_string(i);
    f.feed({id.c_str(), 1, 2, "junk"});
    ASSERT_LE(f.assembler.pendingMessages(), 64u);
  }
  f.feed({"real", 1, 2, "he"});
  f.feed({"real", 2, 2, "llo"});
  EXPECT_EQ(f.delivered, std::vector<std::string>{"real:hello"});
  // With 64 pending, the first part of "real" pushes out one more old message, leaving 63 of the
  // flood beside it; once "real" completes, those 63 remain.
  EXPECT_EQ(f.assembler.pendingMessages(), 63u);
  EXPECT_GT(capture.count(logger::WARN, "displaced by newer messages"), 0u);
  // The newest partial ones are those kept.
  f.feed({"flood-9999", 2, 2, "!"});
  EXPECT_EQ(f.delivered.back(), "flood-9999:junk!");
}

TEST(MessageAssembler, AMessageGrowingPastTheSizeLimitIsDropped) {
  assembly_limits limits;
  limits.maxMessageBytes = 3000;  // a part here costs some 1,350 bytes
  Feeder f(limits);
  // make repeats the content in originator and context, so a part carries 400 + 405 + 404 = 1,209
  // bytes of text before its id and overhead. Two parts stay under 3,000 and the third goes over.
  const std::string big(400, 'b');
  f.feed({"a", 1, 4, big.c_str()});
  f.feed({"a", 2, 4, big.c_str()});
  EXPECT_EQ(f.assembler.pendingMessages(), 1u);
  f.feed({"a", 3, 4, big.c_str()});
  EXPECT_EQ(f.assembler.pendingMessages(), 0u);
  EXPECT_EQ(f.assembler.pendingBytes(), 0u);
  // The first three parts are gone, so this one opens a new set that holds one part of four and
  // delivers nothing.
  f.feed({"a", 4, 4, "z"});
  EXPECT_TRUE(f.delivered.empty());
}

TEST(MessageAssembler, ManyEmptyPartsCostBytesToo) {
  assembly_limits limits;
  limits.maxMessageBytes = 100000;
  Feeder f(limits);
  // The announced total is far beyond what is sent, so storage must grow with the parts that
  // arrive, not with totalparts. The contents are empty, so the bound holds only if a part's other
  // costs are counted.
  for (std::uint32_t i = 1; i <= 100000; ++i) f.feed({"a", i, 4000000000u, ""});
  EXPECT_LE(f.assembler.pendingBytes(), limits.maxMessageBytes);
}

TEST(MessageAssembler, AllPendingMessagesTogetherStayUnderTheirLimit) {
  assembly_limits limits;
  limits.maxPendingBytes = 5000;
  Feeder f(limits);
  const std::string chunk(900, 'c');
  for (int i = 0; i < 20; ++i) {
    f.now += std::chrono::milliseconds(1);
    const std::string id = "m" + std::to_string(i);
    f.feed({id.c_str(), 1, 2, chunk.c_str()});
    ASSERT_LE(f.assembler.pendingBytes(), limits.maxPendingBytes);
  }
  EXPECT_LT(f.assembler.pendingMessages(), 20u);
  // The newest message must have survived the displacement, or its second part would complete
  // nothing.
  f.feed({"m19", 2, 2, "!"});
  EXPECT_EQ(f.delivered.size(), 1u);
}

TEST(MessageAssembler, AnIncompleteMessageTimesOut) {
  assembly_limits limits;
  limits.timeout = std::chrono::seconds(30);
  Feeder f(limits);
  f.feed({"late", 1, 2, "x"});
  f.now += std::chrono::seconds(20);
  f.feed({"slow", 1, 3, "a"});
  f.now += std::chrono::seconds(20);  // "late" idle for 40 s, "slow" for 20 s
  f.feed({"slow", 2, 3, "b"});
  EXPECT_EQ(f.assembler.pendingMessages(), 1u);
  f.feed({"late", 2, 2, "y"});  // starts anew, alone
  // The clock now stands at 69 s. "slow" began at 20 s but had its last part at 40 s, so it has
  // been idle for 29 s and may still complete: the timeout runs from the latest part, not the
  // first.
  f.now += std::chrono::seconds(29);
  f.feed({"slow", 3, 3, "c"});
  EXPECT_EQ(f.delivered, std::vector<std::string>{"slow:abc"});
  EXPECT_EQ(f.assembler.pendingMessages(), 1u);
}

TEST(MessageAssembler, ACallbackMayFeedTheAssemblerAgain) {
  message_assembler assembler;
  std::vector<std::string> seen;
  // Held in a named variable so that the lambda can pass itself on by reference. The inner addPart
  // runs while the outer one is still delivering, so the assembler must not hold a lock or depend
  // on a position in its own tables during the callback.
  message_callback callback = [&](const message& m) {
    seen.push_back(m.content);
    if (m.content == "first") assembler.addPart(0, make({"b", 1, 1, "second"}), callback);
  };
  assembler.addPart(0, make({"a", 1, 1, "first"}), callback);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace messaging
