/*
 * Serves scripted HTTP connections to a client under test, one thread per connection. Builder
 * calls only record steps; an acceptor thread hands each accepted socket to serve(), which takes a
 * script, does the TLS handshake if there is a context and runs the steps until one fails or
 * closes the connection. Counters, captured requests, open sockets and the stop flag share one
 * mutex and one condition variable, on which the waiting methods and held connections sleep.
 * stop() sets the flag, shuts the sockets down to wake blocked threads, then joins the acceptor
 * before the connection threads.
 */
#include "tests/support/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tests/support/wait.h"

namespace brevanto::test {

// Records the step for serve() to run later. Returning *this lets calls chain, and steps run in
// the order of the calls.
HttpScript& HttpScript::read_request() {
  steps_.push_back({Step::read_request, {}, 0});
  return *this;
}
HttpScript& HttpScript::send(std::string bytes) {
  steps_.push_back({Step::send, std::move(bytes), 0});
  return *this;
}
// Keeps the count instead of the bytes: serve() makes them block by block, so a huge body needs
// little memory.
HttpScript& HttpScript::send_generated(std::uint64_t count) {
  steps_.push_back({Step::send_generated, {}, count});
  return *this;
}
HttpScript& HttpScript::stall() {
  steps_.push_back({Step::stall, {}, 0});
  return *this;
}
HttpScript& HttpScript::hold() {
  steps_.push_back({Step::hold, {}, 0});
  return *this;
}
HttpScript& HttpScript::close() {
  steps_.push_back({Step::close, {}, 0});
  return *this;
}
HttpScript& HttpScript::cut() {
  steps_.push_back({Step::cut, {}, 0});
  return *this;
}
HttpScript& HttpScript::reset() {
  steps_.push_back({Step::reset, {}, 0});
  return *this;
}

// With times = 2 the steps are read, send, read, send, hold; with 0 the connection is held at once
// and nothing is read.
HttpScript answering(int times, const std::string& answer) {
  HttpScript script;
  for (int i = 0; i < times; ++i) script.read_request().send(answer);
  return script.hold();
}

// Headers come without their line ends, which are added here. The reason phrase is the fixed word
// "Status": (200, "hello") gives "HTTP/1.1 200 Status", "Content-Length: 5", an empty line and
// "hello".
std::string http_response(int status, const std::string& body, const std::vector<std::string>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const std::string& header : headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

// One accepted connection on its server thread: blocking I/O, woken by the
// server's stop through shutdown().
class ScriptedHttpServer::Connection {
 public:
  using counter = std::function<void(std::size_t)>;

  // A null context means plain HTTP, and ssl_ then stays null. The socket is borrowed: serve()
  // closes it.
  Connection(int fd, SSL_CTX* context, counter received) : fd_(fd), received_(std::move(received)) {
    if (context) {
      ssl_ = SSL_new(context);
      SSL_set_fd(ssl_, fd_);
    }
  }
  // serve() has already closed fd_ when this runs. SSL_set_fd's BIO does not own the socket, so
  // SSL_free cannot close the same number a second time.
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
  }

  bool handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }

  std::string server_name() const {
    const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
  }

