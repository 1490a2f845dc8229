/*
 * Runs the HTTP method classes over local sockets against servers that play a script, then
 * compares what the callback received with what the server saw. Each script added to a server
 * serves one connection, so where a script ends decides whether the next request needs a new one.
 * run() makes its attempts on the calling thread and returns when they are over; the cancel tests
 * therefore start it on a second thread. A run spends its policy's attempts, so tests that run a
 * method again renew the policy or its retries.
 */
#include "net/rest/http_method.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "net/rest/retry/stream_method.h"
#include "tests/net/method_fixture.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/refusing_port.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::answering;
using brevanto::test::http_response;
using brevanto::test::HttpScript;
using brevanto::test::kWaitBound;
using brevanto::test::RefusingPort;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::TestCredential;
using net_test::ResponseLog;
using net_test::kError;
using brevanto::test::trusted_ca;


// A method for `url_text` whose policy backs off 1 ms, so retries cost no time.
template <typename Method = rest::http_method>
std::shared_ptr<Method> method_for(const std::string& url_text, const std::string& line = "GET / HTTP/1.1") {
  auto headers = std::make_shared<rest::http_headers>();
  auto method = std::make_shared<Method>(headers, line, rest::url(url_text));
  // Only the delay is set, so the number of attempts stays at the policy's own three, which the
  // tests count on.
  auto policy = std::make_shared<rest::retry_policy>();
  policy->set_initial_delay(1);
  method->set_retry_policy(policy);
  return method;
}

// The default argument is evaluated at each call, so methods made without headers never share one
// object. stream_method takes the request line before the headers, the reverse of the order in
// method_for.
std::shared_ptr<rest::stream_method> post_for(
    const std::string& url_text, std::shared_ptr<rest::http_headers> headers = std::make_shared<rest::http_headers>()) {
  auto method = std::make_shared<rest::stream_method>("POST / HTTP/1.1", headers, rest::url(url_text));
  auto policy = std::make_shared<rest::retry_policy>();
  policy->set_initial_delay(1);
  method->set_retry_policy(policy);
  return method;
}

TEST(HttpMethod, NotFinalAnswersAreRetriedUntilAFinalOne) {
  ScriptedHttpServer server;
  // All three exchanges are in one script, so a client that reconnected after a 503 would leave
  // the second answer unplayed. Two 503 answers and a 200 just fit the three attempts.
  server.add(HttpScript()
                 .read_request().send(http_response(503, "busy"))
                 .read_request().send(http_response(503, "busy"))
                 .read_request().send(http_response(200, "done"))
                 .hold());
  ResponseLog log;
  auto method = method_for(server.url());
  method->set_callback(log.callback());
  method->run();
  EXPECT_EQ(log.statuses(), (std::vector<std::uint32_t>{503, 503, 200}));
  EXPECT_EQ(log.entries()[0].body, "busy") << "a retried answer is delivered with its body";
  EXPECT_EQ(log.entries()[2].body, "done");
  EXPECT_EQ(server.connections(), 1) << "a kept-alive connection carries the retries";
}

TEST(HttpMethod, ThreeNotFinalAnswersUseUpTheAttempts) {
  ScriptedHttpServer server;
  // A fourth answer is ready, so the count of three comes from the policy and not from a server
  // with nothing left to say.
  server.add(answering(4, http_response(503, "busy")));
  ResponseLog log;
  auto method = method_for(server.url());
  method->set_callback(log.callback());
  method->run();
  EXPECT_EQ(log.statuses(), (std::vector<std::uint32_t>{503, 503, 503}));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpMethod, AFinalErrorIsDeliveredOnceWithItsBodyStillOnTheConnection) {
  ScriptedHttpServer server;
  // The default script serves whatever connection comes, so a retry would get its own 404 and show
  // up as a second status.
  server.set_default(HttpScript().read_request().send(http_response(404, "missing")));
  ResponseLog log;
  auto method = method_for(server.url());
  method->set_callback(log.callback());
  method->run();
  ASSERT_EQ(log.statuses(), std::vector<std::uint32_t>{404});
  EXPECT_EQ(log.entries()[0].body, "missing");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpMethod, FailuresBecomeErrorResponsesForEveryAttempt) {
  RefusingPort port;
  ResponseLog log;
  auto method = method_for(port.url());
  method->set_callback(log.callback());
  method->run();
  // A failed connect brings no answer to deliver, so the method makes one with the error status,
  // for each attempt and not just the last.
  ASSERT_EQ(log.statuses(), (std::vector<std::uint32_t>{kError, kError, kError}));
  // 111 is the number Linux gives to a refused connection. Reads and writes that fail after the
  // connect are reported with "Network error" instead.
  EXPECT_EQ(log.entries()[0].reason,
            "Connection failed: cannot connect socket for endpoint: 127.0.0.1 Error: Connection refused (111)");
}

