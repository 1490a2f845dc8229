// Bandwidth entry list: slot filling and replacement per manager, and the rules
// that turn several managers' requests into one effective bandwidth.

#include "engine/session/bw_list.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Deleter that lets a List release its bw_list on each way out of a test, including the early
// return of a failed ASSERT. unique_ptr does not call it for a null list.
struct ListFree {
  void operator()(bw_list* list) const { bw_list_free(list); }
};
using List = std::unique_ptr<bw_list, ListFree>;

// Short form of a bw_entry for the tables below, in the order manager, type, issuer, bandwidth,
// time. The removes mostly give 0 for the last two: a stored bandwidth of 1000 is still found with
// 0, so neither value takes part in the match.
struct Req {
  const char* manager;
  int32_t type;
  const char* issuer;
  int32_t bandwidth;
  int64_t time;
};

// Builds the full entry from a Req. The memset has to come first: strncpy writes no terminator
// when the source fills the whole count, so the zero byte behind a name of BW_NAME_MAX characters
// comes from the memset.
bw_entry entry(const Req& r, int32_t kind = 0) {
  bw_entry e;
  memset(&e, 0, sizeof e);
  e.kind = kind;
  strncpy(e.manager_name, r.manager, BW_NAME_MAX);
  e.command_type = r.type;
  strncpy(e.issuer, r.issuer, BW_ISSUER_MAX);
  e.bandwidth = r.bandwidth;
  e.time = r.time;
  return e;
}

// The entry lives in this call's stack frame and is gone on return, so what a test reads from the
// list afterwards cannot be this object.
int add(bw_list* list, const Req& r) {
  bw_entry e = entry(r);
  return bw_list_add(list, &e);
}

int remove(bw_list* list, const Req& r) {
  bw_entry e = entry(r);
  return bw_list_remove(list, &e);
}

// Rule 1 switches the type 3 rule on; it ends up in the list's type3_rule field.
List new_list(int rule = 1) { return List(bw_list_new("slave_agent", rule)); }

// The returned entry belongs to the caller and is released with free(), separately from the list.
// Without a current selection the pointer is null, so callers check it or make a selection first.
std::unique_ptr<bw_entry, decltype(&free)> effective(bw_list* list) {
  return {bw_list_get_effective(list), &free};
}

// Counts the occupied slots of the named manager. A manager that is listed but has no occupied
// slot gives 0, while an unknown name gives -1, so a wrong name cannot pass for an empty manager.
int used_slots(const bw_list* list, const char* manager) {
  for (int i = 0; i < list->manager_count; i++) {
    if (strcmp(list->managers[i].name, manager) != 0) continue;
    int used = 0;
    for (const bw_slot& s : list->managers[i].slots) used += s.command_type != BW_SLOT_EMPTY;
    return used;
  }
  return -1;
}

