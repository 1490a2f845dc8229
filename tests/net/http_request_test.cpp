/*
 * Tests the request classes, which turn a URL into a request line and headers, and the download
 * writer fed from their callbacks. send() starts its attempts over and returns an answer that
 * keeps its own body; send_async() passes each attempt's answer to a callback and uses only the
 * attempts the policy has left. Given a pool, send_async() works on a pool thread; without one it
 * runs inline, so a test can read the log as soon as it returns. Each script added to a server
 * serves one connection.
 */
#include "net/rest/http_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "net/rest/http_stream_request.h"
#include "net/rest/retry/download_writer.h"
#include "tests/net/method_fixture.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/openssl_server.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::answering;
using brevanto::test::http_response;
using brevanto::test::HttpScript;
using brevanto::test::kWaitBound;
using brevanto::test::Latch;
using brevanto::test::OpensslServer;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::TempDir;
using brevanto::test::TestCredential;
using net_test::ResponseLog;
using brevanto::test::trusted_ca;

using net_test::kError;
using net_test::quick_policy;
using net_test::request_for;

// http_stream_request serves more than one verb, so the verb is set after construction.
std::shared_ptr<rest::http_stream_request> post_for(const std::string& url_text) {
  auto request = request_for<rest::http_stream_request>(url_text);
  request->set_method("POST");
  return request;
}

// HTTP/1.1's "host" names the port whenever it is not the scheme's default,
// for every kind of request: a server behind one address with several ports
// tells its sites apart by it.
TEST(HttpRequest, HostHeaderNamesThePortWhenItIsNotTheSchemesDefault) {
  struct Case {
    const char* url;
    const char* host;
  };
  // The default depends on the scheme: 443 is dropped for https but named for http, and 80 the
  // other way round. An IPv6 address keeps its brackets, or its colons could not be told from the
  // one before the port.
  const Case cases[] = {
      {"http://h:8080/", "h:8080"},
      {"http://h/", "h"},
      {"http://h:80/", "h"},
      {"http://h:443/", "h:443"},
      {"https://h/", "h"},
      {"https://h:80/", "h:80"},
      {"https://h:8443/", "h:8443"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"https://[2001:db8::5]/", "[2001:db8::5]"},
  };
  for (const Case& c : cases) {
    // Nothing is sent here: the header is there as soon as the request is constructed.
    rest::http_get_request get(rest::url(c.url), nullptr);
    EXPECT_EQ(get.headers()->get("host"), c.host) << c.url;
    rest::http_stream_request post(rest::url(c.url), nullptr);
    EXPECT_EQ(post.headers()->get("host"), c.host) << c.url;
  }
}

TEST(HttpRequest, EveryMethodSendsTheHostWithItsPortToAServer) {
  ScriptedHttpServer server;
  // Each request object below opens its own connection, so one answer per script is enough.
  server.set_default(answering(1, http_response(200, "")));
  const std::string expected = "127.0.0.1:" + std::to_string(server.port());
  std::vector<std::shared_ptr<rest::http_request>> requests = {
      request_for<rest::http_get_request>(server.url("/g")),
      request_for<rest::http_head_request>(server.url("/h")),
      request_for<rest::http_delete_request>(server.url("/d")),
  };
  for (const char* method : {"POST", "PUT"}) {
    auto stream = request_for<rest::http_stream_request>(server.url("/s"));
    stream->set_method(method);
    // The caller states the length, and it has to match the two bytes the writer puts out.
    stream->headers()->set("content-length", "2");
    stream->set_body_writer([](std::ostream& out) { out << "{}"; });
    requests.push_back(stream);
  }
  for (const auto& request : requests) ASSERT_TRUE(request->send()) << request->method_name();
  const auto received = server.requests();
  // Three fixed verbs and two stream requests make five. Checking the count first keeps the loop
  // below from passing on an empty list.
  ASSERT_EQ(received.size(), requests.size());
  for (const auto& r : received) EXPECT_EQ(r.headers.at("host"), expected) << r.request_line;
}

TEST(HttpRequest, RequestLinesCarryTheEncodedResource) {
  // Spaces become %20 in the path and in the query alike, while "?" and "=" stay as separators.
  rest::http_get_request get(rest::url("http://h/a b?x=1 2"), nullptr);
  EXPECT_EQ(get.request_line(), "GET /a%20b?x=1%202 HTTP/1.1");
  EXPECT_EQ(get.method_name(), "GET");
  rest::http_head_request head(rest::url("http://h/"), nullptr);
  EXPECT_EQ(head.request_line(), "HEAD / HTTP/1.1");
  rest::http_delete_request del(rest::url("http://h/item/7"), nullptr);
  EXPECT_EQ(del.request_line(), "DELETE /item/7 HTTP/1.1");
  rest::http_stream_request put(rest::url("http://h/up"), nullptr);
  // The request line follows the verb, so a change after construction shows in it.
  put.set_method("PUT");
  EXPECT_EQ(put.request_line(), "PUT /up HTTP/1.1");
}

