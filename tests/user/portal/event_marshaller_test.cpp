// The page's event messages of transfer events: per event the context and
// the compact content text the page receives, as golden texts.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "user/portal/transfer_event_generator.h"
#include "user/portal/transfer_event_marshaller.h"

namespace {

// Every event in these tests carries this id, yet it shows up in none of the golden contents: the
// page is not told it.
const TransferId kId("0c6f0d4e-2b7a-4c39-9f55-6a1d2f3e4b5c");

// Builds an event the way the tests need it: category and code pick the marshaller's branch, and
// codeMsg is the text whose meaning depends on them. It comes out as "status" for a status event,
// "shortMessage" for an error, "protocol" for event type 0 and "fileName" for type 2. Whatever
// else a category needs is set by fill, which runs last and so may overwrite the code or the
// message.
std::shared_ptr<AppTransferEvent> event(std::uint32_t category, std::uint32_t code,
                                        const std::string& codeMsg,
                                        const std::function<void(AppTransferEvent&)>& fill = {}) {
  auto e = std::make_shared<AppTransferEvent>(kId, category);
  e->setCode(code);
  e->setCodeMsg(codeMsg);
  // An empty std::function throws std::bad_function_call when called, and the default argument is
  // an empty one.
  if (fill) fill(*e);
  return e;
}

// A report in which nearly every value is different, so that two members mixed up by the
// marshaller change the golden text instead of going unnoticed.
std::shared_ptr<AppTransferProgressEvent> progress() {
  auto e = std::make_shared<AppTransferProgressEvent>(kId);
  e->setBytesTransferred(70001);
  e->setBytesTotal(140002);
  // Set although the golden text has no member for it: a percentage that began to reach the page
  // would break the comparison.
  e->setPercentComplete(50);
  e->setTimeRemaining(12);
  // Tests both renderings of the rate. rawRate repeats the number as it is; formatRate takes it as
  // bits and shows bytes in steps of 1024: 10000000 / 8 = 1250000, and 1250000 / 1048576 = 1.19,
  // hence "1.19 MB/sec".
  e->setTransferRate(10000000);
  // Each counter gets its own index plus 100 or 200, so the golden text pins the enum's order as
  // well as the names: index 0 is loss_per10K (100 and 200), index 8 is bytes_sent (108 and 208),
  // index 11 is bytes_read (111 and 211). Reordering PlaneCounter without the marshaller's names
  // fails here.
  for (std::size_t i = 0; i < kPlaneCounterCount; ++i) {
    e->setCtrlplane(static_cast<PlaneCounter>(i), 100 + i);
    e->setDataplane(static_cast<PlaneCounter>(i), 200 + i);
  }
  e->setFilesTransferred(3);
  e->setFilesSkipped(1);
  e->setFilesFailed(0);
  return e;
}

// One event and what must come of it. An empty context with a filled content and an empty pair are
// different outcomes, and both occur below; a filled content ends with a line break, which is part
// of the comparison.
struct Case {
  const char* what;
  std::shared_ptr<AppTransferEventIdentifier> event;
  const char* context;
  const char* content;
};

}  // namespace

