/*
 * Runs a Python program as an HTTPS server for tests and steers it from the test process. Starting
 * it issues a certificate, launches the program with a pipe as its standard input and waits for a
 * ready file that names its two ports. The scripting, portal and query calls then go as JSON
 * through control_within() and exchange(), one connection to the loopback control port per call.
 * Stopping removes the routes to the server, ends the process and closes the pipe.
 */
#include "tests/support/standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "net/rest/net/connect_to.h"
#include "tests/support/descriptor.h"
#include "tests/support/test_ca.h"
#include "tests/support/tied_process.h"
#include "tests/support/trusted_ca.h"

namespace brevanto::test {

namespace {

// How long stop() waits after SIGTERM before it sends SIGKILL.
constexpr std::chrono::seconds kStopBound{10};

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// False for malformed text, including a document that is only half written; start() relies on that
// to go on polling the ready file.
bool parse_json(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// One HTTP/1.1 exchange with the control port, the connection closed after
// it; every wait bounded by `bound`. The status and the body of the answer.
std::pair<int, std::string> exchange(std::uint16_t port, const std::string& method,
                                     const std::string& target, const std::string& body,
                                     std::chrono::milliseconds bound) {
  Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd.get() < 0 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("stand-in control port does not answer");
  }
  // "connection: close" is what ends the answer: the reading loop below looks at no content length
  // and runs until the peer closes.
  std::string request =
      method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" +
      "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // One deadline covers sending and receiving together: with a bound of 10 s, a request that takes
  // 3 s to send leaves 7 s for the answer.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto wait_for = [&](short events) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than one counts as expired. A poll
    // error gives false just as a timeout does.
    pollfd entry{fd.get(), events, 0};
    return left.count() > 0 && poll(&entry, 1, static_cast<int>(left.count())) == 1;
  };
  for (std::size_t sent = 0; sent < request.size();) {
    if (!wait_for(POLLOUT))
      throw std::runtime_error("stand-in control port does not take the request");
    // send() may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error here, where SIGPIPE would end the test program.
    const ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("stand-in control port closed");
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  while (true) {
    if (!wait_for(POLLIN))
      throw std::runtime_error("stand-in control port does not answer in time");
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) throw std::runtime_error("stand-in control port failed");
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t blank = answer.find("\r\n\r\n");
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || blank == std::string::npos) {
    throw std::runtime_error("stand-in control port answered no HTTP: " + answer);
  }
  // In "HTTP/1.1 200 OK" the prefix takes 9 characters, so the status is the three from index 9.
  // The body starts after the 4 characters of the blank line and is returned as received, without
  // any transfer decoding.
  return {std::stoi(answer.substr(9, 3)), answer.substr(blank + 4)};
}

// Gives "" when the member is missing or not a string. The object is const, so looking up a
// missing name yields null and inserts nothing; it must be an object or null itself.
std::string text_of(const Json::Value& object, const char* name) {
  const Json::Value& value = object[name];
  return value.isString() ? value.asString() : std::string();
}

// Missing members become "", 0 or false instead of an error. The whole entry is kept as well,
// because header() and param() look their values up in it later.
StandinRequest request_of(const Json::Value& entry) {
  StandinRequest request;
  request.seq = entry["seq"].asInt64();
  request.route = text_of(entry, "route");
  request.method = text_of(entry, "method");
  request.host = text_of(entry, "host");
  request.tls_server_name = text_of(entry, "tls_server_name");
  request.target = text_of(entry, "target");
  request.path = text_of(entry, "path");
  request.query = text_of(entry, "query");
  request.body = text_of(entry, "body");
  request.body_gzip = entry["body_gzip"].asBool();
  request.answer = entry["answer"];
  request.entry = entry;
  return request;
}

// Returns true once, when the child has ended, and reaps it by doing so. After that the process id
// may be given to another process, so callers must set pid_ to -1 and not signal or wait for it
// again.
bool exited(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

// A certificate file name of its own for each stand-in of the test program.
std::string credential_name() {
  // The process id separates test programs running side by side, the counter the objects within
  // one: "standin-4711-1", then "standin-4711-2".
  static std::atomic<int> next{0};
  return "standin-" + std::to_string(getpid()) + "-" + std::to_string(++next);
}

}  // namespace

// Writes only what was set, so a default answer becomes {} and standin_status(503, "busy") becomes
// {"body":"busy","status":503}. A delay of zero or less is left out.
Json::Value StandinAnswer::to_json() const {
  Json::Value answer(Json::objectValue);
  if (status) answer["status"] = *status;
  if (body) answer["body"] = *body;
  if (!headers.empty()) {
    Json::Value& object = answer["headers"] = Json::Value(Json::objectValue);
    for (const auto& [name, value] : headers) object[name] = value;
  }
  if (delay_seconds > 0) answer["delay"] = delay_seconds;
  // The member has two types: the string "reset" for a reset, true for the other ways of closing.
  if (close != Close::no)
    answer["close"] = close == Close::reset ? Json::Value("reset") : Json::Value(true);
  return answer;
}

// The body is set even when it is empty, so to_json() then writes "body" as "" and does not omit
// it.
StandinAnswer standin_status(int status, const std::string& body) {
  StandinAnswer answer;
  answer.status = status;
  answer.body = body;
  return answer;
}

StandinAnswer standin_delay(double seconds) {
  StandinAnswer answer;
  answer.delay_seconds = seconds;
  return answer;
}

StandinAnswer standin_close(StandinAnswer::Close how) {
  StandinAnswer answer;
  answer.close = how;
  return answer;
}

// The name is looked up exactly as given, so one with capitals does not find an entry stored in
// lower case. An absent header gives "", the same as an empty one.
std::string StandinRequest::header(const std::string& lower_case_name) const {
  return text_of(entry["headers"], lower_case_name.c_str());
}

std::string StandinRequest::param(const std::string& name) const {
  return text_of(entry["params"], name.c_str());
}

// Null when the body does not parse, which a caller cannot tell from a body that is the JSON text
// null.
Json::Value StandinRequest::json() const {
  Json::Value value;
  return parse_json(body, value) ? value : Json::Value();
}

// Routing has to follow start(), since port_ is known only from the ready file.
Standin::Standin(StandinOptions options) : options_(std::move(options)) {
  start();
  if (options_.connect_to) route_domain(true);
}

// A test that called stop() itself has received the exit status and judges it. Otherwise any
// status but 0 fails the test here, including the -1 for a process that a signal ended.
Standin::~Standin() {
  if (stopped_) return;
  const int status = stop();
  if (status != 0)
    ADD_FAILURE() << "the stand-in ended with status " << status << ":\n" << output();
}

void Standin::start() {
  // A wildcard covers the labels below the domain but not the bare domain, so the certificate
  // needs both names. route_domain() builds the same list; keep the two alike, or a routed host
  // may lack a matching certificate.
  std::vector<std::string> names = {options_.domain, "*." + options_.domain};
  names.insert(names.end(), options_.other_names.begin(), options_.other_names.end());
  const TestCredential credential = trusted_ca().leaf(credential_name(), names);
  cert_file_ = credential.chain_file;
  std::vector<std::string> args = {BREVANTO_PYTHON3,
                                   BREVANTO_STANDIN_PROGRAM,
                                   "--cert",
                                   credential.chain_file.string(),
                                   "--key",
                                   credential.key_file.string(),
                                   "--domain",
                                   options_.domain,
                                   "--log",
                                   log_file().string(),
                                   "--ready-file",
                                   (dir_ / "ready.json").string(),
                                   "--exit-on-stdin-eof"};
  if (const auto& server = options_.transfer_server) {
    args.insert(args.end(), {"--transfer-server", server->host + ":" + std::to_string(server->port),
                             "--transfer-user", server->user, "--transfer-password",
                             server->password, "--transfer-relay", server->relay});
    if (!server->ca_pem.empty()) {
      args.insert(args.end(),
                  {"--transfer-ca", dir_.write("transfer-ca.pem", server->ca_pem).string()});
    }
  }
  args.insert(args.end(), options_.extra_arguments.begin(), options_.extra_arguments.end());
  // The stand-in reads its standard input until this process goes: a test
  // program that dies leaves no stand-in behind.
  int input[2];
  // O_CLOEXEC keeps the write end out of other programs started meanwhile. One that inherited it
  // would hold the pipe open, and the end of input would not come when this process dies.
  if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the stand-in");
  stdin_fd_ = input[1];
  ProgramStart how;
  how.arguments = args;
  // Descriptor 1 is opened before it is duplicated to 2, so both output streams land in
  // output.txt, which output() reads.
  how.dup(input[0], 0).open(1, dir_ / "output.txt").dup(1, 2);
  const int rc = start_tied(how, pid_);
  close(input[0]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);

  int status = 0;
  bool gone = false;
  Json::Value ready;
  // The file must exist and also parse, as it may be seen while still being written. An exit of
  // the program ends the wait at once.
  const bool listening = wait_sparingly([&] {
    if (exited(pid_, status)) return gone = true;
    return std::filesystem::exists(dir_ / "ready.json") &&
           parse_json(TempDir::read(dir_ / "ready.json"), ready);
  });
  if (gone || !listening) {
    // exited() has already reaped the process, so stop() must find no id to signal. The call to
    // stop() is needed because the destructor does not run when the constructor throws.
    if (gone) pid_ = -1;
    stop();
    throw std::runtime_error("the stand-in did not start:\n" + output());
  }
  port_ = static_cast<std::uint16_t>(ready["port"].asUInt());
  control_port_ = static_cast<std::uint16_t>(ready["control_port"].asUInt());
}

void Standin::route_domain(bool on) {
  std::vector<std::string> names = {options_.domain, "*." + options_.domain};
  names.insert(names.end(), options_.other_names.begin(), options_.other_names.end());
  for (const std::string& name : names) {
    if (on) {
      rest::net::add_connect_to(name, "127.0.0.1", port_);
    } else {
      rest::net::remove_connect_to(name);
    }
  }
  // Tells stop() whether there are routes to remove.
  routed_ = on;
}

// Returns the exit status, or -1 if a signal ended the process or none was running. A second call
// finds pid_ at -1 and the pipe closed, and so does nothing but return -1.
int Standin::stop() {
  stopped_ = true;
  if (routed_) route_domain(false);
  int exit_status = -1;
  if (pid_ > 0) {
    int status = 0;
    kill(pid_, SIGTERM);
    if (wait_until([&] { return exited(pid_, status); }, kStopBound)) {
      if (WIFEXITED(status)) exit_status = WEXITSTATUS(status);
    } else {
      // The blocking waitpid() reaps the killed process; its status is not used, so the result
      // stays -1.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // Closed only after the process has ended, so that SIGTERM and not the end of its input makes it
  // stop.
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  return exit_status;
}

std::string Standin::url(const std::string& label, const std::string& path) const {
  return "https://" + label + "." + options_.domain + path;
}

std::string Standin::output() const { return TempDir::read(dir_ / "output.txt"); }

Json::Value Standin::control(const std::string& method, const std::string& target,
                             const Json::Value& body) const {
  return control_within(method, target, body, kWaitBound);
}

Json::Value Standin::control_within(const std::string& method, const std::string& target,
                                    const Json::Value& body,
                                    std::chrono::milliseconds bound) const {
  // A null body is sent as no content at all, while an empty object is sent as {}.
  const auto [status, text] =
      exchange(control_port_, method, target, body.isNull() ? "" : compact(body), bound);
  Json::Value answer;
  // Parsed before the status is checked, because the exception for a failed call quotes the
  // answer's "error" text. Every control answer must therefore be JSON, even one to a DELETE.
  if (!parse_json(text, answer))
    throw std::runtime_error("stand-in control answer is not JSON: " + text);
  if (status < 200 || status > 299) {
    throw std::runtime_error("stand-in control " + method + " " + target + ": " +
                             std::to_string(status) + " " + text_of(answer, "error"));
  }
  return answer;
}

// Sends the answers in the order given, and "then" only if one is passed. The route goes into the
// target unescaped, so it must already be fit for a URL.
void Standin::script(const std::string& route, const std::vector<StandinAnswer>& answers,
                     const std::optional<StandinAnswer>& then) const {
  Json::Value script(Json::objectValue);
  script["answers"] = Json::Value(Json::arrayValue);
  for (const StandinAnswer& answer : answers) script["answers"].append(answer.to_json());
  if (then) script["then"] = then->to_json();
  control("PUT", "/routes/" + route, script);
}

void Standin::unscript(const std::string& route) const { control("DELETE", "/routes/" + route); }

void Standin::reset() const { control("POST", "/reset"); }

void Standin::set_transfer_server(const StandinTransferServer& server) const {
  Json::Value fields(Json::objectValue);
  fields["host"] = server.host;
  fields["port"] = server.port;
  fields["user"] = server.user;
  fields["password"] = server.password;
  // This carries the PEM text itself, whereas start() writes it to a file and passes the path.
  fields["ca"] = server.ca_pem;
  fields["relay"] = server.relay;
  fields["protocol"] = server.protocol;
  control("PUT", "/portal/transfer-server", fields);
}

void Standin::set_subscription(const std::string& id, const Json::Value& fields) const {
  control("PUT", "/portal/subscriptions/" + id, fields);
}

void Standin::update_subscription(const std::string& id, const Json::Value& fields) const {
  control("PATCH", "/portal/subscriptions/" + id, fields);
}

std::vector<StandinRequest> Standin::requests(const std::string& route) const {
  // A count and a wait of 0 ask for what has been recorded up to now.
  return wait_for_requests(0, route, std::chrono::milliseconds(0));
}

std::vector<StandinRequest> Standin::wait_for_requests(std::size_t count, const std::string& route,
                                                       std::chrono::milliseconds bound) const {
  // The bound travels as seconds, so 1500 ms becomes "wait=1.500000".
  std::string target = "/requests?count=" + std::to_string(count) +
                       "&wait=" + std::to_string(static_cast<double>(bound.count()) / 1000.0);
  if (!route.empty()) target += "&route=" + route;
  // The exchange gets 10 s more than the wait it asks for, so that an answer sent at the very end
  // of that wait still arrives. The number of entries is not checked against count; callers must
  // look at the size.
  const Json::Value answer =
      control_within("GET", target, Json::Value(), bound + std::chrono::seconds(10));
  std::vector<StandinRequest> found;
  for (const Json::Value& entry : answer["requests"]) found.push_back(request_of(entry));
  return found;
}

Json::Value Standin::push_messages(const std::string& channel, const std::string& since,
                                   std::chrono::milliseconds bound) const {
  const std::string target = "/push/messages?channel=" + channel + "&since=" + since +
                             "&wait=" + std::to_string(static_cast<double>(bound.count()) / 1000.0);
  // Has the same 10 s margin as wait_for_requests().
  return control_within("GET", target, Json::Value(), bound + std::chrono::seconds(10))["messages"];
}

int Standin::handshake_failures() const {
  return control("GET", "/status")["handshake_failures"].asInt();
}

}  // namespace brevanto::test