TEST(HttpRequest, SynchronousPostSendsLowerCaseHeadersInOrderThenTheBody) {
  ScriptedHttpServer server;
  server.add(answering(1, http_response(201, "stored")));
  auto post = post_for(server.url("/p?q=1"));
  // Set in the reverse of the order expected below: the headers go out sorted by name, not in the
  // order they were set.
  post->headers()->set("Content-Type", "text/plain");
  post->headers()->set("Content-Length", "4");
  post->set_body_writer([](std::ostream& out) { out << "data"; });
  auto answer = post->send();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), 201u);
  EXPECT_EQ(answer->body(), "stored");
  auto request = server.requests().at(0);
  // The whole head is compared, so an extra header fails the test just as a missing one does. The
  // request itself added connection and host.
  EXPECT_EQ(
      request.head,
      "POST /p?q=1 HTTP/1.1\r\nconnection: Close\r\ncontent-length: 4\r\ncontent-type: text/plain\r\n"
      "host: 127.0.0.1:" +
          std::to_string(server.port()) + "\r\n\r\n");
  EXPECT_EQ(request.body, "data");
}

TEST(HttpRequest, SendReturnsACopyThatOutlivesTheConnection) {
  ScriptedHttpServer server;
  server.add(HttpScript().read_request().send(http_response(200, "kept")).close());
  auto get = request_for<rest::http_get_request>(server.url());
  auto answer = get->send();
  ASSERT_TRUE(answer);
  // Drops the request while the answer lives on, so the body must already be in memory by now.
  get.reset();
  EXPECT_EQ(answer->body(), "kept");
  // Read a second time, because a body taken straight from a stream would be used up after the
  // first.
  EXPECT_EQ(answer->body(), "kept");
  EXPECT_EQ(answer->headers()->get("content-length"), "4");
}

TEST(HttpRequest, NotFinalAnswersAreRetriedAndAFinalErrorIsNot) {
  ScriptedHttpServer busy;
  HttpScript script;
  // The calls extend the script object itself, so the loop builds one conversation on one
  // connection, with the 200 as its fourth answer.
  for (int i = 0; i < 3; ++i) script.read_request().send(http_response(503, "busy"));
  busy.add(script.read_request().send(http_response(200, "finally")).hold());
  auto get = request_for<rest::http_get_request>(busy.url());
  // Four attempts instead of the usual three, because the final answer is the fourth.
  get->set_retry_policy(quick_policy(4));
  ResponseLog log;
  get->send_async(log.callback());
  EXPECT_EQ(log.statuses(), (std::vector<std::uint32_t>{503, 503, 503, 200}));

  ScriptedHttpServer missing;
  // Two answers more than needed, so a retry would be answered and counted.
  missing.add(answering(3, http_response(404, "no such thing")));
  auto lost = request_for<rest::http_get_request>(missing.url());
  auto answer = lost->send();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), 404u);
  EXPECT_EQ(answer->body(), "no such thing");
  EXPECT_EQ(missing.requests().size(), 1u);
}