// Runs the table through the generator, so the choice of marshaller by category is tested together
// with the marshalling itself.
TEST(EventMarshallers, EachEventBecomesThePagesContextAndCompactContent) {
  // Fills a post-transfer event. The status set here must not reach the page: the expected
  // "SUCCESS" is the event's codeMsg, and "ignored" would show if the marshaller read the wrong
  // field.
  const auto postTransfer = [](AppTransferEvent& e) {
    e.setDestination("/home/u/Downloads");
    e.setTransferSize("70001");
    e.setLogFile("/var/log/t.log");
    e.setStatus("ignored");
  };
  // Status codes: 1 has a context of its own, 2 to 7 share one, and 0, 10, 12 and an unknown code
  // get none but keep their content. Event types 3, 4 and the unknown 9 get neither. The code
  // 4294967295 is the largest 32-bit unsigned value; formatted as a signed number it would read
  // -1. Members stand in key order, so a new one belongs at its alphabetical place in the golden
  // text.
  const Case cases[] = {
      {"started", event(kCategoryStatus, 1, "STARTED"), "jhx_plugin_transferStarted",
       "{\"status\":\"STARTED\"}\n"},
      {"connecting", event(kCategoryStatus, 2, "CONNECTING"), "jhx_plugin_connectionStatusChange",
       "{\"status\":\"CONNECTING\"}\n"},
      {"connected", event(kCategoryStatus, 3, "CONNECTED"), "jhx_plugin_connectionStatusChange",
       "{\"status\":\"CONNECTED\"}\n"},
      {"queued", event(kCategoryStatus, 4, "QUEUED"), "jhx_plugin_connectionStatusChange",
       "{\"status\":\"QUEUED\"}\n"},
      {"transferring", event(kCategoryStatus, 5, "TRANSFERRING"),
       "jhx_plugin_connectionStatusChange", "{\"status\":\"TRANSFERRING\"}\n"},
      {"disconnecting", event(kCategoryStatus, 6, "DISCONNECTING"),
       "jhx_plugin_connectionStatusChange", "{\"status\":\"DISCONNECTING\"}\n"},
      {"disconnected", event(kCategoryStatus, 7, "DISCONNECTED"),
       "jhx_plugin_connectionStatusChange", "{\"status\":\"DISCONNECTED\"}\n"},
      {"idle: no context", event(kCategoryStatus, 0, "IDLE"), "", "{\"status\":\"IDLE\"}\n"},
      {"failed: no context", event(kCategoryStatus, 10, "FAILED"), "", "{\"status\":\"FAILED\"}\n"},
      {"completed: no context", event(kCategoryStatus, 12, "COMPLETED"), "",
       "{\"status\":\"COMPLETED\"}\n"},
      {"a state beyond the table", event(kCategoryStatus, 4294967295u, "UNKNOWN"), "",
       "{\"status\":\"UNKNOWN\"}\n"},
      {"error: code as decimal text, members in key order",
       event(kCategoryError, 7, "Connection failure",
             [](AppTransferEvent& e) { e.setErrorPropertyName("url_list"); }),
       "jhx_plugin_warn",
       "{\"errorCode\":\"7\",\"propertyName\":\"url_list\",\"shortMessage\":\"Connection failure\"}\n"},
      {"error with the largest code and no property", event(kCategoryError, 4294967295u, ""),
       "jhx_plugin_warn",
       "{\"errorCode\":\"4294967295\",\"propertyName\":\"\",\"shortMessage\":\"\"}\n"},
      {"pre-transfer",
       event(kCategoryEvent, 0, "TCP",
             [](AppTransferEvent& e) {
               // The message "TCP" becomes the protocol, while the server's address and the relay
               // flag come from fields of their own.
               e.setConnectedServer("127.0.0.1:33001");
               // The flag is text and stays text: the page gets the string "false" in quotes, not
               // a JSON boolean.
               e.setUsedRelay("false");
             }),
       "jhx_plugin_preTransfer",
       "{\"connectedServer\":\"127.0.0.1:33001\",\"protocol\":\"TCP\",\"usedRelay\":\"false\"}\n"},
      {"queued by the server",
       event(kCategoryEvent, 1, "queued", [](AppTransferEvent& e) { e.setEtaTime("30"); }),
       "korb_connectionStatusComponentQueued", "{\"etatime\":\"30\"}\n"},
      {"pre-file: quotes and a line break escaped", event(kCategoryEvent, 2, "dir/a \"b\"\n.txt"),
       "jhx_plugin_preFile", "{\"fileName\":\"dir/a \\\"b\\\"\\n.txt\"}\n"},
      {"cancelled: nothing for the page", event(kCategoryEvent, 3, "cancelled"), "", ""},
      {"bandwidth throttled: nothing for the page", event(kCategoryEvent, 4, "throttled"), "", ""},
      {"restart",
       event(kCategoryEvent, 5, "restart",
             [](AppTransferEvent& e) {
               // Both retry numbers are handed over as text and appear in quotes, under member
               // names written entirely in lower case.
               e.setCurrentRetry("1");
               e.setMaxRetries("5");
             }),
       "korb_retryTransfer", "{\"currentretry\":\"1\",\"maxretries\":\"5\"}\n"},
      {"post-transfer: sandbox and collisions are constants",
       event(kCategoryEvent, 6, "SUCCESS", postTransfer), "jhx_plugin_postTransfer",
       "{\"destination\":\"/home/u/Downloads\",\"fileNamePairsAfterCollisionJSONArr\":\"[]\",\"logfile\":\"/var/log/"
       "t.log\",\"sandbox\":\"/\",\"status\":\"SUCCESS\",\"transferSize\":\"70001\"}\n"},
      {"an event type beyond the table", event(kCategoryEvent, 9, "x"), "", ""},
      {"progress: 32 members, every number as text, the rate formatted", progress(),
       "jhx_plugin_transferProgress",
       "{\"bytesSent\":\"70001\","
       "\"ctrlplane_bytes_acked\":\"110\",\"ctrlplane_bytes_read\":\"111\",\"ctrlplane_bytes_resent\":\"109\","
       "\"ctrlplane_bytes_sent\":\"108\",\"ctrlplane_loss_per10K\":\"100\",\"ctrlplane_packets_acked\":\"103\","
       "\"ctrlplane_packets_read\":\"104\",\"ctrlplane_packets_rejected_dup\":\"105\","
       "\"ctrlplane_packets_rejected_left\":\"106\",\"ctrlplane_packets_rejected_right\":\"107\","
       "\"ctrlplane_packets_resent\":\"102\",\"ctrlplane_packets_sent\":\"101\","
       "\"dataplane_bytes_acked\":\"210\",\"dataplane_bytes_read\":\"211\",\"dataplane_bytes_resent\":\"209\","
       "\"dataplane_bytes_sent\":\"208\",\"dataplane_loss_per10K\":\"200\",\"dataplane_packets_acked\":\"203\","
       "\"dataplane_packets_read\":\"204\",\"dataplane_packets_rejected_dup\":\"205\","
       "\"dataplane_packets_rejected_left\":\"206\",\"dataplane_packets_rejected_right\":\"207\","
       "\"dataplane_packets_resent\":\"202\",\"dataplane_packets_sent\":\"201\","
       "\"eta\":\"12\",\"files_failed\":\"0\",\"files_skipped\":\"1\",\"files_transferred\":\"3\","
       "\"formatRate\":\"1.19 MB/sec\",\"rawRate\":\"10000000\",\"totalBytes\":\"140002\"}\n"},
      {"an idle progress report", std::make_shared<AppTransferProgressEvent>(kId),
       "jhx_plugin_transferProgress",
       "{\"bytesSent\":\"0\","
       "\"ctrlplane_bytes_acked\":\"0\",\"ctrlplane_bytes_read\":\"0\",\"ctrlplane_bytes_resent\":\"0\","
       "\"ctrlplane_bytes_sent\":\"0\",\"ctrlplane_loss_per10K\":\"0\",\"ctrlplane_packets_acked\":\"0\","
       "\"ctrlplane_packets_read\":\"0\",\"ctrlplane_packets_rejected_dup\":\"0\","
       "\"ctrlplane_packets_rejected_left\":\"0\",\"ctrlplane_packets_rejected_right\":\"0\","
       "\"ctrlplane_packets_resent\":\"0\",\"ctrlplane_packets_sent\":\"0\","
       "\"dataplane_bytes_acked\":\"0\",\"dataplane_bytes_read\":\"0\",\"dataplane_bytes_resent\":\"0\","
       "\"dataplane_bytes_sent\":\"0\",\"dataplane_loss_per10K\":\"0\",\"dataplane_packets_acked\":\"0\","
       "\"dataplane_packets_read\":\"0\",\"dataplane_packets_rejected_dup\":\"0\","
       "\"dataplane_packets_rejected_left\":\"0\",\"dataplane_packets_rejected_right\":\"0\","
       "\"dataplane_packets_resent\":\"0\",\"dataplane_packets_sent\":\"0\","
       "\"eta\":\"0\",\"files_failed\":\"0\",\"files_skipped\":\"0\",\"files_transferred\":\"0\","
       "\"formatRate\":\"0 B/sec\",\"rawRate\":\"0\",\"totalBytes\":\"0\"}\n"},
  };
  // One generator serves all cases in turn, so a case would also fail if an earlier event left
  // something behind in it.
  TransferEventGenerator generator;
  for (const Case& c : cases) {
    const auto message = generator.makeEventMessage(c.event);
    // An event with nothing for the page, such as "cancelled", still yields a message, only an
    // empty one; a null pointer is kept for the categories in the next test. The check must be an
    // ASSERT because the lines below dereference the message.
    ASSERT_TRUE(message) << c.what;
    EXPECT_EQ(message->context, c.context) << c.what;
    EXPECT_EQ(message->content, c.content) << c.what;
    EXPECT_EQ(message->type, "event") << c.what;
    // Each of these events fits one message: part 1 of 1.
    EXPECT_EQ(message->currentpart, 1u) << c.what;
    EXPECT_EQ(message->totalparts, 1u) << c.what;
    // The id is new for each message, so only its length can be compared: 32 hex digits and 4
    // hyphens, the text form of a UUID.
    EXPECT_EQ(message->messageid.size(), 36u) << c.what;
    // The generator leaves originator and session empty, even though the event itself has an id.
    EXPECT_EQ(message->originator, "") << c.what;
    EXPECT_EQ(message->sessionId, "") << c.what;
  }
}

