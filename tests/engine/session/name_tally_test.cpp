// The count flat naming makes names unique against: names compared ignoring
// ASCII case, each copy counted, and every name still found after the table
// grew many times over.

#include "engine/session/name_tally.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NameTally, CountsEachCopyIgnoringCaseAndNeverBelowNone) {
  name_tally t;
  name_tally_init(&t);
  EXPECT_EQ(name_tally_count(&t, "a.txt"), 0) << "an empty tally holds nothing";
  // Removing from an empty tally must not take the count to -1: the two copies added next would
  // then sum to 1, and the first case below would miss its 2.
  name_tally_remove(&t, "a.txt");
  ASSERT_TRUE(name_tally_add(&t, "a.txt"));
  ASSERT_TRUE(name_tally_add(&t, "A.TXT"));
  ASSERT_TRUE(name_tally_add(&t, ""));
  struct Case {
    const char* name;
    int count;
    const char* shows;
  } const cases[] = {
      {"a.TxT", 2, "both copies, whatever their case"}, {"", 1, "the empty name is a name"},
      {"a.txt ", 0, "no more than the whole name"},     {"a.tx", 0, "no less"},
      {"\xc3\x84.txt", 0, "only ASCII letters fold"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_tally_count(&t, c.name), c.count) << c.shows;
  // One removal takes out one copy, not the name: two copies become one, even though the case
  // given matches neither added spelling.
  name_tally_remove(&t, "A.txt");
  EXPECT_EQ(name_tally_count(&t, "a.txt"), 1);
  name_tally_remove(&t, "a.txt");
  // No copy is left for this second removal, so the count has to stay at zero rather than go
  // below.
  name_tally_remove(&t, "a.txt");
  EXPECT_EQ(name_tally_count(&t, "a.txt"), 0);
  ASSERT_TRUE(name_tally_add(&t, "a.txt"));
  EXPECT_EQ(name_tally_count(&t, "A.TXT"), 1) << "a name taken out comes back";
  name_tally_free(&t);
}

TEST(NameTally, FindsEveryNameAfterGrowing) {
  name_tally t;
  name_tally_init(&t);
  const int kNames = 20000;
  for (int i = 0; i < kNames; ++i)
    ASSERT_TRUE(name_tally_add(&t, ("F" + std::to_string(i) + ".dat").c_str()));
  int found = 0, strays = 0;
  for (int i = 0; i < kNames; ++i) {
    // Stored as F7.dat and looked up as f7.DAT, a name found once adds 1, so the sum should come
    // to kNames.
    found += name_tally_count(&t, ("f" + std::to_string(i) + ".DAT").c_str());
    // One letter short of a stored name, so a match here would be a prefix taken for the whole.
    strays += name_tally_count(&t, ("f" + std::to_string(i) + ".da").c_str());
  }
  EXPECT_EQ(found, kNames);
  EXPECT_EQ(strays, 0);
  name_tally_free(&t);
  EXPECT_EQ(name_tally_count(&t, "f1.dat"), 0) << "freed, the tally is empty again";
}

}  // namespace
