#pragma once
// The stand-in of the outside services (tools/standin) for a test: run from
// the source tree by Debian's python3 on 127.0.0.1 and free ports, with a
// certificate of the tests' trusted CA (trusted_ca.h) for the portal domain
// and every name below it. While it runs, the rest:: client's connect-to
// override sends those names to it, so the real portal URLs reach it.
//
//   Standin standin;  // "dovrane.example"
//   standin.script("portal.session_refresh", {standin_status(500)});
//   ... GET https://portals.dovrane.example/REST/v4.0/session/refresh ...
//   auto seen = standin.wait_for_requests(1, "portal.session_refresh");
//   EXPECT_EQ(seen[0].header("authorization"), "DovraneSvc authToken=t1");
//
// When the fixture goes away the stand-in is stopped (SIGTERM, then SIGKILL);
// an exit status other than 0 (a fault of a route's handler) fails the test.
// The override is process-wide: one stand-in per domain at a time.

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace brevanto::test {

// One scripted answer of a route. Without status and body the route's
// built-in answer is sent (after the delay, with the headers added).
struct StandinAnswer {
  std::optional<int> status;
  std::optional<std::string> body;  // sent as it is
  std::map<std::string, std::string> headers;
  double delay_seconds = 0;
  enum class Close { no, close, reset } close = Close::no;  // no answer at all

  Json::Value to_json() const;
};

StandinAnswer standin_status(int status, const std::string& body = "");
// The built-in answer, `seconds` late.
StandinAnswer standin_delay(double seconds);
// The connection closes (or is reset) once the request is read.
StandinAnswer standin_close(StandinAnswer::Close how = StandinAnswer::Close::close);

// One request as the stand-in logged it.
struct StandinRequest {
  long seq = 0;
  std::string route;  // "portal.session_refresh", ..., "unmatched"
  std::string method;
  std::string host;  // the "host" header without its port
  std::string tls_server_name;
  std::string target;  // as sent
  std::string path;
  std::string query;
  std::string body;  // after gunzip
  bool body_gzip = false;
  Json::Value answer;  // {"status", "close", "delay", "scripted"}
  Json::Value entry;   // the whole log line

  std::string header(const std::string& lower_case_name) const;
  std::string param(const std::string& name) const;
  // The body parsed; null when it is not JSON.
  Json::Value json() const;
};

// The transfer server the stand-in's transfer configurations name.
struct StandinTransferServer {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string ca_pem;  // sent as the server's "caCert" when not empty
  std::string relay;
  std::string protocol = "tcp";
};

struct StandinOptions {
  std::string domain = "dovrane.example";
  // Names outside the domain a service of the stand-in answers (say the
  // update server's); its certificate holds them too.
  std::vector<std::string> other_names;
  // Sends the domain, every name below it and the other names to the
  // stand-in while it runs.
  bool connect_to = true;
  std::optional<StandinTransferServer> transfer_server;
  std::vector<std::string> extra_arguments;
};

class Standin {
 public:
  explicit Standin(StandinOptions options = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t control_port() const { return control_port_; }
  const std::string& domain() const { return options_.domain; }
  // "https://<label>.<domain><path>"
  std::string url(const std::string& label, const std::string& path) const;
  std::filesystem::path log_file() const { return dir_ / "requests.jsonl"; }
  // The certificate chain it presents (PEM, the leaf first).
  const std::filesystem::path& cert_file() const { return cert_file_; }
  // Its standard output and error so far.
  std::string output() const;

  // One call of the control API (tools/standin/README.md): its JSON answer.
  // Throws std::runtime_error, with the stand-in's reason, unless it is 2xx.
  Json::Value control(const std::string& method, const std::string& target,
                      const Json::Value& body = Json::Value()) const;

  // The route's answers in order, then `then` for every later request (its
  // built-in answer without one).
  void script(const std::string& route, const std::vector<StandinAnswer>& answers,
              const std::optional<StandinAnswer>& then = std::nullopt) const;
  void unscript(const std::string& route) const;
  // Scripts, the request log in memory and the services' state as at start.
  void reset() const;
  void set_transfer_server(const StandinTransferServer& server) const;
  // Replaces (or adds) an auto-delivery subscription; update merges fields.
  void set_subscription(const std::string& id, const Json::Value& fields) const;
  void update_subscription(const std::string& id, const Json::Value& fields) const;

  // The requests so far (of `route` when given), in arrival order.
  std::vector<StandinRequest> requests(const std::string& route = "") const;
  // Waits until `count` requests (of `route`) have come, at most `bound`;
  // returns those that came.
  std::vector<StandinRequest> wait_for_requests(std::size_t count, const std::string& route = "",
                                                std::chrono::milliseconds bound = kWaitBound) const;
  int handshake_failures() const;
  // The push service's messages of `channel` after time token `since` ("0":
  // all), in order ({"timetoken", "channel", "message", "publisher"}); the
  // stand-in holds the answer up to `bound` until there is one.
  Json::Value push_messages(const std::string& channel, const std::string& since = "0",
                            std::chrono::milliseconds bound = std::chrono::milliseconds(0)) const;

  // SIGTERM, then SIGKILL after a bound: the exit status, -1 when killed.
  int stop();

 private:
  void start();
  void route_domain(bool on);
  Json::Value control_within(const std::string& method, const std::string& target,
                             const Json::Value& body, std::chrono::milliseconds bound) const;

  StandinOptions options_;
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path cert_file_;
  std::uint16_t control_port_ = 0;
  bool routed_ = false;
  bool stopped_ = false;
};

}  // namespace brevanto::test
