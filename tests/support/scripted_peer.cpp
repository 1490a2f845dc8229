/*
 * Plays the server side of a connection from a test's script, on a thread of its own. start()
 * launches serve(), which accepts a connection, bounds its reads and writes, runs the script on a
 * PeerConnection and then opens a latch; finish() waits for the latches before it joins. A
 * PeerConnection can move between plain text and TLS on the same socket, and its line and byte
 * reads share one buffer that outlives those changes.
 */
#include "tests/support/scripted_peer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace brevanto::test {

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value: a bad credential
// marks the test failed and the context is still returned. It is null only when OpenSSL could not
// create it.
SslContextPtr server_tls_context(const ServerTlsOptions& options) {
  SslContextPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  EXPECT_NE(context, nullptr);
  if (context == nullptr) return context;
  SSL_CTX* c = context.get();
  if (options.credential != nullptr) {
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(c, options.credential->chain_file.c_str()), 1);
    EXPECT_EQ(
        SSL_CTX_use_PrivateKey_file(c, options.credential->key_file.c_str(), SSL_FILETYPE_PEM), 1);
  }
  // 0 is a real security level, so a negative number marks "leave as is".
  if (options.security_level >= 0) SSL_CTX_set_security_level(c, options.security_level);
  if (!options.cipher_list.empty()) {
    EXPECT_EQ(SSL_CTX_set_cipher_list(c, options.cipher_list.c_str()), 1);
  }
  if (options.min_version) SSL_CTX_set_min_proto_version(c, options.min_version);
  if (options.max_version) SSL_CTX_set_max_proto_version(c, options.max_version);
  return context;
}

// ---- PeerConnection ----

PeerConnection::PeerConnection(int fd, const std::vector<SSL_CTX*>& contexts)
    : fd_(fd), contexts_(contexts) {}

// After reset() or close_now() fd_ is -1 and nothing is closed twice.
PeerConnection::~PeerConnection() {
  drop_tls();
  if (fd_ >= 0) close(fd_);
}

// Replaces any TLS session still on. After a failure ssl_ is null, so later reads and sends are
// plain text: a script should check the result.
bool PeerConnection::accept_tls(size_t choice) {
  drop_tls();
  if (choice >= contexts_.size()) {
    ADD_FAILURE() << "the peer has no TLS context " << choice;
    return false;
  }
  ssl_ = SSL_new(contexts_[choice]);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
    // OpenSSL's error queue belongs to the thread; an entry left here could distort the result of
    // a later TLS call.
    ERR_clear_error();
    drop_tls();
    return false;
  }
  // get0 adds no reference: the key belongs to the context, so the pointer outlives the session
  // but not the context.
  tls_key_ = SSL_CTX_get0_privatekey(contexts_[choice]);
  version = SSL_get_version(ssl_);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  cipher_name = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
  // Suites without encryption report NID_undef as their cipher.
  cipher_encrypts = cipher != nullptr && SSL_CIPHER_get_cipher_nid(cipher) != NID_undef;
  return true;
}

void PeerConnection::drop_tls() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // SSL_set_fd's BIO leaves the socket open
  ssl_ = nullptr;
}

void PeerConnection::close_tls() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  drop_tls();
}

int PeerConnection::receive(char* buffer, int size) {
  if (ssl_ != nullptr) return SSL_read(ssl_, buffer, size);
  return static_cast<int>(recv(fd_, buffer, static_cast<size_t>(size), 0));
}

// Only the line feed is removed: from "ab\r\ncd" it returns "ab\r" and keeps "cd". At end of file
// an unfinished line gives nullopt but stays buffered for read_bytes().
std::optional<std::string> PeerConnection::read_line() {
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    char chunk[4096];
    int got = receive(chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

// Takes bytes left by read_line() first, and n = 0 returns "" without reading. After a failure
// what did arrive stays in the buffer.
std::optional<std::string> PeerConnection::read_bytes(size_t n) {
  while (buffer_.size() < n) {
    char chunk[65536];
    int got = receive(chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

bool PeerConnection::send(const std::string& data) {
  if (ssl_ != nullptr)
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  return plain_write(data);
}

// Bypasses buffer_, so bytes that read_line() or read_bytes() took in beyond their result are not
// seen here.
std::string PeerConnection::plain_read(size_t n) {
  std::string data(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t r = recv(fd_, data.data() + done, n - done, 0);
    if (r <= 0) return "";
    done += static_cast<size_t>(r);
  }
  return data;
}

bool PeerConnection::plain_write(const std::string& data) {
  return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// A linger time of zero makes the close send a reset and drop unsent data.
void PeerConnection::reset() {
  linger abortive{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close_now();
}

void PeerConnection::close_now() {
  drop_tls();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// ---- ScriptedPeer ----

ScriptedPeer::ScriptedPeer() : owned_(nullptr, SSL_CTX_free) { signal(SIGPIPE, SIG_IGN); }

// Delegating runs the default constructor first, which ignores SIGPIPE for the whole process.
// owned_ keeps the context alive for the raw pointer in contexts_.
ScriptedPeer::ScriptedPeer(const ServerTlsOptions& options) : ScriptedPeer() {
  owned_ = server_tls_context(options);
  contexts_ = {owned_.get()};
}

ScriptedPeer::ScriptedPeer(std::vector<SSL_CTX*> contexts) : ScriptedPeer() {
  contexts_ = std::move(contexts);
}

ScriptedPeer::~ScriptedPeer() { finish(); }

void ScriptedPeer::serve(const std::function<void(PeerConnection&)>& script, Latch& done) {
  int fd = listener_.accept_one();
  if (fd >= 0) {
    // The bound holds for each receive or send, not for the whole script. A silent client makes
    // the call fail, so the script can end.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kWaitBound).count();
    timeval bound{static_cast<time_t>(seconds), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // Destroyed before the latch opens, so the socket is closed once finish() sees the script as
    // done.
    PeerConnection connection(fd, contexts_);
    script(connection);
  }
  done.open();
}

// Call it once per peer: assigning to a std::thread that is still joinable ends the program.
void ScriptedPeer::start(std::function<void(PeerConnection&)> script) {
  thread_ = std::thread([this, script = std::move(script)] { serve(script, done_); });
}

// Both threads accept from the same listener, so start this after the first connection is accepted
// if it matters which script gets which.
void ScriptedPeer::start_second(std::function<void(PeerConnection&)> script) {
  second_ = std::thread([this, script = std::move(script)] { serve(script, second_done_); });
}

static bool join(std::thread& thread, Latch& done) {
  // A thread that was never started, or was already joined, counts as finished.
  if (!thread.joinable()) return true;
  if (!done.wait()) {
    // Joining would block as long as the script does, and destroying a joinable std::thread ends
    // the program.
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

bool ScriptedPeer::finish() {
  // Stored first so that a failure here does not skip joining the other thread. Afterwards neither
  // is joinable, and the destructor's call does nothing more.
  bool second = join(second_, second_done_);
  return join(thread_, done_) && second;
}

}  // namespace brevanto::test
