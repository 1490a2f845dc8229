// brevanto-try-logon: logs on to a brevanto-transfer-server the way an engine
// connection does (connect line, TLS handshake of the chosen mode, user line,
// parameter block, encrypted password) and prints every line the server
// answers, so that an operator can try a server, a user and a password by
// hand. The password is read from standard input, without echo on a terminal.
//
//   brevanto-try-logon --port 49221 --ca server.pem alice

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/common/drive_input.h"
#include "tools/common/exit_status.h"

namespace {

constexpr char kProgram[] = "brevanto-try-logon";
constexpr size_t kChunk = 1988;  // bytes of the parameter block per "pqz_param" line
// Announced to the server in the user line, as "version=24".
constexpr int kProtocolVersion = 24;

// parse_options leaves user and server filled in and mode one of its three words. Connection keeps
// a reference to this object, so it must outlive the connection.
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "49221";
  std::string server;  // the connect line's server name; default: host
  std::string mode = "high";
  std::string ca_file;  // empty: the system's trusted certificates
  // Each entry has the form NAME=VALUE with a name that is not empty; parse_options refuses
  // others.
  std::vector<std::string> parameters;
  // Limits a single wait on the socket, not the logon as a whole, which may take several such
  // waits.
  int timeout_seconds = 30;
  std::string user;
};

const char kUsage[] =
    "Usage: brevanto-try-logon [options] USER\n"
    "Logs on to a brevanto-transfer-server and prints its answers; the password is\n"
    "read from standard input.\n"
    "  --host HOST         server to connect to (default 127.0.0.1)\n"
    "  --port PORT         its port (default 49221)\n"
    "  --server NAME       server name in the connect line and the certificate\n"
    "                      (default: HOST)\n"
    "  --mode MODE         high, none or off (default high)\n"
    "  --ca FILE           certificates to trust (PEM), e.g. the server's own\n"
    "                      self-signed one (default: the system's)\n"
    "  --param NAME=VALUE  an entry of the parameter block (repeatable)\n"
    "  --timeout SECONDS   bound of every wait (default 30)\n"
    "  --help, --version   this help; the version\n";

const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0  logged on (userdata-ok)\n"
    "  1  the server refused the logon, or answered out of turn\n"
    "  2  bad options or arguments (a CA file that cannot be read too)\n"
    "  3  the TLS handshake failed: the server's certificate is not trusted\n"
    "  4  connection: host not found, no connection, the connection lost or no\n"
    "     answer in time\n";

using brevanto::tools::kExitAuthentication;
using brevanto::tools::kExitConnection;
using brevanto::tools::kExitOther;

// A failure after the options were taken, with the status it ends with.
struct Ended : std::runtime_error {
  // Kept apart from Failure so that main can tell them apart: Failure brings the usage text and
  // the usage status, Ended brings only its message and the status it carries.
  Ended(int code, const std::string& what) : std::runtime_error(what), status(code) {}
  int status;
};

using brevanto::tools::Failure;

Options parse_options(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument by moving i, so the loop does not read it as an option or as the
    // user.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << kExitStatusHelp;
      std::exit(0);
    } else if (arg == "--version") {
      brevanto::tools::show_version(kProgram);
    } else if (arg == "--host") {
      options.host = value();
    } else if (arg == "--port") {
      options.port = brevanto::tools::port_option(arg, value());
    } else if (arg == "--server") {
      options.server = value();
    } else if (arg == "--mode") {
      options.mode = value();
      // Checked here because the word goes unchanged into the connect line and also selects the
      // TLS settings in start_tls.
      if (options.mode != "high" && options.mode != "none" && options.mode != "off") {
        throw Failure("--mode takes high, none or off");
      }
    } else if (arg == "--ca") {
      options.ca_file = brevanto::tools::ca_file_option(arg, value());
    } else if (arg == "--param") {
      std::string entry = value();
      // "A=" and "A=b=c" pass; "A" and "=b" do not. The search comes first because front() must
      // not be called on an empty string, which has no "=" and stops at the first test.
      if (entry.find('=') == std::string::npos || entry.front() == '=') {
        throw Failure("--param takes NAME=VALUE");
      }
      options.parameters.push_back(entry);
    } else if (arg == "--timeout") {
      options.timeout_seconds = std::atoi(value().c_str());
      // atoi gives 0 for text that does not start with a number, so such text is refused along
      // with 0 and negative values. A zero would also mean "no limit" to the socket options.
      if (options.timeout_seconds <= 0) throw Failure("--timeout takes a number of seconds");
    } else if (!arg.empty() && arg.front() == '-') {
      throw Failure("unknown option " + arg);
    } else if (options.user.empty()) {
      options.user = arg;
    } else {
      throw Failure("more than one user named");
    }
  }
  // Also catches an empty argument given as the user, since that leaves the field empty.
  if (options.user.empty()) throw Failure("no user named");
  if (options.server.empty()) options.server = options.host;
  return options;
}