TEST(HttpMethod, ASilentServerEndsTheAttemptAfterTheTimeOut) {
  ScriptedHttpServer server;
  server.add(HttpScript().read_request().hold());
  ResponseLog log;
  auto method = method_for(server.url());
  method->set_retry_policy(std::make_shared<rest::no_retry_policy>());
  method->set_timeout(1);
  method->set_callback(log.callback());
  method->run();
  ASSERT_EQ(log.statuses(), std::vector<std::uint32_t>{kError});
  // The expired time-out reaches the reader as the end of its input, so the reason speaks of an
  // end of file although the server still holds the connection.
  EXPECT_EQ(log.entries()[0].reason, "Network error: Unexpected end of file while reading response");
}

TEST(HttpMethod, CancelDuringTheWaitForTheAnswerEndsTheRun) {
  ScriptedHttpServer server;
  server.add(HttpScript().read_request().hold());
  ResponseLog log;
  auto method = method_for(server.url());
  method->set_callback(log.callback());
  auto running = std::async(std::launch::async, [&] { method->run(); });
  // Once the request has arrived, the run is past connecting and is waiting for an answer that
  // never comes.
  ASSERT_TRUE(server.wait_for_requests(1));
  method->cancel();
  ASSERT_EQ(running.wait_for(kWaitBound), std::future_status::ready);
  ASSERT_EQ(log.statuses(), std::vector<std::uint32_t>{kError});
  EXPECT_EQ(server.requests().size(), 1u);
  // Cancelling takes away the attempts that were left, so the error is not followed by the two
  // retries the policy had allowed.
  EXPECT_EQ(method->get_retry_policy()->retries_left(), 0u);
}

TEST(HttpMethod, CancelEndsABackOffWait) {
  ScriptedHttpServer server;
  server.add(answering(3, http_response(503, "")));
  ResponseLog log;
  auto method = method_for(server.url());
  // 600000 ms is 10 minutes. The first retry goes out without that wait, so two requests arrive
  // soon and the run then sleeps before its third attempt.
  method->get_retry_policy()->set_initial_delay(600000);
  method->set_callback(log.callback());
  auto running = std::async(std::launch::async, [&] { method->run(); });
  ASSERT_TRUE(server.wait_for_requests(2));  // the wait after the second answer is 10 minutes
  method->cancel();
  ASSERT_EQ(running.wait_for(kWaitBound), std::future_status::ready);
  EXPECT_EQ(server.requests().size(), 2u);
}

// Four runs take three connections: the first two share one, the third finds it closed and opens
// another, and the fourth needs a new one because the answer before it announced a close.
TEST(HttpMethod, PlainConnectionIsReusedAndAClosedOneReplacedWithoutAFailedAttempt) {
  ScriptedHttpServer server;
  server.add(HttpScript()
                 .read_request().send(http_response(200, "one"))
                 .read_request().send(http_response(200, "two"))
                 .close());
  server.add(HttpScript().read_request().send(http_response(200, "three", {"Connection: close"})).hold());
  server.add(HttpScript().read_request().send(http_response(200, "four")).hold());
  ResponseLog log;
  auto method = method_for(server.url());
  method->set_callback(log.callback());
  // One attempt each: a stale connection must not cost it.
  auto run_once = [&] {
    // A new policy each time, since a run uses up its single attempt.
    method->set_retry_policy(std::make_shared<rest::no_retry_policy>());
    method->run();
  };
  run_once();
  run_once();
  // The server has closed the kept-alive connection without a word.
  ASSERT_TRUE(brevanto::test::wait_until([&] { return method->stream()->socket()->has_input(); }));
  // A closed socket counts as having input, because a read on it returns at once with the end of
  // the stream. Waiting for that ensures the close has reached the client; otherwise this run
  // could write on a connection that still looked alive.
  run_once();
  run_once();  // after "connection: close"
  ASSERT_EQ(log.statuses(), (std::vector<std::uint32_t>{200, 200, 200, 200}));
  EXPECT_EQ(log.entries()[3].body, "four");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(requests[2].connection, 2);
  EXPECT_EQ(requests[3].connection, 3);
}