  // Bytes read, 0 at the end of the connection, -1 on a reset or error.
  long read_some(char* buffer, long size) {
    // Only a close_notify counts as a proper end (0); a TCP end without one is an error (-1) under
    // TLS. A plain socket returns 0 for any FIN.
    if (ssl_) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      if (n > 0) return n;
      return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    while (true) {
      ssize_t n = recv(fd_, buffer, static_cast<size_t>(size), 0);
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }

  // Loops because one call may take only part of the data. An empty buffer succeeds without a
  // write.
  bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
      long n;
      if (ssl_) {
        // SSL_write takes an int length, so each call is capped at 1 MiB to keep the cast in
        // range.
        n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error. SSL_write has no such flag,
        // which is why serve() also blocks SIGPIPE.
        n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads up to the empty line and then the "content-length" body. False when
  // the connection ended first.
  bool read_request(CapturedRequest& request) {
    // pending_ may already hold the start of this request, read along with the previous one. Each
    // round searches it from the beginning, so a separator split over two reads is still found.
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    request.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    // For "GET /x HTTP/1.1", "Host: a" and the empty line, line_end is 15 and end is 24: the loop
    // starts at 17, takes "Host: a" and stops with pos at 26. Without headers pos begins beyond
    // end and the loop is skipped.
    std::size_t line_end = request.head.find("\r\n");
    request.request_line = request.head.substr(0, line_end);
    std::size_t pos = line_end + 2;
    while (pos < end) {
      std::size_t next = request.head.find("\r\n", pos);
      std::string line = request.head.substr(pos, next - pos);
      pos = next + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Lower-casing lets the lookup below, and the tests, find a header however the client
      // spelled it. A repeated header keeps its last value.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // Drops spaces before the value but not after it; a value that is empty or all spaces
      // becomes "".
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      request.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    // Without the header the body is empty and the request is complete after its head.
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      length = std::stoul(it->second);
    }
    while (pending_.size() < length) {
      if (!fill()) return false;
    }
    // Bytes beyond the body stay in pending_ for the next read_request().
    request.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return true;
  }

  // Reads and drops input until the connection ends.
  void drain() {
    // Clearing after every read keeps memory flat however much the client sends; fill() has
    // counted the bytes by then.
    pending_.clear();
    while (fill()) pending_.clear();
  }

  // Sends close_notify without waiting for the client's, then a FIN. Only the sending side is shut
  // here; serve() closes the descriptor.
  void close_orderly() {
    if (ssl_) SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_WR);
  }

  void cut() { shutdown(fd_, SHUT_WR); }

  // Sends nothing yet: a linger time of zero makes the later close() in serve() send a reset in
  // place of a FIN.
  void reset() {
    linger option{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }

 private:
  // Calls received_, which locks the server's mutex, so no caller may hold that mutex here.
  bool fill() {
    char buffer[16384];
    long n = read_some(buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    received_(static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  counter received_;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

// Throws std::runtime_error when the credential cannot be loaded or the address cannot be listened
// on. The port is known when the constructor returns, so a client can connect at once.
ScriptedHttpServer::ScriptedHttpServer(const TestCredential* credential, const std::string& bind_address) {
  if (credential) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, credential->chain_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, credential->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(context);
      throw std::runtime_error("cannot load the server credential " + credential->name);
    }
    context_.reset(context, SSL_CTX_free);
  }
  // A colon occurs only in IPv6 addresses. URLs need those in brackets: "::1" becomes "[::1]".
  const bool v6 = bind_address.find(':') != std::string::npos;
  host_ = v6 ? "[" + bind_address + "]" : bind_address;
  // Zeroed, so the port is 0 and the system picks a free one; getsockname below writes the chosen
  // port back here.
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    inet_pton(AF_INET6, bind_address.c_str(), &address->sin6_addr);
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    inet_pton(AF_INET, bind_address.c_str(), &address->sin_addr);
    length = sizeof *address;
  }
  listen_fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    // The destructor does not run when a constructor throws, so the socket must be closed here.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("cannot listen on " + bind_address);
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // Started last, because the thread uses the listening socket and the TLS context.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() { stop(); }

// A given host replaces only the name, for example to ask for a certificate's host name; the port
// stays the server's. An IPv6 host must come with its own brackets.
std::string ScriptedHttpServer::url(const std::string& path, const std::string& host) const {
  return std::string(context_ ? "https" : "http") + "://" + (host.empty() ? host_ : host) + ":" +
         std::to_string(port_) + path;
}

// A connection picks its script when its thread starts, so queue it before the client connects;
// otherwise the default one may be used.
void ScriptedHttpServer::add(HttpScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(std::move(script));
}

void ScriptedHttpServer::set_default(HttpScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_script_ = std::move(script);
}

void ScriptedHttpServer::accept_loop() {
  while (true) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken after accept4 so that a connection arriving during stop() is not lost: either it is in
    // open_fds_ before stop() walks the list, or stopping_ is seen here and it is closed.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // accept4 can fail without a stop, so the loop tries again.
    if (fd < 0) continue;
    open_fds_.push_back(fd);
    int number = ++connections_;
    changed_.notify_all();
    // Added under the mutex; stop() collects the list only after this loop has ended, so it misses
    // no thread.
    threads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void ScriptedHttpServer::serve(int fd, int number) {
  // A client that goes away must not end the test program through SIGPIPE;
  // only this thread blocks it, so the client code under test is still exposed.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  HttpScript script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A queued script is used once, while the default is copied and stays for later connections.
    if (!queued_.empty()) {
      script = queued_.front();
      queued_.erase(queued_.begin());
    } else {
      script = default_script_;
    }
  }
  Connection connection(fd, context_.get(), [this](std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_ += n;
    changed_.notify_all();
  });
  auto note = [&](int& counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counter;
    changed_.notify_all();
  };
  // The script has already left the queue, so a failed handshake uses it up without running a
  // step.
  if (!connection.handshake()) {
    note(handshake_failures_);
  } else {
    if (context_) {
      std::lock_guard<std::mutex> lock(mutex_);
      server_names_.push_back(connection.server_name());
    }
    bool open = true;
    // open turns false when reading or writing fails or a step ends the connection; the remaining
    // steps are then skipped.
    for (const HttpScript::Step& step : script.steps()) {
      if (!open) break;
      switch (step.kind) {
        case HttpScript::Step::read_request: {
          CapturedRequest request;
          request.connection = number;
          open = connection.read_request(request);
          if (open) {
            // Published only when head and body are complete, so a waiting test never sees half a
            // request.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(std::move(request));
            changed_.notify_all();
          }
          break;
        }
        case HttpScript::Step::send:
          open = connection.write_all(step.bytes.data(), step.bytes.size());
          break;
        case HttpScript::Step::send_generated: {
          // A count of 150000 goes out as 65536, 65536 and 18928 bytes. Using sent + i keeps the
          // pattern unbroken across blocks: the second starts at offset 65536, which is 9 modulo
          // 23, so with 'j'.
          std::string block(1 << 16, '\0');
          for (std::uint64_t sent = 0; open && sent < step.count;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), step.count - sent));
            for (std::size_t i = 0; i < n; ++i) block[i] = generated_byte(sent + i);
            open = connection.write_all(block.data(), n);
            sent += n;
          }
          break;
        }
        case HttpScript::Step::stall: {
          // Runs before the lock is taken, since counting the drained bytes locks the same mutex.
          connection.drain();
          std::lock_guard<std::mutex> lock(mutex_);
          // stop() ends the drain too, by shutting the socket down; the flag keeps that from
          // counting as a client's close.
          if (!stopping_) ++client_closes_;
          changed_.notify_all();
          open = false;
          break;
        }
        case HttpScript::Step::hold: {
          std::unique_lock<std::mutex> lock(mutex_);
          // The wait releases the mutex, so other connections and the test go on meanwhile.
          changed_.wait(lock, [this] { return stopping_; });
          open = false;
          break;
        }
        case HttpScript::Step::close:
          connection.close_orderly();
          open = false;
          break;
        case HttpScript::Step::cut:
          connection.cut();
          open = false;
          break;
        case HttpScript::Step::reset:
          connection.reset();
          open = false;
          break;
      }
    }
    if (open) connection.close_orderly();
  }
  // Removing and closing under one lock keeps stop() from shutting down a descriptor number that
  // is closed or already reused.
  std::lock_guard<std::mutex> lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

// Returns a copy, so the test can look at it while connections add more.
std::vector<CapturedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The condition runs with mutex_ held, so it must read the fields directly; calling connections()
// or requests() from it would deadlock. False means kWaitBound passed first.
bool ScriptedHttpServer::wait_for(const std::function<bool()>& condition) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kWaitBound, condition);
}

