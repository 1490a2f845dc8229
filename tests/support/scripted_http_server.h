#pragma once
// A small HTTP/1.1 server of the tests' own on 127.0.0.1 and a free port,
// plain or TLS. Each accepted connection follows a script: read a request
// (captured for the test), send bytes, stall until the client goes, close or
// reset. Connections take the queued scripts in order, then the default one.
//
//   ScriptedHttpServer server;
//   server.add(HttpScript().read_request().send(http_response(200, "hello")));
//   ... client GET server.url("/x") ...
//   ASSERT_TRUE(server.wait_for_requests(1));
//   EXPECT_EQ(server.requests()[0].request_line, "GET /x HTTP/1.1");

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_ca.h"

namespace brevanto::test {

struct CapturedRequest {
  int connection = 0;  // 1 for the first connection accepted, and so on
  std::string request_line;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string head;                            // request line and headers as received
  std::string body;                            // "content-length" bytes
};

class HttpScript {
 public:
  struct Step {
    enum Kind { read_request, send, send_generated, stall, hold, close, cut, reset } kind;
    std::string bytes;
    std::uint64_t count = 0;
  };

  HttpScript& read_request();
  HttpScript& send(std::string bytes);
  // `count` bytes of generated_byte(0), generated_byte(1), ...
  HttpScript& send_generated(std::uint64_t count);
  // Reads and drops input until the client closes (or the server stops).
  HttpScript& stall();
  // Neither reads nor writes until the server stops, so the client's sends fill up.
  HttpScript& hold();
  // Orderly close (TLS: close_notify first). Also what happens after the last step.
  HttpScript& close();
  // Ends the connection with a plain TCP close: on TLS without close_notify,
  // as a peer or an attacker cutting the stream would.
  HttpScript& cut();
  // Abortive close: the client sees a reset.
  HttpScript& reset();

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// Answers `times` requests on one kept-alive connection, then holds it open (a
// server that closed after each answer would race the client's next attempt).
HttpScript answering(int times, const std::string& answer);

// The byte at `offset` of a generated body.
inline char generated_byte(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

// "HTTP/1.1 <status> <reason>", the headers, "content-length" of the body, the body.
std::string http_response(int status, const std::string& body,
                          const std::vector<std::string>& headers = {});

class ScriptedHttpServer {
 public:
  // TLS with `credential`'s chain and key when it is given; listens on the
  // numeric address `bind_address` ("127.0.0.1" or "::1").
  explicit ScriptedHttpServer(const TestCredential* credential = nullptr,
                              const std::string& bind_address = "127.0.0.1");
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<host>:<port><path>" (https for a TLS server); the host is the
  // bind address unless given.
  std::string url(const std::string& path = "/", const std::string& host = "") const;

  void add(HttpScript script);
  // For connections beyond the queued scripts; at first: close at once.
  void set_default(HttpScript script);

  std::vector<CapturedRequest> requests() const;
  bool wait_for_requests(std::size_t count) const;
  int connections() const;
  bool wait_for_connections(int count) const;
  // Bytes read from all clients so far (requests and what stall() drops).
  bool wait_for_bytes(std::uint64_t count) const;
  // Connections whose client closed or reset them while the server read.
  int client_closes() const;
  bool wait_for_client_closes(int count) const;
  // The server name each TLS connection asked for ("" without one), in order.
  std::vector<std::string> server_names() const;
  // TLS handshakes the client broke off or that failed.
  int handshake_failures() const;
  bool wait_for_handshake_failures(int count) const;

  void stop();

 private:
  class Connection;
  void accept_loop();
  void serve(int fd, int number);
  bool wait_for(const std::function<bool()>& condition) const;

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string host_;
  std::shared_ptr<struct ssl_ctx_st> context_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<HttpScript> queued_;
  HttpScript default_script_;
  std::vector<CapturedRequest> requests_;
  std::vector<std::string> server_names_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::uint64_t received_ = 0;
  int connections_ = 0;
  int client_closes_ = 0;
  int handshake_failures_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace brevanto::test