// Test name from a case's description: "lowest type wins" -> "LowestTypeWins".
std::string case_name(const char* what) {
  // gtest accepts just letters, digits and underscores in these names and needs them unique within
  // a suite. Two descriptions that differ in punctuation or spacing alone would therefore collide.
  std::string name;
  bool upper = true;
  for (const char* p = what; *p; p++) {
    // An apostrophe is dropped without starting a new word: "manager's" becomes "Managers", not
    // "ManagerS".
    if (*p == '\'') continue;
    // The cast matters because isalnum and toupper are undefined for negative values, which a
    // plain char can hold.
    if (isalnum((unsigned char)*p)) {
      name += upper ? (char)toupper((unsigned char)*p) : *p;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

// ---- Selection ----

struct SelectCase {
  const char* what;
  int rule;
  // Applied in this order, which also sets the order of the managers; the tie cases and the type 3
  // cases depend on it.
  std::vector<Req> adds;
  // Applied after all the adds, and each one must find its slot.
  std::vector<Req> removes;
  int32_t bandwidth;     // expected effective bandwidth, -1 for none
  const char* manager;   // expected owner of the selection (when bandwidth != -1)
  const char* issuer;    // expected issuer of the selection
};

// gtest calls this to print the parameter; without it a failure would show the struct as raw
// bytes.
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.what; }

class Selection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(Selection, PicksTheWinningRequest) {
  const SelectCase& c = GetParam();
  List list = new_list(c.rule);
  ASSERT_NE(list, nullptr);
  for (const Req& r : c.adds) ASSERT_EQ(add(list.get(), r), 1) << r.manager << " " << r.type;
  for (const Req& r : c.removes) ASSERT_EQ(remove(list.get(), r), 1) << r.manager << " " << r.type;

  // Has to run before effective(): each add or remove drops the selection, and this call makes it
  // anew. Asking for the entry first would give null.
  EXPECT_EQ(bw_list_effective_bandwidth(list.get()), c.bandwidth);
  auto chosen = effective(list.get());
  // With nothing selected there is no entry to compare, so the manager and issuer of such a case
  // stay unused.
  if (c.bandwidth == -1) {
    EXPECT_EQ(chosen, nullptr);
    return;
  }
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->bandwidth, c.bandwidth);
  EXPECT_STREQ(chosen->manager_name, c.manager);
  EXPECT_STREQ(chosen->issuer, c.issuer);

  // Selecting again without a change keeps the choice.
  EXPECT_EQ(bw_list_select(list.get()), 1);
  auto again = effective(list.get());
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->manager_name, c.manager);
  EXPECT_STREQ(again->issuer, c.issuer);
  EXPECT_EQ(again->bandwidth, c.bandwidth);
}