TEST(HttpMethod, AnUnreadBodyNeverReachesTheNextRequest) {
  ScriptedHttpServer server;
  // Each script answers one request and then holds, so the second answer can only come over a
  // second connection. On the first one, the 18 unread bytes would stand where the next status
  // line is expected.
  server.add(HttpScript().read_request().send(http_response(200, "not read by anyone")).hold());
  server.add(HttpScript().read_request().send(http_response(200, "second")).hold());
  auto method = method_for(server.url());
  std::vector<std::string> bodies;
  method->set_callback([&](std::shared_ptr<rest::http_response>) {});
  method->run();
  method->set_callback([&](std::shared_ptr<rest::http_response> r) { bodies.push_back(r->body()); });
  // One attempt only, so a mix-up in the second run cannot be hidden by a retry.
  method->get_retry_policy()->set_retries(1);
  method->run();
  EXPECT_EQ(bodies, std::vector<std::string>{"second"});
}

TEST(HttpMethod, BytesBeyondTheAnswerNeverStartTheNextOne) {
  ScriptedHttpServer server;
  // The stray text follows the two-byte body directly and looks like a status line without its
  // end. A client that took it for the next answer would wait for the rest, and the time-out set
  // below bounds that wait.
  server.add(HttpScript().read_request().send(http_response(200, "hi") + "HTTP/1.1 200 Stray").hold());
  server.add(answering(1, http_response(200, "fresh")));
  ResponseLog log;
  auto method = method_for(server.url());
  method->set_timeout(5);
  method->set_callback(log.callback());
  method->run();
  method->set_retry_policy(std::make_shared<rest::no_retry_policy>());
  method->run();
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[1].body, "fresh");
  EXPECT_EQ(log.entries()[1].reason, "Status");
}

TEST(HttpMethod, AConnectionTheServerWillCloseIsClosedAtOnce) {
  ScriptedHttpServer server;
  server.add(HttpScript().read_request().send(http_response(200, "", {"Connection: close"})).stall());
  // The run works without a callback. The method outlives the check below, so the close the server
  // sees is the run's doing and not the destructor's.
  auto method = method_for(server.url());
  method->run();
  EXPECT_TRUE(server.wait_for_client_closes(1)) << "the client kept a finished connection open";
}

TEST(HttpMethod, InterimAnswersAreNotTakenForTheAnswer) {
  ScriptedHttpServer server;
  // Both heads go out in one send and may be read together. The 100 has no body and ends at its
  // empty line, so the method has to parse on to the 201 from the same input.
  server.add(HttpScript().read_request().send("HTTP/1.1 100 Continue\r\n\r\n" + http_response(201, "made")).hold());
  ResponseLog log;
  auto method = method_for(server.url());
  method->set_callback(log.callback());
  method->run();
  ASSERT_EQ(log.statuses(), std::vector<std::uint32_t>{201});
  EXPECT_EQ(log.entries()[0].body, "made");
}

TEST(HttpMethod, HeadAnswerLeavesTheConnectionReadyForTheNextRequest) {
  ScriptedHttpServer server;
  server.add(HttpScript()
                 .read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
                 .read_request().send(http_response(200, "after head"))
                 .hold());
  ResponseLog log;
  auto method = method_for<rest::head_method>(server.url(), "HEAD / HTTP/1.1");
  method->set_callback(log.callback());
  method->run();
  method->set_request_line("GET / HTTP/1.1");
  method->get_retry_policy()->set_retries(1);
  method->run();
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[1].status, 200u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpMethod, ACallbackThatThrowsCountsAsAFailedAttempt) {
  ScriptedHttpServer server;
  // A failed attempt closes its connection: the next one comes on a new one.
  server.add(answering(1, http_response(200, "")));
  server.add(answering(1, http_response(200, "")));
  std::vector<std::string> reasons;
  auto method = method_for(server.url());
  // Each attempt calls this twice: first with the 200, whose handling throws, then with an error
  // answer whose reason is the exception's text. Two attempts give the four reasons below.
  method->set_callback([&](std::shared_ptr<rest::http_response> r) {
    reasons.push_back(r->reason());
    if (r->status_code() == 200) throw std::runtime_error("disk full");
  });
  method->get_retry_policy()->set_retries(2);
  method->run();
  EXPECT_EQ(reasons, (std::vector<std::string>{"Status", "disk full", "Status", "disk full"}));
}

