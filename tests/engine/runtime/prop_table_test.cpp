/*
 * Checks the property table through its C interface: the checksum that picks a bucket, the storage
 * and sharing of texts, enumeration order, formatting, the reduced copy for a session, escaping of
 * line breaks and the name predicates. The fixture owns one table per test, and its helpers turn C
 * results into std::string values. Sharing is checked by comparing the returned pointers instead
 * of the texts. The order tests search for names that fall into chosen buckets, so their expected
 * order follows from bucket number, name length and the moment a text was first stored. The
 * checksum itself is measured against the system's cksum program.
 */
#include "engine/runtime/prop_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::ScopedEnv;
using brevanto::test::TempDir;

const std::string kPrefix = PROP_ENGINE_PREFIX;

// Keeps the low 11 bits of the checksum, which gives a bucket from 0 to 2047. The order tests hold
// only while the table picks its buckets by this same checksum and mask.
uint32_t bucket_of(const std::string& text) { return crc32_cksum(text.data(), text.size()) & 0x7FF; }

// ---- checksum, against the cksum program ----

uint32_t cksum_program(const std::string& file) {
  // Reading from standard input keeps the file name out of the output. The output is then the
  // checksum, a blank and the byte count, and stoul stops at the blank.
  const auto [status, output] = brevanto::test::run_command("cksum < '" + file + "'");
  // A failed command yields 0, so the comparison in the test fails unless the computed checksum is
  // 0 too.
  return status == 0 ? static_cast<uint32_t>(std::stoul(output)) : 0;
}

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on, 255 at i = 36, then 6 at i = 37. As 7 is
// odd, 256 bytes in a row hold each byte value once.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// The seed is fixed, and the standard defines the sequence of mt19937, so each run checks the same
// bytes.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// The bytes are a std::string because some cases contain zero bytes, which a plain C string would
// cut off.
struct CksumCase {
  const char* name;
  std::string bytes;
};

// cksum feeds the length into the checksum after the data, low byte first and in as few bytes as
// it needs. That is why the sizes sit around 256 and at 65536, where the length grows to two and
// to three bytes, and why one zero byte must differ from empty input.
TEST(Crc32Cksum, AgreesWithTheCksumProgram) {
  const CksumCase cases[] = {
      {"empty", ""},
      {"nine digits", "123456789"},
      {"one byte", "a"},
      {"one zero byte", std::string(1, '\0')},
      {"255 bytes", pattern(255)},
      {"256 bytes (length needs two bytes)", pattern(256)},
      {"257 bytes", pattern(257)},
      {"4103 random bytes", random_bytes(4103, 1)},
      {"65536 random bytes (length needs three bytes)", random_bytes(65536, 2)},
      {"high bytes only", std::string(300, '\xff')},
  };
  TempDir dir;
  for (const CksumCase& c : cases) {
    std::string file = dir.write("input", c.bytes).string();
    uint32_t expected = cksum_program(file);
    EXPECT_EQ(crc32_cksum(c.bytes.data(), c.bytes.size()), expected) << c.name;
  }
}

TEST(Crc32Cksum, KnownValues) {
  // These values need no external program. For empty input neither data nor length bytes are fed
  // in, so the register stays 0 and the final complement makes it 0xFFFFFFFF.
  EXPECT_EQ(crc32_cksum("123456789", 9), 0x377A6011u);
  EXPECT_EQ(crc32_cksum("", 0), 0xFFFFFFFFu);
}

// ---- storage ----