// The cases follow two stages. First each manager puts forward one slot: lowest type, then
// smallest positive bandwidth, then newest. With A holding type 0 at 5000 and type 2 at 1000, A
// stands for 5000. Then the managers compete by bandwidth alone, so B at 1000 beats A at 5000
// whatever the types. 0 wins when there is no positive value, and equal values go to the newer
// time. With the rule on, type 3 yields to another manager's request of a lower type, even at 100
// against 5000.
const SelectCase kSelectCases[] = {
    {"single request", 1, {{"A", 1, "ui", 4000, 10}}, {}, 4000, "A", "ui"},
    {"lowest command type wins within a manager",
     1, {{"A", 0, "t0", 5000, 10}, {"A", 2, "t2", 1000, 10}}, {}, 5000, "A", "t0"},
    {"lowest command type wins within a manager, added last",
     1, {{"A", 2, "t2", 1000, 10}, {"A", 0, "t0", 5000, 10}}, {}, 5000, "A", "t0"},
    {"same type within a manager: smaller positive bandwidth",
     1, {{"A", 1, "x", 3000, 10}, {"A", 1, "y", 2000, 10}}, {}, 2000, "A", "y"},
    {"same type within a manager: 0 never undercuts",
     1, {{"A", 1, "x", 4000, 10}, {"A", 1, "y", 0, 10}}, {}, 4000, "A", "x"},
    {"same type within a manager: anything beats 0",
     1, {{"A", 1, "x", 0, 10}, {"A", 1, "y", 4000, 10}}, {}, 4000, "A", "y"},
    {"same type and bandwidth within a manager: newer wins",
     1, {{"A", 1, "x", 3000, 100}, {"A", 1, "y", 3000, 200}}, {}, 3000, "A", "y"},
    {"smallest positive bandwidth across managers",
     1, {{"A", 0, "a", 5000, 10}, {"B", 0, "b", 1000, 10}}, {}, 1000, "B", "b"},
    {"smallest positive bandwidth across managers, listed first",
     1, {{"A", 0, "a", 1000, 10}, {"B", 0, "b", 5000, 10}}, {}, 1000, "A", "a"},
    {"command types are not compared across managers",
     1, {{"A", 0, "a", 5000, 10}, {"B", 2, "b", 1000, 10}}, {}, 1000, "B", "b"},
    {"bandwidth 0 loses to another manager's request",
     1, {{"A", 0, "a", 5000, 10}, {"B", 0, "b", 0, 10}}, {}, 5000, "A", "a"},
    {"bandwidth 0 first loses to a later manager",
     1, {{"A", 0, "a", 0, 10}, {"B", 0, "b", 5000, 10}}, {}, 5000, "B", "b"},
    {"only bandwidth 0 requests: 0 applies",
     1, {{"A", 0, "a", 0, 10}, {"B", 1, "b", 0, 10}}, {}, 0, "A", "a"},
    {"equal bandwidths: newer request wins",
     1, {{"A", 0, "old", 2000, 100}, {"B", 0, "new", 2000, 200}}, {}, 2000, "B", "new"},
    {"equal bandwidths: newer request wins when listed first",
     1, {{"A", 0, "new", 2000, 200}, {"B", 0, "old", 2000, 100}}, {}, 2000, "A", "new"},
    {"equal bandwidths and times: the first met stays",
     1, {{"A", 0, "first", 2000, 100}, {"B", 0, "second", 2000, 100}}, {}, 2000, "A", "first"},
    {"largest values",
     1, {{"A", 0, "max", INT32_MAX, INT64_MAX}, {"B", 0, "one", 1, 0}}, {}, 1, "B", "one"},
    {"rule on: own setting yields to another manager's type 1",
     1, {{"A", 3, "profile", 100, 10}, {"B", 1, "ui", 5000, 10}}, {}, 5000, "B", "ui"},
    {"rule on: own setting listed last yields too",
     1, {{"A", 1, "ui", 5000, 10}, {"B", 3, "profile", 100, 10}}, {}, 5000, "A", "ui"},
    {"rule on: among own settings the last manager wins",
     1, {{"A", 3, "p1", 100, 10}, {"B", 3, "p2", 5000, 10}}, {}, 5000, "B", "p2"},
    {"rule on: own setting alone applies",
     1, {{"A", 3, "profile", 700, 10}}, {}, 700, "A", "profile"},
    {"rule off: own setting competes by bandwidth",
     0, {{"A", 3, "profile", 100, 10}, {"B", 1, "ui", 5000, 10}}, {}, 100, "A", "profile"},
    {"removing the later manager's only request leaves the earlier one",
     1, {{"A", 0, "a", 5000, 10}, {"B", 0, "b", 1000, 10}}, {{"B", 0, "b", 0, 0}}, 5000, "A", "a"},
    {"removing a manager's winning slot promotes its next slot",
     1, {{"A", 0, "t0", 5000, 10}, {"A", 2, "t2", 1000, 10}}, {{"A", 0, "", 0, 0}}, 1000, "A", "t2"},
    {"all slots emptied: nothing applies",
     1, {{"A", 0, "a", 5000, 10}, {"A", 1, "b", 1000, 10}}, {{"A", 0, "", 0, 0}, {"A", 1, "b", 0, 0}},
     -1, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Rules, Selection, ::testing::ValuesIn(kSelectCases),
                         [](const ::testing::TestParamInfo<SelectCase>& info) {
                           return case_name(info.param.what);
                         });

TEST(BwList, EveryChangeClearsTheSelectionUntilSelectedAgain) {
  List list = new_list();
  ASSERT_EQ(add(list.get(), {"A", 0, "a", 5000, 10}), 1);
  ASSERT_EQ(bw_list_select(list.get()), 1);
  ASSERT_NE(effective(list.get()), nullptr);

  ASSERT_EQ(add(list.get(), {"B", 0, "b", 1000, 10}), 1);
  // B's 1000 would win, but the add has just dropped the old choice of A, and none exists until
  // the next select. The following select then finds 1000.
  EXPECT_EQ(effective(list.get()), nullptr);
  ASSERT_EQ(bw_list_select(list.get()), 1);
  EXPECT_EQ(effective(list.get())->bandwidth, 1000);

  // A failed remove clears it as well.
  EXPECT_EQ(remove(list.get(), {"C", 0, "", 0, 0}), 0);
  EXPECT_EQ(effective(list.get()), nullptr);
}

TEST(BwList, EffectiveEntryDescribesTheOwningManager) {
  List list = new_list();
  // A kind of 42 is set here because entry() otherwise leaves 0, which could not be told apart
  // from a field that was never filled.
  bw_entry e = entry({"broker-7", 1, "desk", 1234, 1700000000}, 42);
  ASSERT_EQ(bw_list_add(list.get(), &e), 1);
  ASSERT_EQ(bw_list_select(list.get()), 1);
  auto chosen = effective(list.get());
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->kind, 42);
  EXPECT_STREQ(chosen->manager_name, "broker-7");
  EXPECT_EQ(chosen->command_type, 1);
  EXPECT_STREQ(chosen->issuer, "desk");
  EXPECT_EQ(chosen->bandwidth, 1234);
  EXPECT_EQ(chosen->time, 1700000000);

  // With a name given, kind and manager name are those given.
  bw_entry out;
  // The single add went into slot 0, so issuer and bandwidth come from there, while kind and name
  // come from the arguments. The result is the caller's own buffer, so there is nothing to free.
  EXPECT_EQ(bw_list_fill_entry(list.get(), "other", 7, &list->managers[0].slots[0], &out), &out);
  EXPECT_EQ(out.kind, 7);
  EXPECT_STREQ(out.manager_name, "other");
  EXPECT_STREQ(out.issuer, "desk");
  EXPECT_EQ(out.bandwidth, 1234);
}

