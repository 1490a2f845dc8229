/*
 * Looks up catalogue messages by id and compares type, text and variants with literal
 * expectations; ids that have no entry must come back as null. The fixture builds the index before
 * each of its tests and frees it afterwards, so those bodies call the lookup directly. The last
 * test does without the fixture because it looks up the same id before the load, after it and
 * after the free.
 */
#include "engine/runtime/msgcat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every id the engine raises itself.
const unsigned kRaisedIds[] = {
    6163,  9021,  9022,  9023,  30034, 30039, 30060, 30061, 30062, 30084, 30086, 30113, 30117, 30149, 30150, 30151,
    30185, 30191, 30193, 30199, 30202, 30268, 30275, 30276, 30277, 30278, 30279, 41000, 41001, 41002,
    41003, 41004, 41005, 41006, 41007, 41008, 41009, 41010, 41011, 41012, 41014, 41015, 41016, 41019,
    41020, 41021, 41022, 41023, 41025, 41027, 41028, 41029, 41100, 41101, 41102, 41103, 41104, 41105,
    41106, 41107, 41108, 41109, 41110, 41111, 41112, 41113, 41114, 41115, 41116, 41118, 41119, 41120,
    41121, 41122, 41123, 41125, 41126, 41128, 41129, 41130, 41131, 41132, 41133, 41134, 41135, 41136,
    41137, 41139, 41140, 41141, 41142, 41143, 41144, 41145, 41147, 41148, 41149, 41150, 41151, 41152, 41153, 41154, 41155, 41200, 41201, 41202, 41203, 41204,
    41206, 41207, 41208, 41209, 41300, 41301, 41302, 41303, 41400, 41401, 41402, 41403, 41404, 41405, 41406, 41500, 41501,
    41502, 41504, 41505, 41506, 41507, 41508, 41509, 60016, 60065, 60102, 60148,
};

class Msgcat : public ::testing::Test {
 protected:
  // A failed assertion in SetUp makes gtest skip the test body, so no lookup runs when the load
  // did not succeed.
  void SetUp() override { ASSERT_EQ(msgcat_load(), 1); }
  void TearDown() override { msgcat_free(); }
};

TEST_F(Msgcat, EveryMessageTheEngineRaisesHasAText) {
  for (unsigned id : kRaisedIds) {
    const msgcat_entry* e = msgcat_find(id);
    // Fatal on purpose: the checks below read through the pointer. The count check two lines on is
    // fatal for the same reason, as variants[0] must exist.
    ASSERT_NE(e, nullptr) << id;
    EXPECT_EQ(e->id, id);
    ASSERT_GE(e->variant_count, 1) << id;
    EXPECT_EQ(e->variants[0].detail_level, 1) << id;
    EXPECT_GT(std::string(e->variants[0].text).size(), 0u) << id;
  }
}

// Texts are compared byte for byte, down to the trailing newline of 41108, so a rewording in the
// catalogue has to be repeated here.
TEST_F(Msgcat, TextsAndTypesAreKeptAsTheProductShowsThem) {
  const struct {
    unsigned id;
    uint32_t type;
    const char* text;
  } cases[] = {
      {140, MSG_TYPE_APPLICATION, "complete"},
      {147, MSG_TYPE_APPLICATION, "canceled"},
      {300, MSG_TYPE_APPLICATION, "<undefined>"},
      {60000, MSG_TYPE_APPLICATION, "%gen%"},
      {9023, MSG_TYPE_CONFIGURATION, "The URL '%currentUrl%' from the URL list has invalid syntax"},
      {60065, MSG_TYPE_NETWORK,
       "No heart beats from the remote %type% agent on %host% for %sec% seconds: Assuming connection failure."},
      {41015, MSG_TYPE_APPLICATION,
       "The server '%server%' certificate presented during the SSL handshake has been rejected: %err%"},
      {41021, MSG_TYPE_APPLICATION, "Unexpected failure of the the %type% channel transport wait for events loop."},
      {41108, MSG_TYPE_APPLICATION,
       "Unable to bind the CA certificate to SSL context for communication with '%server%': %err%\n"},
      {30277, MSG_TYPE_APPLICATION,
       "Message digest length '%mdlen%' for file '%file%' end block test exceeds maximum length '%mxlen%."},
      {41302, MSG_TYPE_APPLICATION,
       "Insufficient memory available to initialize a TCP transport channel for communication with '%server%"},
  };
  for (const auto& c : cases) {
    const msgcat_entry* e = msgcat_find(c.id);
    ASSERT_NE(e, nullptr) << c.id;
    EXPECT_EQ(e->type, c.type) << c.id;
    EXPECT_STREQ(e->variants[0].text, c.text) << c.id;
  }
}

TEST_F(Msgcat, ProcessMessagesHaveADetailedSecondVariant) {
  for (unsigned id : {60149u, 60150u}) {
    const msgcat_entry* e = msgcat_find(id);
    ASSERT_NE(e, nullptr) << id;
    // Both variants are read below, so the test stops here unless there are exactly two.
    ASSERT_EQ(e->variant_count, 2);
    EXPECT_EQ(e->variants[0].detail_level, 1);
    EXPECT_STREQ(e->variants[0].text, "%msg%");
    EXPECT_EQ(e->variants[1].detail_level, 2);
    EXPECT_STREQ(e->variants[1].text, "Message from the %_si%:\n    %msg%");
  }
}

TEST_F(Msgcat, IdsWithoutEntriesAreNotFound) {
  // 41146 and 41503 are gaps between neighbours that do exist, so a lookup that settles for the
  // nearest id fails. 70000 needs more than 16 bits; cut to 16 it would become 4464.
  for (unsigned id : {0u, 1u, 139u, 41146u, 41503u, 60159u, 65535u, 70000u}) {
    EXPECT_EQ(msgcat_find(id), nullptr) << id;
  }
}

TEST(MsgcatIndex, LookupsFindNothingOutsideLoadAndFree) {
  EXPECT_EQ(msgcat_find(41301), nullptr);
  ASSERT_EQ(msgcat_load(), 1);
  EXPECT_NE(msgcat_find(41301), nullptr);
  ASSERT_EQ(msgcat_load(), 1);  // loading again rebuilds the same index
  EXPECT_NE(msgcat_find(41301), nullptr);
  // A single free empties the index even after two loads, so loads are not counted and need no
  // matching frees.
  msgcat_free();
  EXPECT_EQ(msgcat_find(41301), nullptr);
  EXPECT_STREQ(msgcat_name(), "\"Message Catalog 1.0\"");
}

}  // namespace