// The prompt names the user, which is why main parses the options before it asks.
std::string read_password(const std::string& user) {
  return brevanto::tools::read_password("Password for " + user + ": ");
}

// Takes the oldest error in OpenSSL's queue and empties the rest, so that a later failure does not
// report this one's leftovers. Codes without a reason text fall back to a general message.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "TLS failure";
}

// The connection: a socket whose every wait is bounded by SO_RCVTIMEO and
// SO_SNDTIMEO, with TLS over it while TLS is in use.
class Connection {
 public:
  // Tries the resolved addresses in turn and keeps the first that connects. If it throws, the
  // destructor does not run, so no socket and no address list may be held at that point.
  Connection(const Options& options) : options_(options) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
    if (status == EAI_NONAME) throw Ended(kExitConnection, "host not found: " + options.host);
    if (status != 0)
      throw Ended(kExitConnection, "cannot resolve " + options.host + ": " + gai_strerror(status));
    std::string error = "no address";
    // Set on the socket before connect because on Linux the send timeout bounds the connecting as
    // well.
    timeval bound{options.timeout_seconds, 0};
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd_ < 0) continue;
      // Turns off the delay that gathers small writes: the logon is a dialogue of short lines,
      // each waiting for its answer.
      int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      if (::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
        // Saved before close, which may change errno. With several addresses the last recorded
        // failure is the one reported.
        error = std::strerror(errno);
        ::close(fd_);
        // Sends the loop on to the next address, and tells the code after the loop that nothing is
        // connected if this was the last.
        fd_ = -1;
      }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0)
      throw Ended(kExitConnection,
                  "cannot connect to " + options.host + ":" + options.port + ": " + error);
  }

  ~Connection() {
    // Both free functions accept null, so this also works when TLS was not started. SSL_set_fd
    // does not hand over the socket, so it is closed separately.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // bytes go to the server and shown goes to the transcript; they are separate so that a caller
  // can mask a secret.
  void send(const std::string& bytes, const std::string& shown) {
    std::printf("> %s\n", shown.c_str());
    if (tls_in_use_) {
      // Needs no loop: in OpenSSL's default mode a successful write on a blocking socket has taken
      // the whole buffer.
      if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
        throw Ended(kExitConnection, "cannot send: " + openssl_error());
      }
      return;
    }
    for (size_t sent = 0; sent < bytes.size();) {
      // May accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
      // error return; SSL_write has no such flag, and for it main ignores SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw Ended(kExitConnection, std::string("cannot send: ") + std::strerror(errno));
      sent += static_cast<size_t>(n);
    }
  }

  // The next line without its line feed, printed as it arrives.
  std::string read_line() {
    for (;;) {
      // Looks in the buffer before reading, because one read can bring several lines:
      // "user=a\nversion=24\n" serves two calls. Reading first would wait for data that has
      // already arrived.
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        std::printf("< %s\n", line.c_str());
        return line;
      }
      char chunk[4096];
      int n = tls_in_use_ ? SSL_read(ssl_, chunk, sizeof chunk)
                          : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n <= 0) {
        ERR_clear_error();
        throw Ended(kExitConnection, n == 0 || errno == 0 ? "the server closed the connection"
                                                          : "no answer from the server in time");
      }
      // An unfinished line stays in the buffer until a later read brings its line feed.
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  void start_tls() {
    // Bytes read ahead here would be missing from OpenSSL's handshake, or would later pass for
    // lines received after it.
    if (!buffer_.empty()) throw Ended(kExitOther, "the server sent data before the TLS handshake");
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) throw Ended(kExitOther, "cannot set up TLS: " + openssl_error());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (options_.mode != "high") {
      // Suites that authenticate the server but do not encrypt.
      SSL_CTX_set_security_level(ctx_, 0);
      // SSL_CTX_set_cipher_list does not govern TLS 1.3 suites, so without this cap the handshake
      // could settle on TLS 1.3 with an encrypting suite. Leaving out anonymous suites keeps a
      // server certificate in play, which encrypt_password needs.
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx_, "eNULL:!aNULL");
    }
    bool trusted = options_.ca_file.empty()
                       ? SSL_CTX_set_default_verify_paths(ctx_) == 1
                       : SSL_CTX_load_verify_locations(ctx_, options_.ca_file.c_str(), nullptr) == 1;
    if (!trusted) throw Ended(kExitOther, "cannot load trusted certificates: " + openssl_error());
    // Makes SSL_connect fail when the certificate does not verify, rather than carry on with an
    // unverified peer.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The name checked is the server name, not the host, so one can connect by address and still
    // match the certificate. The next call sends the same name to the server, which may choose its
    // certificate by it.
    SSL_set1_host(ssl_, options_.server.c_str());
    SSL_set_tlsext_host_name(ssl_, options_.server.c_str());
    if (SSL_connect(ssl_) != 1) {
      // A failed verification explains more than the general handshake error, so it is preferred
      // when there is one.
      long verify = SSL_get_verify_result(ssl_);
      std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : openssl_error();
      throw Ended(kExitAuthentication, "TLS handshake failed: " + why);
    }
    std::printf("  TLS: %s %s\n", SSL_get_version(ssl_), SSL_get_cipher_name(ssl_));
    // With mode off, send and read_line use the bare socket from here on. ssl_ is kept all the
    // same, because encrypt_password reads the server's certificate from it.
    tls_in_use_ = options_.mode != "off";
    if (!tls_in_use_) std::printf("  (mode off: TLS dropped, the rest flows in the clear)\n");
  }

  // Base64 of the password encrypted (RSA, PKCS#1 v1.5) with the key of the
  // certificate the server presented.
  std::string encrypt_password(const std::string& password) const {
    // Works only after start_tls. Both calls return borrowed pointers, so key is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(SSL_get0_peer_certificate(ssl_));
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) {
      throw Ended(kExitOther, "the server's certificate has no RSA key to encrypt the password with");
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const auto* in = reinterpret_cast<const unsigned char*>(password.data());
    size_t size = 0;
    std::string cipher;
    // The first EVP_PKEY_encrypt has no output buffer and only reports the size needed; the second
    // encrypts. A 2048-bit key gives 256 bytes and, with 11 bytes of padding, takes a password of
    // at most 245; a longer one ends in the error below.
    bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_encrypt(ctx, nullptr, &size, in, password.size()) > 0;
    if (ok) {
      cipher.resize(size);
      ok = EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &size, in,
                            password.size()) > 0;
      cipher.resize(size);
    }
    // Accepts null, and comes before the throw so that the context is released on failure too.
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw Ended(kExitOther, "cannot encrypt the password: " + openssl_error());
    // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a terminating
    // zero: 256 bytes need 344 + 1. The returned length leaves the zero out, so the resize below
    // cuts it off.
    std::string text(4 * ((cipher.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(cipher.data()),
                            static_cast<int>(cipher.size()));
    text.resize(static_cast<size_t>(n));
    return text;
  }

 private:
  const Options& options_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tls_in_use_ = false;
  std::string buffer_;
};