std::vector<std::string> names_of(prop_table* table) {
  std::vector<std::string> out;
  // The lambda captures nothing, so it converts to the C function pointer the table expects. The
  // vector travels through the user pointer instead.
  prop_table_enum(
      table,
      [](void* user, const char* name, const char*, uint32_t, prop_table*) {
        // push_back copies the name, so the list stays valid after the table changes or is freed.
        static_cast<std::vector<std::string>*>(user)->push_back(name);
        return 0;
      },
      &out);
  return out;
}
// A std::map sorts by name, so comparing two results ignores enumeration order. Use names_of where
// the order matters.
std::map<std::string, std::string> contents_of(prop_table* table) {
  std::map<std::string, std::string> out;
  prop_table_enum(
      table,
      [](void* user, const char* name, const char* value, uint32_t, prop_table*) {
        (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
        return 0;
      },
      &out);
  return out;
}


class PropTable : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so the tests use table_ without checking it
  // again.
  void SetUp() override { ASSERT_NE(table_, nullptr); }
  void TearDown() override { prop_table_free(table_); }

  // Constructing a std::string from a null pointer is undefined, so a missing property is reported
  // as the text "<null>". A property whose value is that very text would look the same.
  std::string get(const std::string& name) {
    const char* v = prop_get(table_, name.c_str());
    return v ? v : "<null>";
  }
  bool set(const std::string& name, const std::string& value) {
    return prop_set(table_, name.c_str(), value.c_str()) == 1;
  }
  // Names in enumeration order.
  std::vector<std::string> names() { return names_of(table_); }

  // The initializer runs when the fixture object is built, before SetUp, and gtest builds a new
  // object for each test, so no test sees another's properties.
  prop_table* table_ = prop_table_create();
};

// An empty value and a null value both act as a removal. The result is 1 when there was something
// to remove and 0 when the name had no value, the same as for prop_delete on a name already gone.
// A removed name can be set again.
TEST_F(PropTable, EmptyOrNullValueRemovesTheProperty) {
  ASSERT_TRUE(set("alpha", "1"));
  ASSERT_TRUE(set("beta", "2"));
  EXPECT_TRUE(set("alpha", ""));
  EXPECT_EQ(get("alpha"), "<null>");
  EXPECT_EQ(names(), std::vector<std::string>{"beta"});
  EXPECT_EQ(prop_delete(table_, "alpha"), 0) << "already gone";
  EXPECT_EQ(prop_set(table_, "beta", nullptr), 1);
  EXPECT_EQ(get("beta"), "<null>");
  EXPECT_EQ(prop_set(table_, "never", ""), 0) << "deleting a name without value";
  ASSERT_TRUE(set("alpha", "back"));
  EXPECT_EQ(get("alpha"), "back");
}

// Equal texts are stored once, whether they serve as a value or as a name. Changing "first" must
// therefore point it at other text and not overwrite the shared bytes, or "second" and the name
// "shared value" would change with it.
TEST_F(PropTable, EqualValuesShareOneTextAndChangeIndependently) {
  ASSERT_TRUE(set("first", "shared value"));
  ASSERT_TRUE(set("second", "shared value"));
  ASSERT_TRUE(set("shared value", "a name can be an existing value"));
  EXPECT_EQ(prop_get(table_, "first"), prop_get(table_, "second"));
  ASSERT_TRUE(set("first", "changed"));
  EXPECT_EQ(get("first"), "changed");
  EXPECT_EQ(get("second"), "shared value");
  EXPECT_EQ(get("shared value"), "a name can be an existing value");
}