TEST(HttpRequest, ASynchronousSendHoldsNoBodyBeyondTheLimitAndDoesNotTryAgain) {
  // The limit is one static value for all responses, so the old one is kept to be put back after
  // the cases.
  const std::size_t previous = rest::http_response::retained_body_limit();
  rest::http_response::set_retained_body_limit(64 * 1024);
  struct Case {
    const char* what;
    HttpScript script;
  };
  const std::string head = "HTTP/1.1 200 OK\r\n";
  // The first case states 262144 bytes, four times the limit. The second announces a huge chunk
  // but sends only 100 bytes, so it has to be refused on the announced size. The third announces
  // nothing and does not close, so only counting the bytes as they come can stop it.
  Case cases[] = {
      {"a length beyond it", HttpScript()
                                 .read_request()
                                 .send(head + "Content-Length: 262144\r\n\r\n")
                                 .send_generated(262144)
                                 .hold()},
      {"a chunk of 2^60 - 1 bytes, most never sent",
       HttpScript()
           .read_request()
           .send(head + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFF\r\n")
           .send_generated(100)
           .hold()},
      {"a body until the close, never closed",
       HttpScript().read_request().send(head + "\r\n").send_generated(262144).hold()},
  };
  for (Case& c : cases) {
    ScriptedHttpServer server;
    // One script for each attempt a policy of three would make, so a retry would find an answer
    // and be counted.
    for (int i = 0; i < 3; ++i) server.add(c.script);
    auto get = request_for<rest::http_get_request>(server.url());
    // Sent from another thread so that the wait for it can be bounded.
    auto answer = std::async(std::launch::async, [&] { return get->send(); });
    ASSERT_EQ(answer.wait_for(kWaitBound), std::future_status::ready) << c.what;
    auto response = answer.get();
    ASSERT_TRUE(response) << c.what;
    // 4294967295 is 2^32 - 1, which no three-digit status can be: the client made this answer
    // itself.
    EXPECT_EQ(response->status_code(), 4294967295u) << c.what;
    EXPECT_EQ(response->reason(), "Network error: response body larger than 65536 bytes") << c.what;
    EXPECT_EQ(server.requests().size(), 1u) << c.what << ": tried again";
  }
  rest::http_response::set_retained_body_limit(previous);
}

TEST(HttpRequest, SendStartsTheAttemptsOverAndSendAsyncDoesNot) {
  ScriptedHttpServer server;
  // Ten answers are more than the sends below use, so each count is set by the policy and not by
  // the script.
  server.add(answering(10, http_response(503, "")));
  auto get = request_for<rest::http_get_request>(server.url());
  get->send();
  EXPECT_EQ(server.requests().size(), 3u);
  // 3 + 3 = 6: this call gets back the attempts the first one used up.
  get->send();
  EXPECT_EQ(server.requests().size(), 6u);
  ResponseLog log;
  // With no attempts left, send_async() returns without a request and without calling the
  // callback. Code that waits for a callback would get none from a used-up policy.
  get->send_async(log.callback());
  EXPECT_TRUE(log.entries().empty()) << "the used-up policy allowed another attempt";
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST(HttpRequest, KeepAliveDecidesTheConnectionHeaderOfSynchronousSends) {
  ScriptedHttpServer server;
  server.add(answering(3, http_response(200, "")));
  auto get = request_for<rest::http_get_request>(server.url());
  get->send();
  // The setting takes effect at the next send, so it may change between two sends of one request.
  get->set_keep_alive(true);
  get->send();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers["connection"], "Close");
  EXPECT_EQ(requests[1].headers["connection"], "Keep-Alive");
  // The first request asked for a close, but its answer announced none and the connection stayed
  // open, so the second send could use it.
  EXPECT_EQ(requests[1].connection, 1) << "the kept connection carried the second send";

  ScriptedHttpServer async_server;
  async_server.add(answering(1, http_response(200, "")));
  auto async = request_for<rest::http_get_request>(async_server.url());
  async->send_async([](std::shared_ptr<rest::http_response>) {});
  // An asynchronous send leaves the connection header out altogether.
  EXPECT_EQ(async_server.requests().at(0).headers.count("connection"), 0u);
}

TEST(HttpRequest, RetargetedGetAndRawRequestLines) {
  ScriptedHttpServer server;
  server.add(answering(2, http_response(200, "")));
  auto get = request_for<rest::http_get_request>(server.url("/first"));
  get->set_keep_alive(true);
  // For a GET this takes only the resource; the verb and the version are put around it.
  get->set_request_line("/poll/7?since=3");
  get->send();
  ScriptedHttpServer other;
  other.add(answering(1, http_response(200, "")));
  auto raw = request_for<rest::http_delete_request>(other.url("/x"));
  // Here the argument is the complete line and goes out as it stands, down to the HTTP/1.0.
  raw->set_request_line("DELETE /y HTTP/1.0");
  raw->send();
  EXPECT_EQ(server.requests().at(0).request_line, "GET /poll/7?since=3 HTTP/1.1");
  EXPECT_EQ(other.requests().at(0).request_line, "DELETE /y HTTP/1.0");
}

TEST(HttpRequest, CancelAfterASendIsFinal) {
  ScriptedHttpServer server;
  server.add(answering(1, http_response(200, "")));
  auto get = request_for<rest::http_get_request>(server.url());
  ASSERT_TRUE(get->send());
  get->cancel();
  // A send would normally start its attempts over, but not after this cancel. It returns null, so
  // callers have to test the pointer before they use the answer.
  EXPECT_EQ(get->send(), nullptr);
  ResponseLog log;
  get->send_async(log.callback());
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

// A shutdown cancels what is queued and waits for each request's answer:
// one cancelled before its turn still answers, once, and sends nothing.
TEST(HttpRequest, ASendCancelledWhileQueuedAnswersOnceAndSendsNothing) {
  ScriptedHttpServer server;
  server.add(HttpScript().read_request().hold());
  // One thread, so the second request stays in the queue while the first waits for an answer that
  // never comes.
  auto pool = std::make_shared<rest::http_task_pool>(1);
  auto busy = request_for<rest::http_get_request>(server.url("/busy"), pool);
  ResponseLog busyLog;
  busy->send_async(busyLog.callback());
  ASSERT_TRUE(server.wait_for_requests(1)) << "the pool's one thread is taken";
  auto queued = request_for<rest::http_get_request>(server.url("/queued"), pool);
  ResponseLog log;
  queued->send_async(log.callback());
  // The queued request is cancelled first, while the thread is still taken. The other way round,
  // the freed thread could start on it before its cancel and send it.
  queued->cancel();
  busy->cancel();
  ASSERT_TRUE(brevanto::test::wait_until([&] { return !log.entries().empty(); }));
  // Stopped only after the queued request has answered, so stopping cannot be what produced that
  // answer.
  pool->stop();
  ASSERT_EQ(log.statuses(), std::vector<std::uint32_t>{kError});
  EXPECT_EQ(log.entries()[0].reason, "Request Cancelled");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].request_line, "GET /busy HTTP/1.1");
}