// Entries ended by backslash and n; a line break inside a value travels as
// backslash, backslash, n.
std::string parameter_block(const std::vector<std::string>& entries) {
  std::string block;
  for (const auto& entry : entries) {
    // The value "x", line feed, "y" becomes x, two backslashes, n, y. The block thus contains no
    // real line feed, which would end a protocol line early.
    for (char c : entry) block += c == '\n' ? std::string("\\\\n") : std::string(1, c);
    block += "\\n";
  }
  return block;
}

// Follows the fixed order of the dialogue. An unexpected answer returns 1 at once; a lost
// connection or a failed handshake leaves as Ended with its own status.
int log_on(const Options& options, const std::string& password) {
  Connection connection(options);
  connection.send("connect " + options.server + " pqz " + options.mode + "\n",
                  "connect " + options.server + " pqz " + options.mode);
  if (connection.read_line() != "initiateSSLhandshake") return 1;
  connection.start_tls();
  std::string user_line = "user \"" + options.user + "\" version=" + std::to_string(kProtocolVersion);
  connection.send(user_line + "\n", user_line);
  // The three answers must come in this order; rfind from position 0 tests only how the line
  // begins.
  for (const char* expected : {"user=", "version=", "domain="}) {
    if (connection.read_line().rfind(expected, 0) != 0) return 1;
  }
  std::string block = parameter_block(options.parameters);
  // Cuts by length alone, so an entry may be split between lines: 4000 characters go out as 1988,
  // 1988 and 24. Without parameters no such line is sent.
  for (size_t at = 0; at < block.size(); at += kChunk) {
    std::string line = "pqz_param " + block.substr(at, kChunk);
    connection.send(line + "\n", line);
  }
  // The ciphertext logs on by itself whoever sends it: never shown.
  connection.send("userdata " + connection.encrypt_password(password) + "\n", "userdata ******");
  std::string answer = connection.read_line();
  if (answer == "userdata-ok") {
    std::printf("logged on as %s\n", options.user.c_str());
    return 0;
  }
  std::printf("not logged on\n");
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  ::signal(SIGPIPE, SIG_IGN);
  // Writes each line out as it ends, even into a pipe, so the dialogue can be followed while it
  // runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  std::string password;
  try {
    options = parse_options(argc, argv);
    password = read_password(options.user);
  } catch (const Failure& e) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, e.what(), kUsage);
    return brevanto::tools::kExitUsage;
  }
  try {
    return log_on(options, password);
  } catch (const Ended& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return e.status;
  }
}