// Follows "grows" from a pooled value to a block of its own, through writes in place, to a value
// too long for the block. The names twin, other and one keep their first values, so the checks at
// the end show that writing into the block did not touch text others use.
TEST_F(PropTable, LongReplacementMovesIntoOwnBlockWhichLaterValuesReuse) {
  const std::string v5000(5000, 'a'), v3000(3000, 'b'), v5000c(5000, 'c');
  // First values are pooled, whatever their length, and so are shared.
  ASSERT_TRUE(set("grows", v5000));
  ASSERT_TRUE(set("twin", v5000));
  EXPECT_EQ(prop_get(table_, "grows"), prop_get(table_, "twin"));
  // A replacement longer than 2048 bytes gets a block of its own, never shared.
  ASSERT_TRUE(set("grows", v3000));
  ASSERT_TRUE(set("other", v3000));
  EXPECT_NE(prop_get(table_, "grows"), prop_get(table_, "other"));
  const char* block = prop_get(table_, "grows");
  // From then on values are written into that block, short or long.
  ASSERT_TRUE(set("grows", "x"));
  EXPECT_EQ(prop_get(table_, "grows"), block);
  ASSERT_TRUE(set("one", "x"));
  EXPECT_NE(prop_get(table_, "one"), prop_get(table_, "grows"));
  // With its terminator this text takes 4095 bytes, so the block need not be replaced.
  ASSERT_TRUE(set("grows", std::string(4094, 'd')));
  EXPECT_EQ(prop_get(table_, "grows"), block) << "4094 bytes still fit a 4096-byte block";
  // 5000 characters do not fit the 4096-byte block. Only the text is checked from here on, since
  // the address may change.
  ASSERT_TRUE(set("grows", v5000c));
  EXPECT_EQ(get("grows"), v5000c);
  EXPECT_EQ(get("twin"), v5000);
  EXPECT_EQ(get("other"), v3000);
  EXPECT_EQ(get("one"), "x");
}

// The limit is inclusive: a replacement of exactly 2048 bytes is still pooled. "a" reaches the
// text as a replacement and "b" as a first value, and both must end up at the same address.
TEST_F(PropTable, ShortReplacementOfAPooledValueStaysInterned) {
  ASSERT_TRUE(set("a", std::string(100, 'v')));
  ASSERT_TRUE(set("a", std::string(2048, 'w')));
  ASSERT_TRUE(set("b", std::string(2048, 'w')));
  EXPECT_EQ(prop_get(table_, "a"), prop_get(table_, "b")) << "2048 bytes is still pooled";
}

TEST_F(PropTable, PoolGrowthKeepsEveryText) {
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 3000; i++) {
    std::string name = "name." + std::to_string(i);
    // Lengths vary from 41 to 103 characters. For i = 61 the value is 41 times 'j' followed by
    // "61". Together the values pass 200,000 bytes, and the digits at the end make each one
    // distinct.
    std::string value = std::string(40 + i % 60, static_cast<char>('a' + i % 26)) + std::to_string(i);
    ASSERT_TRUE(set(name, value));
    expected[name] = value;
  }
  ASSERT_TRUE(set("huge", std::string(100000, 'h')));
  expected["huge"] = std::string(100000, 'h');
  for (const auto& [name, value] : expected) ASSERT_EQ(get(name), value) << name;
  // The loop before this proves that lookups work. Comparing the whole contents also catches names
  // that the enumeration drops or adds.
  EXPECT_EQ(contents_of(table_), expected);
}

TEST_F(PropTable, ProtectedNameCannotBeChangedOrDeleted) {
  // The attribute is given on the first store. After that a change, an empty value and a delete
  // are each refused with 0, and the old value stays.
  ASSERT_EQ(prop_set_attr(table_, "locked", "v1", PROP_ATTR_PROTECTED), 1);
  uint32_t attribute = 0;
  EXPECT_STREQ(prop_get_attr(table_, "locked", &attribute), "v1");
  EXPECT_EQ(attribute, uint32_t(PROP_ATTR_PROTECTED));
  EXPECT_EQ(prop_set(table_, "locked", "v2"), 0);
  EXPECT_EQ(prop_set(table_, "locked", ""), 0);
  EXPECT_EQ(prop_delete(table_, "locked"), 0);
  EXPECT_EQ(get("locked"), "v1");

  ASSERT_TRUE(set("plain", "v"));
  // Starting from 99 shows that the call really writes 0 for a plain property and does not just
  // leave the variable alone.
  attribute = 99;
  prop_get_attr(table_, "plain", &attribute);
  EXPECT_EQ(attribute, 0u);
}