// ---- Slots ----

TEST(BwList, ASixthDistinctRequestFailsButAReplacementNeedsNoFreeSlot) {
  List list = new_list();
  ASSERT_EQ(add(list.get(), {"A", 0, "", 9000, 1}), 1);
  const char* issuers[] = {"i1", "i2", "i3", "i4"};
  // Type 1 requests are told apart by issuer, so these four take a slot each and, with the type 0
  // request, fill all five.
  for (const char* issuer : issuers) ASSERT_EQ(add(list.get(), {"A", 1, issuer, 8000, 1}), 1);
  EXPECT_EQ(used_slots(list.get(), "A"), 5);

  // A new issuer and an unused type each need a free slot, and there is none. The next add has
  // type 0, which A already holds, so it overwrites 9000 with 3000 in place.
  EXPECT_EQ(add(list.get(), {"A", 1, "i5", 100, 1}), 0);
  EXPECT_EQ(add(list.get(), {"A", 2, "", 100, 1}), 0);
  EXPECT_EQ(add(list.get(), {"A", 0, "", 3000, 2}), 1);
  // Type 0 outranks the four type 1 requests at 8000, so A stands for the replaced value.
  EXPECT_EQ(bw_list_effective_bandwidth(list.get()), 3000);

  // Another manager has its own five slots.
  EXPECT_EQ(add(list.get(), {"B", 1, "i5", 100, 1}), 1);
  // A freed slot is reused.
  ASSERT_EQ(remove(list.get(), {"A", 1, "i2", 0, 0}), 1);
  EXPECT_EQ(add(list.get(), {"A", 2, "", 100, 1}), 1);
  EXPECT_EQ(used_slots(list.get(), "A"), 5);
}

struct SlotCase {
  const char* what;
  Req first;
  Req second;
  // Counted for manager "A", so both requests of a case must name that manager.
  int slots;           // slots used afterwards
  int32_t bandwidth;   // effective bandwidth afterwards
  const char* issuer;  // issuer of the selection
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.what; }

