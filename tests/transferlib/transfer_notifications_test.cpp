/*
 * Checks the notifications a transfer raises and the table that turns engine message numbers into
 * errors. The first tests build notifications by hand and read them back through getters that
 * insist on the stored type. The later ones build a map from the table and pass it to
 * errorForEngineMessage with a number, the engine's text and the transfer's state; the answer is
 * an error to raise, or null when the message means nothing in that state. Lost connections take a
 * second path, lostConnectionError, which needs neither map nor state.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "transferlib/engine_error_table.h"
#include "transferlib/transfer_error.h"
#include "transferlib/transfer_event.h"
#include "transferlib/transfer_state_event.h"

namespace Brevanto::Dvt {
namespace {

TEST(TransferNotifications, EachKindCarriesItsTypeAndKeys) {
  TransferError error(INVALID_TRANSFERCONFIG_PROPERTY, "t1", "com.brevanto.x", "bad value");
  EXPECT_EQ(error.getNotificationType(), 2);
  EXPECT_EQ(error.getErrorType(), 42);
  EXPECT_EQ(error.getErrorMessage(), "bad value");
  EXPECT_EQ(error.getErrorProperty(), "com.brevanto.x");
  // Without a property argument the getter answers with empty text, so a caller needs no separate
  // test for absence.
  EXPECT_EQ(TransferError(UNKNOWN_ERROR, "t1", "m").getErrorProperty(), "");
  // The getters do not convert: asking for a number under a key that holds text throws
  // std::bad_cast.
  EXPECT_THROW(error.getIntValue("error_message"), std::bad_cast);

  TransferEvent event(RESTART_EVENT, "t2", {{"currentRetry", "2"}, {"maxRetries", "5"}},
                      "Waiting for restart");
  EXPECT_EQ(event.getNotificationType(), 3);
  EXPECT_EQ(event.getTransferId(), "t2");
  EXPECT_EQ(event.getEventType(), RESTART_EVENT);
  EXPECT_EQ(event.getEventMessage(), "Waiting for restart");
  EXPECT_EQ(event.getAttribute("currentRetry"), "2");
  // The text "2" looks like a number but was stored as text, so it has to be read with
  // getAttribute and converted by the caller.
  EXPECT_THROW(event.getIntValue("currentRetry"), std::bad_cast) << "attributes are texts";

  TransferStateEvent state(COMPLETED, "t3");
  EXPECT_EQ(state.getNotificationType(), 4);
  EXPECT_EQ(state.getTransferState(), COMPLETED);
  // The state is also stored as decimal text, so this key has to be read as a string although the
  // value is an enum.
  EXPECT_EQ(state.getStringValue("TransferState"), "12");
}

TEST(TransferNotifications, AnAttributeNamedLikeAFixedKeyReplacesIt) {
  // The attribute wins over the message argument, so "/data/a.bin" is lost here; attribute names
  // must stay clear of the fixed keys unless that is wanted.
  TransferEvent event(PRE_FILE_EVENT, "t", {{"event_message", "from attribute"}}, "/data/a.bin");
  EXPECT_EQ(event.getEventMessage(), "from attribute");
}

TEST(TransferNotifications, NamesOfTypesStatesAndErrors) {
  // Numbers outside the tables are cast to the enums to reach the fallbacks, which differ: event
  // types and states give "UNKNOWN", while errors give empty text, also for gaps such as 6 and 40.
  struct {
    const char* shows;
    // Being a std::string, this makes EXPECT_EQ compare the characters; two const char* would be
    // compared by address.
    std::string actual;
    const char* expected;
  } cases[] = {
      {"first event type", TransferEvent::eventTypeName(PRE_TRANSFER_EVENT), "PRE_TRANSFER_EVENT"},
      {"last event type", TransferEvent::eventTypeName(POST_TRANSFER_EVENT), "POST_TRANSFER_EVENT"},
      {"event type past the table", TransferEvent::eventTypeName(static_cast<TransferEventType>(7)),
       "UNKNOWN"},
      {"negative event type", TransferEvent::eventTypeName(static_cast<TransferEventType>(-1)),
       "UNKNOWN"},
      {"first state", TransferStateEvent::stateName(IDLE), "IDLE"},
      {"last state", TransferStateEvent::stateName(COMPLETED), "COMPLETED"},
      {"state past the table", TransferStateEvent::stateName(static_cast<TransferState>(13)),
       "UNKNOWN"},
      {"negative state", TransferStateEvent::stateName(static_cast<TransferState>(-1)), "UNKNOWN"},
      {"an error name", TransferError::errorName(LOST_HEART_BEAT), "LOST_HEART_BEAT"},
      {"the gap at 6", TransferError::errorName(static_cast<TransferErrorType>(6)), ""},
      {"below the table", TransferError::errorName(static_cast<TransferErrorType>(0)), ""},
      {"the gap between 38 and 42", TransferError::errorName(static_cast<TransferErrorType>(40)),
       ""},
      {"an error name", TransferError::errorName(UNKNOWN_ERROR), "UNKNOWN_ERROR"},
      {"the last error name", TransferError::errorName(NAME_REFUSED), "NAME_REFUSED"},
      {"past the table", TransferError::errorName(static_cast<TransferErrorType>(49)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.shows;
}

// One engine number arriving in one state, and the error expected from it. The same number appears
// in several rows because the state decides: 41001 gives type 10 in CONNECTED but nothing in
// CONNECTING or TRANSFERRING.
struct GatingCase {
  const char* shows;
  int32_t number;
  TransferState state;
  int32_t type;  // 0: no error
  // Null just in the rows of type 0, where the test returns before comparing it.
  const char* message;
};

const char kCannotConnect[] = "Unable to establish a connection to the Brevanto Server.";

// clang-format off
const GatingCase kGating[] = {
    {"a failed connect names why while connecting",      41300, CONNECTING,   8, "engine: cannot open /data/x"},
    {"a failed connect names why before connecting",     41502, IDLE,         8, "engine: cannot open /data/x"},
    {"a failed connect after the connection is noise",   41300, CONNECTED,    0, nullptr},
    {"a failed connect while transferring is noise",     41400, TRANSFERRING, 0, nullptr},
    {"a read failure counts while connected",            41001, CONNECTED,   10, "Unable to read any data from the Brevanto Server."},
    {"a read failure while connecting is noise",         41001, CONNECTING,   0, nullptr},
    {"a read failure once transferring is noise",        41001, TRANSFERRING, 0, nullptr},
    {"a lost heartbeat keeps its trailing apostrophe",   60065, CONNECTED,   13, "The connection to the Brevanto Server was lost.'"},
    {"a lost heartbeat after disconnecting is noise",    60065, DISCONNECTING, 0, nullptr},
    {"a data channel failure counts while connected",    41111, CONNECTED,   12, kCannotConnect},
    {"other rows count in any state",                    41015, TRANSFERRING, 14, "Brevanto Server's SSL certificate was rejected."},
    {"numbers can share one type",                        9166, CONNECTED,    2, "Transfer authentication error due to invalid credentials."},
    {"an empty row message shows the engine's text",     30151, TRANSFERRING, 30, "engine: cannot open /data/x"},
    {"a source that could not be read once open is one that cannot be", 41151, TRANSFERRING, 30, "engine: cannot open /data/x"},
    {"a work file not written here names why",           30113, TRANSFERRING, 47, "engine: cannot open /data/x"},
    {"a proxy not reached counts while connecting",      41406, CONNECTING,    7, "engine: cannot open /data/x"},
    {"a proxy not reached once connected is noise",      41406, TRANSFERRING,  0, nullptr},
    {"a lost data channel is no error by itself",        41112, TRANSFERRING,  0, nullptr},
    {"a number outside the table raises nothing",        12345, CONNECTED,    0, nullptr},
    {"the end marker is not a row",                         -1, CONNECTED,    0, nullptr},
};
// clang-format on

class EngineMessageGating : public testing::TestWithParam<GatingCase> {};

// Every case passes the same engine text. Rows that expect that text back show the engine's cause
// reaching the user; the others show the table's own wording replacing it.
TEST_P(EngineMessageGating, RaisesTheRowsErrorOnlyInTheStateItDescribes) {
  const GatingCase& c = GetParam();
  const EngineErrorMap map = buildEngineErrorMap();
  auto error = errorForEngineMessage(map, c.number, "engine: cannot open /data/x", c.state, "tid");
  // Null stands both for a number without a row, such as 12345, and for a known number in the
  // wrong state, such as 41406 while TRANSFERRING.
  if (c.type == 0) {
    EXPECT_EQ(error, nullptr);
    return;
  }
  // An ASSERT rather than an EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->getErrorType(), c.type);
  EXPECT_EQ(error->getErrorMessage(), c.message);
  // An error that comes from an engine message names no property, unlike one built for a bad
  // setting.
  EXPECT_EQ(error->getErrorProperty(), "");
  EXPECT_EQ(error->getTransferId(), "tid");
}

// The cases are numbered by their place in the array, starting at 0, so inserting a row in the
// middle shifts the names of those after it.
INSTANTIATE_TEST_SUITE_P(Cases, EngineMessageGating, testing::ValuesIn(kGating));

// What ended an attempt by losing the connection keeps the engine's text, which
// names the channel and why; other numbers are no lost connection.
TEST(EngineErrorTable, ALostConnectionKeepsTheEnginesCause) {
  // The text begins with 41112 for every number tried, so the type has to come from the number
  // argument and not from the text.
  const std::string text =
      "41112 Error reading from the data channel to files: Connection reset by peer";
  // clang-format off
  const struct { int32_t number; int32_t type; } cases[] = {
      {41001, READ_CHANNEL_ERROR}, {41003, WRITE_CHANNEL_ERROR}, {41112, READ_CHANNEL_ERROR},
      {41149, READ_CHANNEL_ERROR}, {60065, LOST_HEART_BEAT},     {41301, 0}, {30113, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    // 41112 gives READ_CHANNEL_ERROR here, although errorForEngineMessage returns null for it
    // while TRANSFERRING: the number becomes an error once it is what ended the attempt.
    auto error = lostConnectionError(c.number, text, "tid");
    if (c.type == 0) {
      EXPECT_EQ(error, nullptr) << c.number;
      continue;
    }
    ASSERT_NE(error, nullptr) << c.number;
    EXPECT_EQ(error->getErrorType(), c.type) << c.number;
    EXPECT_EQ(error->getErrorMessage(), text) << c.number;
  }
}

TEST(EngineErrorTable, EveryRowIsFoundByItsNumber) {
  const EngineErrorMap map = buildEngineErrorMap();
  int rows = 0;
  // The row numbered -1 ends the table and is not counted. Without it the loop would run past the
  // array, so new rows belong before it.
  for (const EngineErrorEntry* row = kEngineErrorTable; row->number != -1; ++row, ++rows) {
    auto found = findEngineError(map, row->number);
    ASSERT_TRUE(found) << row->number;
    // Two rows with the same number but different types would fail here, since one lookup can
    // return just one of them.
    EXPECT_EQ(found->type, row->type) << row->number;
    // A row whose type falls into a gap of the name table, such as 6 or 40, would give empty text
    // and fail.
    EXPECT_FALSE(TransferError::errorName(row->type).empty()) << row->number;
  }
  // A map keeps a key once, so ten rows with one repeated number would leave nine entries.
  EXPECT_EQ(map.size(), static_cast<size_t>(rows)) << "no number appears twice";
  EXPECT_FALSE(findEngineError(map, 0));
}

TEST(EngineErrorTable, ARefusedCertificateSaysWhetherItsNameOrItsTrustFailed) {
  const EngineErrorMap map = buildEngineErrorMap();
  // The server's name is taken from between the quotes and the cause from behind the closing
  // colon. A final line end is dropped, and the row without one must work as well.
  const std::string head = "The server 'files.example' certificate presented during the SSL "
                           "handshake has been rejected: ";
  const std::string rejected = "Brevanto Server's SSL certificate was rejected.";
  const struct {
    std::string engineText;
    std::string message;
  } rows[] = {
      {head + "hostname mismatch\n",
       rejected + " It does not name the server 'files.example' that was connected to: the "
                  "server must be reached by a name its certificate holds."},
      {head + "self-signed certificate\n",
       rejected + " It is not signed by an authority this machine trusts (self-signed "
                  "certificate): the server's certificate, or its authority's, must be trusted "
                  "here."},
      {head + "unable to get local issuer certificate",
       rejected + " It is not signed by an authority this machine trusts (unable to get local "
                  "issuer certificate): the server's certificate, or its authority's, must be "
                  "trusted here."},
      {head + "certificate has expired\n", rejected + " Certificate has expired."},
      // Another text: the message alone, never a cause made up.
      {"engine: cannot open /data/x", rejected},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.engineText);
    // The row's fixed sentence comes first and the explanation is appended to it. An unexplained
    // cause is added as a sentence of its own: "certificate has expired" becomes " Certificate has
    // expired."
    auto error = errorForEngineMessage(map, 41015, row.engineText, CONNECTING, "tid");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getErrorMessage(), row.message);
  }
}

}  // namespace
}  // namespace Brevanto::Dvt