TEST(HttpRequest, CancelBeforeTheFirstSendWritesNothing) {
  ScriptedHttpServer server;
  auto get = request_for<rest::http_get_request>(server.url());
  get->cancel();
  auto answer = get->send();
  // A cancel before the first send still yields an answer, which names the cancel; a cancel after
  // a send makes the next send return null instead.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), kError);
  EXPECT_EQ(answer->reason(), "Request Cancelled");
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpRequest, CancelEndsAnAnswerWaitOnThePoolAndInline) {
  for (bool with_pool : {true, false}) {
    ScriptedHttpServer server;
    server.add(HttpScript().read_request().hold());
    auto pool = with_pool ? std::make_shared<rest::http_task_pool>(1) : nullptr;
    auto get = request_for<rest::http_get_request>(server.url(), pool);
    ResponseLog log;
    Latch delivered;
    auto callback = log.callback();
    // Without a pool send_async() blocks until the request is over, so it needs a thread of its
    // own for cancel() to be called meanwhile. With a pool this thread only queues the work.
    auto sending = std::async(std::launch::async, [&] {
      get->send_async([&](std::shared_ptr<rest::http_response> r) {
        callback(r);
        // Opened after the log entry is made, so the log can be read once the latch lets the test
        // go on.
        delivered.open();
      });
    });
    ASSERT_TRUE(server.wait_for_requests(1));
    get->cancel();  // must not wait for the inline send to end by itself
    ASSERT_TRUE(delivered.wait()) << (with_pool ? "pool" : "inline");
    ASSERT_EQ(sending.wait_for(kWaitBound), std::future_status::ready);
    if (pool) pool->stop();
    EXPECT_EQ(log.statuses(), std::vector<std::uint32_t>{kError});
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpRequest, AsynchronousAnswersArriveOnThePoolsWorker) {
  ScriptedHttpServer server;
  server.add(answering(2, http_response(200, "async")));
  auto pool = std::make_shared<rest::http_task_pool>(2);
  auto get = request_for<rest::http_get_request>(server.url(), pool);
  // A promise can be set only once, which suits a 200: it is final, so the callback runs once. The
  // future may be taken after the send, because the promise keeps the value until then.
  std::promise<std::pair<std::thread::id, std::string>> answer;
  get->send_async([&](std::shared_ptr<rest::http_response> r) { answer.set_value({std::this_thread::get_id(), r->body()}); });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(kWaitBound), std::future_status::ready);
  auto [thread, body] = future.get();
  // The callback ran on another thread, so whatever a callback touches is shared between threads
  // when a pool is used.
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(body, "async");
  pool->stop();
}

TEST(HttpRequest, ASilentServerTimesTheRequestOut) {
  ScriptedHttpServer server;
  server.add(HttpScript().read_request().hold());
  auto get = request_for<rest::http_get_request>(server.url());
  get->set_retry_policy(std::make_shared<rest::no_retry_policy>());
  get->set_timeout(1);
  auto answer = get->send();
  // A time-out does not give null but an error answer, so callers need to check the status as well
  // as the pointer.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), kError);
  EXPECT_EQ(answer->reason(), "Network error: Unexpected end of file while reading response");
}