class SlotMatching : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SlotMatching, ReplacesOnlyTheMatchingSlot) {
  const SlotCase& c = GetParam();
  List list = new_list();
  ASSERT_EQ(add(list.get(), c.first), 1);
  ASSERT_EQ(add(list.get(), c.second), 1);
  EXPECT_EQ(used_slots(list.get(), "A"), c.slots);
  // This call also makes the selection that the next line dereferences; swapping the two would
  // dereference null.
  EXPECT_EQ(bw_list_effective_bandwidth(list.get()), c.bandwidth);
  EXPECT_STREQ(effective(list.get())->issuer, c.issuer);
}

// Type 1 matches on type and issuer, the other types on type alone. Most second requests carry the
// larger bandwidth so that a replacement shows: had both 3000 and 5000 of one type been kept, 3000
// would win, so a result of 5000 means the first is gone.
const SlotCase kSlotCases[] = {
    {"type 1, other issuer: second slot", {"A", 1, "x", 3000, 1}, {"A", 1, "y", 5000, 1}, 2, 3000, "x"},
    {"type 1, same issuer: replaced", {"A", 1, "x", 3000, 1}, {"A", 1, "x", 5000, 1}, 1, 5000, "x"},
    {"type 0 ignores the issuer: replaced", {"A", 0, "x", 3000, 1}, {"A", 0, "y", 5000, 1}, 1, 5000, "y"},
    {"type 2 ignores the issuer: replaced", {"A", 2, "x", 3000, 1}, {"A", 2, "y", 5000, 1}, 1, 5000, "y"},
    {"issuers compared exactly", {"A", 1, "desk", 3000, 1}, {"A", 1, "Desk", 2000, 1}, 2, 2000, "Desk"},
    {"different types: two slots", {"A", 2, "x", 3000, 1}, {"A", 3, "x", 5000, 1}, 2, 3000, "x"},
};

INSTANTIATE_TEST_SUITE_P(Slots, SlotMatching, ::testing::ValuesIn(kSlotCases),
                         [](const ::testing::TestParamInfo<SlotCase>& info) {
                           return case_name(info.param.what);
                         });

TEST(BwList, ManagersAreMatchedByExactName) {
  List list = new_list();
  ASSERT_EQ(add(list.get(), {"Broker", 0, "", 5000, 1}), 1);
  ASSERT_EQ(add(list.get(), {"broker", 0, "", 4000, 1}), 1);
  EXPECT_EQ(list->manager_count, 2);
  // Neither another spelling of the name nor a type the manager does not hold finds a slot, and a
  // second removal of the same slot fails too. The 4000 left at the end belongs to "broker".
  EXPECT_EQ(remove(list.get(), {"BROKER", 0, "", 0, 0}), 0);
  EXPECT_EQ(remove(list.get(), {"Broker", 1, "", 0, 0}), 0);
  EXPECT_EQ(remove(list.get(), {"Broker", 0, "", 0, 0}), 1);
  EXPECT_EQ(remove(list.get(), {"Broker", 0, "", 0, 0}), 0);
  EXPECT_EQ(bw_list_effective_bandwidth(list.get()), 4000);
}

TEST(BwList, LongNamesAreCutAndStillFindTheirManager) {
  // These two strings serve as the source of the expected values, cut with substr to the field
  // limits; the entry itself is filled by memset.
  List list = new_list();
  std::string long_name(300, 'm');
  std::string long_issuer(400, 'i');
  bw_entry e;
  memset(&e, 0, sizeof e);
  memset(e.manager_name, 'm', BW_NAME_MAX);  // full field, terminated by the memset above
  memset(e.issuer, 'i', BW_ISSUER_MAX);
  e.command_type = 1;
  e.bandwidth = 100;
  ASSERT_EQ(bw_list_add(list.get(), &e), 1);
  // Same manager, type and issuer at full length, so this must replace the first request: one
  // manager, one slot, 200. If a cut name no longer equalled the stored one, a second manager or
  // slot would appear.
  e.bandwidth = 200;
  ASSERT_EQ(bw_list_add(list.get(), &e), 1);
  EXPECT_EQ(list->manager_count, 1);
  EXPECT_EQ(used_slots(list.get(), long_name.substr(0, BW_NAME_MAX).c_str()), 1);
  EXPECT_EQ(bw_list_effective_bandwidth(list.get()), 200);
  auto chosen = effective(list.get());
  EXPECT_EQ(strlen(chosen->manager_name), (size_t)BW_NAME_MAX);
  EXPECT_EQ(std::string(chosen->issuer), long_issuer.substr(0, BW_ISSUER_MAX));
}