TEST(HttpMethod, RequestLinesThatWouldSplitAreRefused) {
  auto method = method_for("http://127.0.0.1/");
  // CR LF would end the line early and turn the rest into a header of its own. The refused line is
  // not stored, so the old one is still in place.
  EXPECT_THROW(method->set_request_line("GET / HTTP/1.1\r\nx-injected: 1"), std::invalid_argument);
  EXPECT_EQ(method->request_line(), "GET / HTTP/1.1");
}

TEST(HttpMethod, TlsConnectionIsMadeAgainForEveryRun) {
  // The server gets a pointer to the credential, so the credential is declared first and destroyed
  // last. The URL has to use localhost, the name in the certificate.
  TestCredential credential = trusted_ca().leaf("method", {"localhost"});
  ScriptedHttpServer server(&credential);
  // The server holds the connection after its answer, so the second connection is the client's
  // choice.
  server.set_default(HttpScript().read_request().send(http_response(200, "secure")).hold());
  ResponseLog log;
  auto method = method_for(server.url("/", "localhost"));
  method->set_callback(log.callback());
  method->run();
  method->get_retry_policy()->set_retries(1);
  method->run();
  ASSERT_EQ(log.statuses(), (std::vector<std::uint32_t>{200, 200}));
  EXPECT_EQ(log.entries()[1].body, "secure");
  EXPECT_EQ(server.connections(), 2);
}

TEST(StreamMethod, WithoutABodyFunctionOnlyTheHeadersGo) {
  ScriptedHttpServer server;
  server.add(HttpScript().read_request().send(http_response(200, "")).hold());
  auto method = post_for(server.url());
  method->run();
  ASSERT_TRUE(server.wait_for_requests(1));
  auto request = server.requests()[0];
  // The method adds no headers of its own: with an empty set, the head is just the request line
  // and the empty line.
  EXPECT_EQ(request.head, "POST / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(request.body, "");
}

TEST(StreamMethod, EveryAttemptSendsTheWholeBodyAgain) {
  ScriptedHttpServer server;
  server.add(answering(3, http_response(500, "")));
  auto headers = std::make_shared<rest::http_headers>();
  headers->set("Content-Length", "10");
  auto method = post_for(server.url(), headers);
  int calls = 0;
  // The writer is called once per attempt and has to yield the same ten bytes each time, as the
  // header announces. One that used up its source would send nothing on a retry.
  method->set_writer([&](std::ostream& out) {
    ++calls;
    out << "0123456789";
  });
  method->run();
  EXPECT_EQ(calls, 3);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.head, "POST / HTTP/1.1\r\ncontent-length: 10\r\n\r\n");
    EXPECT_EQ(request.body, "0123456789");
  }
}

}  // namespace

// A server that resets the connection while the body is still going out:
// the attempt fails with the cause of the write, and the failure's own
// handling (which closes the connection) throws nothing past the method.
TEST(StreamMethod, ABodyCutOffByTheServerIsAFailedAttemptWithItsCause) {
  ScriptedHttpServer server;
  // The reset once the head is in: the client is connected and writing the body.
  server.add(HttpScript().read_request().reset());
  auto method = post_for(server.url());
  method->get_retry_policy()->set_retries(1);
  // Far more than the socket buffers of both ends hold: the write meets the reset.
  const std::string body(16 << 20, 'b');
  // 16 << 20 is 16777216 bytes. The writer only refers to the string, which therefore has to
  // outlive the run.
  method->set_writer([&](std::ostream& out) { out << body; });
  ResponseLog log;
  method->set_callback(log.callback());
  EXPECT_NO_THROW(method->run());
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, kError);
  // The socket's own word ("Connection reset by peer", "Broken pipe"), not the stream's.
  EXPECT_NE(entries[0].reason.find("Network error: "), std::string::npos) << entries[0].reason;
  // The connection ended: a next run connects anew.
  EXPECT_FALSE(method->stream()->reusable());
}