TEST(HttpRequest, HttpsAgainstOpensslServer) {
  TempDir files;
  // The server sends the file's content as it is, so the file holds a complete response, status
  // line and headers included. The stated length, 7, is that of "payload".
  files.write("item", "HTTP/1.0 200 ok\r\nContent-Length: 7\r\n\r\npayload");
  TestCredential credential = trusted_ca().leaf("peer", {"localhost"});
  OpensslServer server(credential, files.path());
  auto get = request_for<rest::http_get_request>(server.url("/item", "localhost"));
  auto answer = get->send();
  ASSERT_TRUE(answer);
  // A failed handshake may leave its cause in the server's own output, so that is printed too.
  EXPECT_EQ(answer->status_code(), 200u) << answer->reason() << "\n" << server.output();
  EXPECT_EQ(answer->body(), "payload");
}

TEST(HttpRequest, HttpsHeadAndDeleteWithTheScriptedServer) {
  TestCredential credential = trusted_ca().leaf("verbs", {"localhost"});
  ScriptedHttpServer server(&credential);
  // The answer to HEAD states nine bytes and sends none: content_length() takes the number from
  // the header, and send() must not wait for a body.
  server.add(answering(1, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"));
  server.add(answering(1, http_response(204, "")));
  auto head = request_for<rest::http_head_request>(server.url("/h", "localhost"));
  auto answer = head->send();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content_length(), 9u);
  auto del = request_for<rest::http_delete_request>(server.url("/d", "localhost"));
  answer = del->send();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), 204u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line, "HEAD /h HTTP/1.1");
  EXPECT_EQ(requests[1].request_line, "DELETE /d HTTP/1.1");
  EXPECT_EQ(requests[1].connection, 2) << "TLS connections are not reused";
}

TEST(DownloadWriter, ARetriedDownloadStartsItsFileOver) {
  ScriptedHttpServer server;
  // Promises ten bytes, sends five and closes, so the first attempt fails in the middle of the
  // file.
  server.add(HttpScript().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234").close());
  server.add(answering(1, http_response(200, "ABCDEFGHIJ")));
  TempDir dir;
  auto target = dir / "file.bin";
  auto download = std::make_shared<rest::download_writer>(target);
  auto get = request_for<rest::http_get_request>(server.url());
  ResponseLog log;
  auto record = log.callback();
  // Called three times: with the first 200, where write() fails on the short body; with the error
  // answer made from that failure, which is logged; and with the second 200, which is stored in
  // full.
  get->send_async([&](std::shared_ptr<rest::http_response> r) {
    if (r->status_code() == 200) {
      download->write(r);
    } else {
      record(r);
    }
  });
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].reason, "Network error: Unexpected end of file while reading body");
  EXPECT_TRUE(download->completed());
  // The five bytes of the failed attempt are gone; had the retry appended, the file would begin
  // with 01234.
  EXPECT_EQ(TempDir::read(target), "ABCDEFGHIJ");
  // The mask keeps just the permission bits, and the file must end up with read and write for its
  // owner and nothing for group or others.
  EXPECT_EQ((std::filesystem::status(target).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DownloadWriter, AFailedDownloadKeepsTheOldFileAndLeavesNothingBehind) {
  ScriptedHttpServer server;
  // The default script cuts every attempt short, so the retries fail like the first until the
  // policy's three attempts are spent.
  server.set_default(HttpScript().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234").close());
  TempDir dir;
  auto target = dir.write("file.bin", "old content");
  auto download = std::make_shared<rest::download_writer>(target);
  auto get = request_for<rest::http_get_request>(server.url());
  get->send_async([&](std::shared_ptr<rest::http_response> r) {
    // Error answers are passed over, so the writer sees only the three responses that break off.
    if (r->status_code() == 200) download->write(r);
  });
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(download->completed());
  EXPECT_EQ(TempDir::read(target), "old content");
  // Counts the directory's entries: the target is the one, and a leftover partial file would make
  // two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(DownloadWriter, OnlySuccessfulAnswersAreStored) {
  TempDir dir;
  auto target = dir.write("file.bin", "old");
  rest::download_writer download(target);
  // The response is parsed from a string, with no server involved. Its body is complete, so the
  // status alone keeps it from being stored, and write() returns without throwing.
  auto not_found = std::make_shared<rest::http_response>(
      std::make_shared<std::istringstream>("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"));
  download.write(not_found);
  EXPECT_FALSE(download.completed());
  EXPECT_EQ(TempDir::read(target), "old");
}

}  // namespace