TEST(BwList, ManyManagersGrowTheArray) {
  List list = new_list();
  for (int i = 0; i < 100; i++) {
    std::string name = "m" + std::to_string(i);
    // Bandwidths fall from 10000 for m0 to 9901 for m99, so the manager added last must win. That
    // shows entries stay intact while the array grows. The name may end with each round because
    // entry() copies its characters.
    ASSERT_EQ(add(list.get(), {name.c_str(), 0, "", 10000 - i, 1}), 1);
  }
  EXPECT_EQ(list->manager_count, 100);
  EXPECT_EQ(bw_list_effective_bandwidth(list.get()), 10000 - 99);
  EXPECT_STREQ(effective(list.get())->manager_name, "m99");
}

// ---- Bad input ----

TEST(BwList, BadInputIsRefusedAndStoresNothing) {
  List list = new_list();
  bw_entry e = entry({"A", 0, "", 1000, 1});
  EXPECT_EQ(bw_list_add(nullptr, &e), 0);
  EXPECT_EQ(bw_list_add(list.get(), nullptr), 0);
  EXPECT_EQ(bw_list_remove(nullptr, &e), 0);
  EXPECT_EQ(bw_list_remove(list.get(), nullptr), 0);
  // The direct neighbours of the valid range 0 to 3, and both ends of int32_t.
  for (int32_t type : {-1, 4, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(add(list.get(), {"A", type, "", 1000, 1}), 0) << type;
    EXPECT_EQ(remove(list.get(), {"A", type, "", 0, 0}), 0) << type;
  }
  // A refused add must not leave a manager "A" without slots behind.
  EXPECT_EQ(list->manager_count, 0);
  // Selecting on an empty list succeeds and simply finds nothing, hence -1 next; a null list is
  // what makes select return 0.
  EXPECT_EQ(bw_list_select(list.get()), 1);
  EXPECT_EQ(bw_list_effective_bandwidth(list.get()), -1);
  EXPECT_EQ(bw_list_select(nullptr), 0);
  EXPECT_EQ(bw_list_effective_bandwidth(nullptr), -1);
  EXPECT_EQ(bw_list_get_effective(nullptr), nullptr);
  EXPECT_EQ(bw_list_fill_entry(list.get(), nullptr, 0, nullptr, nullptr), nullptr);
  // Passes by returning: freeing null must do nothing.
  bw_list_free(nullptr);
}

TEST(BwList, KeepsItsOwnCopyOfTheName) {
  char name[] = "slave_agent";
  List list(bw_list_new(name, 1));
  ASSERT_NE(list, nullptr);
  // Changes the caller's buffer after creation; a list that had kept the pointer would now read
  // "Xlave_agent".
  name[0] = 'X';
  EXPECT_STREQ(list->name, "slave_agent");
  EXPECT_EQ(list->type3_rule, 1);
}

TEST(BwList, CommandTypeAcceptsOnlyZeroToThree) {
  // A valid value comes back unchanged and anything else becomes -1, which is itself outside the
  // range.
  struct {
    int32_t value;
    int32_t expected;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {-1, -1}, {4, -1}, {INT32_MIN, -1}, {INT32_MAX, -1}};
  for (const auto& c : cases) EXPECT_EQ(bw_command_type(c.value), c.expected) << c.value;
}

}  // namespace