TEST_F(PropTable, NullOrEmptyNamesAndMissingTablesAreRefused) {
  EXPECT_EQ(prop_set(table_, nullptr, "v"), 0);
  EXPECT_EQ(prop_set(table_, "", "v"), 0);
  EXPECT_EQ(prop_set_attr(table_, "", "v", 0), 0);
  EXPECT_EQ(prop_delete(table_, nullptr), 0);
  EXPECT_EQ(prop_get(table_, nullptr), nullptr);
  EXPECT_EQ(prop_get(table_, ""), nullptr);
  // A null table makes prop_get read the environment, so a null name has to be refused on that
  // path as well.
  EXPECT_EQ(prop_get(nullptr, nullptr), nullptr);
  EXPECT_EQ(prop_get(table_, "missing"), nullptr);
  // Only reading falls back to the environment; setting or deleting without a table is refused.
  EXPECT_EQ(prop_set(nullptr, "n", "v"), 0);
  EXPECT_EQ(prop_delete(nullptr, "n"), 0);
  EXPECT_EQ(prop_table_enum(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(prop_table_copy_engine(nullptr), nullptr);
  // None of the refused calls may leave an entry behind.
  EXPECT_TRUE(names().empty());
}

TEST(PropTableEnv, NullTableReadsTheEnvironment) {
  const char* name = "BREVANTO_PROP_TABLE_TEST_SWITCH";
  ScopedEnv env;
  env.set(name, "on");
  // The nonzero start value proves that the attribute is set to 0 for environment values.
  uint32_t attribute = 7;
  EXPECT_STREQ(prop_get_attr(nullptr, name, &attribute), "on");
  EXPECT_EQ(attribute, 0u);
  env.unset(name);
  EXPECT_EQ(prop_get(nullptr, name), nullptr);
}

// The lengths must agree as well as the letters: "o" is merely a prefix of "On" and does not
// match. A missing property matches nothing, not even the empty word.
TEST_F(PropTable, IsComparesTheWholeValueWithoutCase) {
  ASSERT_TRUE(set("switch", "On"));
  ASSERT_TRUE(set("mode", "receive"));
  const struct {
    const char* name;
    const char* word;
    int expected;
  } cases[] = {
      {"switch", "on", 1},    {"switch", "ON", 1},  {"switch", "o", 0}, {"switch", "only", 0},
      {"mode", "RECEIVE", 1}, {"missing", "on", 0}, {"missing", "", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prop_is(table_, c.name, c.word), c.expected) << c.name << " " << c.word;
}

// ---- enumeration order ----

// `count` distinct names of `length` characters that fall into one bucket.
// Candidate names: stem, then a number padded with zeros to `length` characters.
std::string padded(const std::string& stem, size_t length, int i) {
  // For stem "eq", length 8 and i = 42 this builds "eq42" and then fills up to "eq000042".
  std::string n = stem + std::to_string(i);
  // The empty result tells the callers that the numbers no longer fit, which ends their otherwise
  // endless loops.
  if (n.size() > length) return {};
  n.insert(stem.size(), length - n.size(), '0');
  return n;
}

// Sorts candidates into buckets until one group is full. With 2048 buckets, 4097 different names
// are sure to put three into one of them, so six digits are plenty. The names come back in
// ascending order of their number.
std::vector<std::string> names_in_one_bucket(const std::string& stem, size_t length, size_t count) {
  std::map<uint32_t, std::vector<std::string>> by_bucket;
  for (int i = 0;; i++) {
    std::string n = padded(stem, length, i);
    if (n.empty()) break;
    auto& group = by_bucket[bucket_of(n)];
    group.push_back(n);
    if (group.size() == count) return group;
  }
  // ADD_FAILURE does not leave the function, so a list of the asked size is returned and callers
  // can still index it.
  ADD_FAILURE() << "no bucket holds " << count << " names of " << stem;
  return std::vector<std::string>(count, stem);
}

// A name of `length` characters in the same bucket as `other`.
std::string name_in_bucket_of(const std::string& other, const std::string& stem, size_t length) {
  for (int i = 0;; i++) {
    std::string n = padded(stem, length, i);
    if (n.empty()) break;
    // The candidate may be `other` itself, which shares the bucket trivially and must not be
    // returned.
    if (n != other && bucket_of(n) == bucket_of(other)) return n;
  }
  ADD_FAILURE() << "no name of " << stem << " in the bucket of " << other;
  return stem;
}

// Among names of equal length in a bucket the newest comes first. Removing n[1] and setting it
// again does not move it, because its place belongs to the stored text and not to the property.
TEST_F(PropTable, EqualLengthNamesInABucketListMostRecentlyStoredFirst) {
  std::vector<std::string> n = names_in_one_bucket("eq", 8, 3);
  for (const std::string& name : n) ASSERT_TRUE(set(name, "v"));
  EXPECT_EQ(names(), (std::vector<std::string>{n[2], n[1], n[0]}));
  // Setting again does not move a name: only when it was first stored counts.
  ASSERT_TRUE(set(n[0], "new"));
  ASSERT_TRUE(set(n[1], ""));
  ASSERT_TRUE(set(n[1], "back"));
  EXPECT_EQ(names(), (std::vector<std::string>{n[2], n[1], n[0]}));
}

// n[1] enters the table as the value of "holder", before n[0] is stored. Although it becomes a
// name last, it counts as the older text and is listed second.
TEST_F(PropTable, TextFirstStoredAsAValueKeepsThatPlaceAsAName) {
  std::vector<std::string> n = names_in_one_bucket("val", 7, 2);
  ASSERT_TRUE(set("holder", n[1]));  // n[1] is stored before n[0]
  ASSERT_TRUE(set(n[0], "1"));
  ASSERT_TRUE(set(n[1], "2"));
  std::vector<std::string> seen;
  // "holder" can fall into any bucket, so its place is not predictable and it is left out of the
  // comparison.
  for (const std::string& name : names())
    if (name != "holder") seen.push_back(name);
  EXPECT_EQ(seen, (std::vector<std::string>{n[0], n[1]}));
}

TEST_F(PropTable, ShorterNamesInABucketComeFirst) {
  std::string long_name = "long_name_00001";
  // The three names have 15, 6 and 9 characters and share a bucket, so the bucket number cannot
  // decide their order.
  std::string short_name = name_in_bucket_of(long_name, "s", 6);
  std::string middle_name = name_in_bucket_of(long_name, "mid", 9);
  ASSERT_TRUE(set(long_name, "v"));
  ASSERT_TRUE(set(middle_name, "v"));
  ASSERT_TRUE(set(short_name, "v"));
  EXPECT_EQ(names(), (std::vector<std::string>{short_name, middle_name, long_name}));
}

TEST_F(PropTable, BucketsAreWalkedInAscendingOrder) {
  std::map<uint32_t, std::string> by_bucket;
  for (int i = 0; by_bucket.size() < 40; i++) {
    std::string n = "key" + std::to_string(i);
    // emplace keeps the first name found for a bucket, so the 40 names lie in 40 different buckets
    // and the map holds them in ascending bucket order.
    by_bucket.emplace(bucket_of(n), n);
  }
  // Store them highest bucket first.
  for (auto it = by_bucket.rbegin(); it != by_bucket.rend(); ++it) ASSERT_TRUE(set(it->second, "v"));
  std::vector<std::string> expected;
  for (const auto& [bucket, name] : by_bucket) expected.push_back(name);
  EXPECT_EQ(names(), expected);
}

TEST_F(PropTable, CallbackCanReadTheTableAndStopTheWalk) {
  ASSERT_TRUE(set("one", "1"));
  ASSERT_TRUE(set("two", "2"));
  ASSERT_TRUE(set("three", "3"));
  struct Walk {
    int calls = 0;
    int stop_at = 0;
    bool reads_ok = true;
  } walk;
  auto cb = [](void* user, const char* name, const char* value, uint32_t, prop_table* table) {
    Walk* w = static_cast<Walk*>(user);
    const char* again = prop_get(table, name);  // same thread: the lock is recursive
    w->reads_ok = w->reads_ok && again && std::string(again) == value;
    // calls is raised before the comparison, so it is at least 1 and a stop_at of 0 never stops
    // the walk. A finished walk returns the number of properties, 3 here. With stop_at = 2 the
    // second call returns 1, which ends the walk with -1.
    return ++w->calls == w->stop_at ? 1 : 0;
  };
  EXPECT_EQ(prop_table_enum(table_, cb, &walk), 3);
  EXPECT_TRUE(walk.reads_ok);
  walk = Walk{0, 2, true};
  EXPECT_EQ(prop_table_enum(table_, cb, &walk), -1);
  EXPECT_EQ(walk.calls, 2);
}

// ---- format ----

TEST_F(PropTable, FormatReportsWholeNameValueLinesInEnumerationOrder) {
  const std::string big(5000, 'z');
  ASSERT_TRUE(set("small", "s"));
  ASSERT_TRUE(set("big", big));
  ASSERT_EQ(prop_set_attr(table_, "marked", "m", 4), 1);
  struct Lines {
    std::vector<std::string> text;
    std::vector<uint32_t> attributes;
  } lines;
  auto cb = [](void* user, const char* line, uint32_t attribute) {
    static_cast<Lines*>(user)->text.push_back(line);
    static_cast<Lines*>(user)->attributes.push_back(attribute);
    return 0;
  };
  ASSERT_EQ(prop_table_format(table_, cb, &lines), 3);
  std::vector<std::string> expected;
  for (const std::string& name : names()) expected.push_back(name + "=" + get(name));
  EXPECT_EQ(lines.text, expected);
  std::map<std::string, uint32_t> attribute_of;
  // The position of a line depends on checksums, so the attributes are looked up by the line's
  // text.
  for (size_t i = 0; i < lines.text.size(); i++) attribute_of[lines.text[i]] = lines.attributes[i];
  EXPECT_EQ(attribute_of["big=" + big], 0u);
  EXPECT_EQ(attribute_of["marked=m"], 4u);

  // As with prop_table_enum, a nonzero result of the callback ends the walk and gives -1.
  auto stop = [](void*, const char*, uint32_t) { return 1; };
  EXPECT_EQ(prop_table_format(table_, stop, nullptr), -1);
}

// ---- copy for a session ----

TEST_F(PropTable, SessionCopyKeepsEngineNamesAndEscapesLineBreaks) {
  ASSERT_TRUE(set(kPrefix + "servers", "s1,s2"));
  ASSERT_TRUE(set(kPrefix + "url_list", "a\r\nb"));
  ASSERT_TRUE(set("unrelated.name", "x"));
  prop_table* copy = prop_table_copy_engine(table_);
  ASSERT_NE(copy, nullptr);
  // In the copy "servers" is left out, the name without the engine prefix is left out, and CR LF
  // turns into one escape. The literal stands for five characters: a, two backslashes, n and b.
  EXPECT_EQ(contents_of(copy), (std::map<std::string, std::string>{{kPrefix + "url_list", "a\\\\nb"}}));
  prop_table_free(copy);
  EXPECT_EQ(get(kPrefix + "url_list"), "a\r\nb") << "the source is left alone";
}

// The prefix must match in exact case, so the upper-case "user" is dropped. The special names
// after it match in any case, so "FILES" is escaped and "File_Crypt_Config" is dropped.
TEST_F(PropTable, SessionCopyFiltersByExactPrefixAndAnyCaseOfTheSpecialNames) {
  ASSERT_TRUE(set(kPrefix + "user", "u\nv"));  // not an escaped name: copied as it is
  ASSERT_TRUE(set(kPrefix + "FILES", "f1\nf2"));
  ASSERT_TRUE(set(kPrefix + "ca_certificate", "line1\rline2\n"));
  ASSERT_TRUE(set(kPrefix + "File_Crypt_Config", "secret"));
  ASSERT_TRUE(set("COM.BREVANTO.INTERACTIVETRANSFER.ENGINE.user", "other case"));
  ASSERT_TRUE(set(kPrefix + "password", "pw"));
  prop_table* copy = prop_table_copy_engine(table_);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(contents_of(copy), (std::map<std::string, std::string>{
                                   {kPrefix + "user", "u\nv"},
                                   {kPrefix + "FILES", "f1\\\\nf2"},
                                   {kPrefix + "ca_certificate", "line1\\\\nline2\\\\n"},
                                   {kPrefix + "password", "pw"},
                               }));
  prop_table_free(copy);
}

// Null means that the source held nothing. A source whose properties were all filtered out still
// gives a table, which the caller has to free.
TEST_F(PropTable, SessionCopyOfAnEmptyTableIsNullButOfASkippedOneIsEmpty) {
  EXPECT_EQ(prop_table_copy_engine(table_), nullptr);
  ASSERT_TRUE(set("not.engine", "v"));
  ASSERT_TRUE(set(kPrefix + "servers", "s"));
  prop_table* copy = prop_table_copy_engine(table_);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(names_of(copy).empty());
  prop_table_free(copy);
}

TEST_F(PropTable, SessionCopySwapsEqualLengthNeighboursOfABucket) {
  // The stem already ends in "k", so five digits remain for the number.
  std::vector<std::string> n = names_in_one_bucket(kPrefix + "k", kPrefix.size() + 6, 2);
  ASSERT_TRUE(set(n[0], "v0"));
  ASSERT_TRUE(set(n[1], "v1"));
  prop_table* copy = prop_table_copy_engine(table_);
  ASSERT_NE(copy, nullptr);
  // The copy stores them in the source's order, so in the copy the other one is newer.
  EXPECT_EQ(names_of(copy), (std::vector<std::string>{n[0], n[1]}));
  prop_table_free(copy);
}

// ---- escaping ----

struct EscapeCase {
  const char* what;
  const char* text;
  // Number of characters of the text that are looked at.
  size_t max;
  // Expected return value: the number of line breaks found.
  int breaks;
  const char* escaped;  // NULL: no copy
};

// Each break becomes three characters: two backslashes and n. CR LF counts once, LF CR twice. With
// max 3, "ab\r\ncd" ends at the CR, so the LF behind it is not seen and the CR counts as a lone
// break.
TEST(PropEscapeNewlines, WritesEachLineBreakAsBackslashBackslashN) {
  const EscapeCase cases[] = {
      {"LF then CR are two breaks", "x\n\ry", 100, 2, "x\\\\n\\\\ny"},
      {"CR LF is one break", "a\r\nb", 100, 1, "a\\\\nb"},
      {"lone CR", "a\rb", 100, 1, "a\\\\nb"},
      {"breaks at both ends", "\nmid\r\n", 100, 2, "\\\\nmid\\\\n"},
      {"CR CR LF", "\r\r\n", 100, 2, "\\\\n\\\\n"},
      {"no break", "plain text", 100, 0, nullptr},
      {"empty", "", 100, 0, nullptr},
      {"break beyond max is not seen", "ab\ncd", 2, 0, nullptr},
      {"copy stops at max", "ab\ncd", 3, 1, "ab\\\\n"},
      {"CR at max is a lone CR", "ab\r\ncd", 3, 1, "ab\\\\n"},
      {"max zero", "\n", 0, 0, nullptr},
  };
  for (const EscapeCase& c : cases) {
    // An impossible pointer goes in, so a null afterwards proves that the function cleared it.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(prop_escape_newlines(c.text, &out, c.max), c.breaks) << c.what;
    if (c.escaped) {
      ASSERT_NE(out, nullptr) << c.what;
      EXPECT_STREQ(out, c.escaped) << c.what;
    } else {
      EXPECT_EQ(out, nullptr) << c.what;
    }
    // The copy belongs to the caller and is released with free, which ignores the null of the
    // cases without a break.
    free(out);
  }
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(prop_escape_newlines(nullptr, &out, 10), 0);
  EXPECT_EQ(out, nullptr);
}

// ---- special names ----

struct SpecialCase {
  std::string name;
  int copyable;
  int needs_escape;
  int printable;
};

// Names match the special ones as a whole and without case, so "files_extra" is ordinary and so is
// "password" without the prefix. That last name counts as copyable here although the session copy
// skips it, because the copy checks the prefix separately.
TEST(PropSpecialNames, PredicatesFollowTheNameTable) {
  const SpecialCase cases[] = {
      {kPrefix + "file_crypt_config", 0, 0, 0},
      {kPrefix + "servers", 0, 0, 1},
      {kPrefix + "ca_certificate", 1, 1, 1},
      {kPrefix + "url_list", 1, 1, 1},
      {kPrefix + "files", 1, 1, 1},
      {kPrefix + "service_data", 1, 0, 0},
      {kPrefix + "storage.config", 1, 0, 0},
      {kPrefix + "password", 1, 0, 0},
      {"COM.Brevanto.InteractiveTransfer.Engine.PASSWORD", 1, 0, 0},
      {"Com.Brevanto.InteractiveTransfer.Engine.Servers", 0, 0, 1},
      {kPrefix + "files_extra", 1, 0, 1},
      {kPrefix + "user", 1, 0, 1},
      {"password", 1, 0, 1},
  };
  for (const SpecialCase& c : cases) {
    EXPECT_EQ(prop_name_copyable(c.name.c_str()), c.copyable) << c.name;
    EXPECT_EQ(prop_value_needs_escape(c.name.c_str()), c.needs_escape) << c.name;
    EXPECT_EQ(prop_value_printable(c.name.c_str()), c.printable) << c.name;
  }
}

// ---- concurrency ----

TEST(PropTableThreads, ConcurrentWritersKeepEveryLastValue) {
  prop_table* table = prop_table_create();
  ASSERT_NE(table, nullptr);
  // 500 rounds over 50 names let each thread write each of its names ten times.
  constexpr int kThreads = 4, kRounds = 500, kNames = 50;
  auto name_of = [](int t, int k) { return "t" + std::to_string(t) + "." + std::to_string(k); };
  // Lengths run from 11 characters to just over 3000, so replacements fall on both sides of the
  // 2048-byte limit while other threads store texts too.
  auto value_of = [](int t, int i) { return std::string(10 + i * 7 % 3000, static_cast<char>('a' + t)) + std::to_string(i); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the threads run. The other
    // captures are references, valid because all threads are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        prop_set(table, name_of(t, i % kNames).c_str(), value_of(t, i).c_str());
        prop_set(table, "shared", value_of(t, i).c_str());
        // Texts handed out may move when another thread grows the pool: only presence is checked here.
        EXPECT_NE(prop_get(table, name_of(t, 0).c_str()), nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, std::string> contents = contents_of(table);
  // 4 * 50 names of the threads and "shared" make 201. Which thread wrote "shared" last is open,
  // so its value is not compared.
  EXPECT_EQ(contents.size(), size_t(kThreads * kNames + 1));
  // The last value of name k comes from the final 50 rounds, 450 to 499. As 450 is a multiple of
  // 50, round 450 + k writes name k.
  for (int t = 0; t < kThreads; t++)
    for (int k = 0; k < kNames; k++) EXPECT_EQ(contents[name_of(t, k)], value_of(t, kRounds - kNames + k));
  prop_table_free(table);
}

}  // namespace
