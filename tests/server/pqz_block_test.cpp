/*
 * Feeds PqzBlock raw text in chunks and checks what parse() makes of the joined whole. A table
 * drives the first test: each row's chunks go into a fresh block, and parse() then either fills a
 * map or returns a reason. The second test fills one block until add_chunk() refuses, pinning the
 * size limit to the byte.
 */
#include "server/pqz_block.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace brevanto::server {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::map<std::string, std::string> entries;  // when sound
  const char* fault;                           // part of the reason, or nullptr
};

// Backslash-n as the block carries it, and the escaped line break.
const std::string E = "\\n";
// Three characters, two backslashes and an n, so it contains E; a parser that searched for E alone
// would cut the entry here.
const std::string LF = "\\\\n";

TEST(PqzBlock, JoinsChunksAndSplitsEntries) {
  // Entry numbers in the reasons count from 1. The NUL row passes length 4 because a plain literal
  // would stop at "a=1".
  const Case cases[] = {
      {"empty block", {}, {}, nullptr},
      {"two entries", {"a=1" + E + "b=2" + E}, {{"a", "1"}, {"b", "2"}}, nullptr},
      {"value holding '=' and blanks", {"k=x = y" + E}, {{"k", "x = y"}}, nullptr},
      {"empty value", {"k=" + E}, {{"k", ""}}, nullptr},
      {"chunk ends inside an entry", {"name=val", "ue" + E}, {{"name", "value"}}, nullptr},
      {"chunk ends inside the end mark", {"a=1\\", "nb=2" + E}, {{"a", "1"}, {"b", "2"}}, nullptr},
      {"escaped line break", {"m=one" + LF + "two" + E}, {{"m", "one\ntwo"}}, nullptr},
      {"escaped line break across chunks", {"m=one\\", "\\ntwo" + E}, {{"m", "one\ntwo"}}, nullptr},
      {"later entry of a name wins", {"a=1" + E + "a=2" + E}, {{"a", "2"}}, nullptr},
      {"entry without '='", {"a=1" + E + "novalue" + E}, {}, "entry 2 has no '='"},
      {"empty entry", {E}, {}, "entry 1 has no '='"},
      {"entry without a name", {"=1" + E}, {}, "entry 1 has no name"},
      {"control character in a name", {"a\tb=1" + E}, {}, "control character"},
      {"line break in a name", {"a" + LF + "b=1" + E}, {}, "control character"},
      {"text after the last end mark", {"a=1" + E + "b=2"}, {}, "does not end"},
      {"NUL byte", {std::string("a=1\0", 4) + E}, {}, "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PqzBlock block;
    for (const auto& chunk : c.chunks) ASSERT_TRUE(block.add_chunk(chunk));
    std::map<std::string, std::string> entries;
    auto fault = block.parse(entries);
    if (c.fault == nullptr) {
      EXPECT_FALSE(fault) << *fault;
      EXPECT_EQ(entries, c.entries);
    } else {
      // ASSERT, since the next line dereferences the reason.
      ASSERT_TRUE(fault);
      EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
    }
  }
}

TEST(PqzBlock, RefusesToGrowPastItsLimit) {
  PqzBlock block;
  std::string chunk(1988, 'x');
  size_t added = 0;
  while (block.add_chunk(chunk)) added += chunk.size();
  // The refused chunk must leave the size as it was.
  EXPECT_EQ(block.size(), added);
  EXPECT_LE(added, PqzBlock::kMaxSize);
  EXPECT_GT(added + chunk.size(), PqzBlock::kMaxSize);
  // Filling the block to exactly kMaxSize is still accepted; one byte more is not.
  EXPECT_TRUE(block.add_chunk(std::string(PqzBlock::kMaxSize - added, 'y')));
  EXPECT_FALSE(block.add_chunk("z"));
}

}  // namespace
}  // namespace brevanto::server