// Null, not an empty message, is the answer for events that no marshaller serves, so a caller has
// to check the pointer before using it.
TEST(EventMarshallers, MetadataAndUnknownCategoriesGiveNoMessage) {
  TransferEventGenerator generator;
  auto metadata = event(kCategoryMetadata, 0, "");
  // Even a metadata event that carries a real path gives nothing; the category alone decides.
  metadata->setManifestPath("/tmp/m.json");
  EXPECT_EQ(generator.makeEventMessage(metadata), nullptr);
  EXPECT_EQ(generator.makeEventMessage(event(9, 1, "x")), nullptr);
  // A null event is accepted and answered with null, without a throw.
  EXPECT_EQ(generator.makeEventMessage(nullptr), nullptr);
}

// The message id belongs to the message, not to the event: marshalling the same object twice gives
// equal content under two ids.
TEST(EventMarshallers, TwoMessagesOfOneEventCarryDifferentIds) {
  TransferEventGenerator generator;
  const auto e = event(kCategoryStatus, 1, "STARTED");
  const auto first = generator.makeEventMessage(e);
  const auto second = generator.makeEventMessage(e);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->messageid, second->messageid);
  EXPECT_EQ(first->content, second->content);
}

// The marshallers take the events' common base type, so a wrong category compiles and is only
// noticed at run time. How it is noticed differs: two of them throw, the third returns an empty
// text.
TEST(EventMarshallers, AMarshallerGivenAnotherCategorysEventMakesNoMessage) {
  // The generator hands each marshaller only its own category; given a
  // progress report the status marshaller refuses rather than guess.
  StatusEventMarshaller status;
  EXPECT_THROW(status.toSessionMessage(progress()), std::runtime_error);
  ProgressEventMarshaller progressMarshaller;
  // The same refusal the other way round, this time from getContent directly instead of through
  // toSessionMessage.
  EXPECT_THROW(progressMarshaller.getContent(event(kCategoryStatus, 1, "STARTED")),
               std::runtime_error);
  // The event marshaller's content never throws: a broken event has none.
  EventEventMarshaller events;
  EXPECT_EQ(events.getContent(progress()), "");
}