bool ScriptedHttpServer::wait_for_requests(std::size_t count) const {
  return wait_for([&] { return requests_.size() >= count; });
}

int ScriptedHttpServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool ScriptedHttpServer::wait_for_connections(int count) const {
  return wait_for([&] { return connections_ >= count; });
}

// Over TLS this counts decrypted bytes, not those on the wire.
bool ScriptedHttpServer::wait_for_bytes(std::uint64_t count) const {
  return wait_for([&] { return received_ >= count; });
}

// Only the stall step counts these; a client that leaves during read_request does not add to it.
int ScriptedHttpServer::client_closes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_closes_;
}

bool ScriptedHttpServer::wait_for_client_closes(int count) const {
  return wait_for([&] { return client_closes_ >= count; });
}

// Holds an entry only for handshakes that succeeded, in the order their threads recorded them.
std::vector<std::string> ScriptedHttpServer::server_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_names_;
}

int ScriptedHttpServer::handshake_failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshake_failures_;
}

bool ScriptedHttpServer::wait_for_handshake_failures(int count) const {
  return wait_for([&] { return handshake_failures_ >= count; });
}

void ScriptedHttpServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a later call, such as the destructor's after an explicit stop(), return at once.
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
    // shutdown wakes the threads blocked in accept, recv and SSL calls.
    shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, which accept_loop() needs in order to see the flag. After this no
  // thread is added.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  // Also outside the mutex, because each serve() locks it to finish.
  for (std::thread& thread : threads) thread.join();
  ::close(listen_fd_);
}

}  // namespace brevanto::test
