// brevanto-bench-tls-ceiling: the limits that brevanto-bench-transfer sets our
// transfers beside. One TLS 1.3 TLS_AES_256_GCM_SHA384 stream over loopback
// with large reads and writes, in two processes, as a transfer has two sides;
// and the durable write of the same number of bytes to a new file, which a
// transfer that flushes what it stores cannot beat either:
//
//   brevanto-bench-tls-ceiling receive --port P --cert C --key K [--out FILE] [--sync]
//   brevanto-bench-tls-ceiling send --port P (--in FILE | --bytes N)
//   brevanto-bench-tls-ceiling write --out FILE --bytes N [--overlap]
//
// "send" reads FILE (or makes N bytes in memory) in 1 MiB blocks and writes
// each block through TLS in one call; "receive" accepts one connection, reads
// with a large read-ahead buffer and writes what arrives to FILE in 1 MiB
// blocks (or drops it), fdatasync at the end with --sync. Each side prints
// the bytes it moved and exits with 0 when the stream ended cleanly.
//
// "write" writes N bytes from memory to a new FILE in 1 MiB blocks and ends
// with fdatasync, as `dd bs=1M conv=fdatasync` does; with --overlap the
// written ranges go to the disk while the next ones are written
// (sync_file_range), so that the flush does not wait alone at the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = size_t{1} << 20;
constexpr char kSuite[] = "TLS_AES_256_GCM_SHA384";

struct Options {
  std::string role, cert, key, in, out;
  int port = 0;
  uint64_t bytes = 0;
  bool sync = false;
  bool overlap = false;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "brevanto-bench-tls-ceiling: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

Options parse(int argc, char* argv[]) {
  Options o;
  if (argc < 2) die("usage: receive|send --port P ...");
  o.role = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sync" || arg == "--overlap") {
      (arg == "--sync" ? o.sync : o.overlap) = true;
      continue;
    }
    if (i + 1 >= argc) die("option " + arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--port")
      o.port = std::atoi(value.c_str());
    else if (arg == "--cert")
      o.cert = value;
    else if (arg == "--key")
      o.key = value;
    else if (arg == "--in")
      o.in = value;
    else if (arg == "--out")
      o.out = value;
    else if (arg == "--bytes")
      o.bytes = std::strtoull(value.c_str(), nullptr, 10);
    else
      die("unknown option " + arg);
  }
  if (o.role == "write") {
    if (o.out.empty()) die("write needs --out");
  } else if (o.port <= 0 || (o.role != "receive" && o.role != "send")) {
    die("bad role or port");
  }
  return o;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

SSL_CTX* context(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr || !SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) ||
      !SSL_CTX_set_ciphersuites(ctx, kSuite))
    die("TLS context");
  // Large reads from the socket: records are taken from a buffer of many.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 256 * 1024);
  return ctx;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(std::string("write: ") + std::strerror(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int receive(const Options& o) {
  SSL_CTX* ctx = context(true);
  if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1)
    die("certificate or key");
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(o.port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1))
    die(std::string("listen: ") + std::strerror(errno));
  int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) die("accept");
  ::close(listener);
  int out = -1;
  if (!o.out.empty()) {
    out = ::open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) die("cannot open " + o.out);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  if (SSL_accept(ssl) != 1) die("handshake");
  std::vector<char> block(kBlock);
  size_t used = 0;
  uint64_t total = 0;
  for (;;) {
    int n = SSL_read(ssl, block.data() + used, static_cast<int>(block.size() - used));
    if (n <= 0) {
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_ZERO_RETURN) break;
      die("read");
    }
    used += static_cast<size_t>(n);
    total += static_cast<uint64_t>(n);
    if (used == block.size()) {
      if (out >= 0) write_all(out, block.data(), used);
      used = 0;
    }
  }
  if (out >= 0) {
    write_all(out, block.data(), used);
    if (o.sync && ::fdatasync(out) != 0) die("fdatasync");
    ::close(out);
  }
  std::printf("received %llu\n", static_cast<unsigned long long>(total));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(s);
  SSL_CTX_free(ctx);
  return 0;
}

int send(const Options& o) {
  SSL_CTX* ctx = context(false);
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(o.port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  if (SSL_connect(ssl) != 1) die("handshake");
  int in = -1;
  if (!o.in.empty() && (in = ::open(o.in.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
    die("cannot open " + o.in);
  std::vector<char> block(kBlock, 'x');
  uint64_t total = 0;
  for (;;) {
    size_t size = kBlock;
    if (in >= 0) {
      ssize_t n = ::read(in, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("read");
      size = static_cast<size_t>(n);
    } else if (o.bytes - total < size) {
      size = static_cast<size_t>(o.bytes - total);
    }
    if (size == 0) break;
    if (SSL_write(ssl, block.data(), static_cast<int>(size)) != static_cast<int>(size))
      die("write");
    total += size;
  }
  SSL_shutdown(ssl);
  // The receiver's close notify: the last byte is in before we end.
  char rest[256];
  while (SSL_read(ssl, rest, sizeof rest) > 0) {
  }
  std::printf("sent %llu\n", static_cast<unsigned long long>(total));
  SSL_free(ssl);
  ::close(s);
  SSL_CTX_free(ctx);
  return 0;
}

// Ranges handed to the disk while writing goes on: each is started once it
// is written and waited for once the next one is started, so the disk always
// has a range in flight and dirty pages stay bounded.
constexpr uint64_t kOverlapRange = uint64_t{8} << 20;

int write_durably(const Options& o) {
  int out = ::open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) die("cannot open " + o.out);
  std::vector<char> block(kBlock);
  uint64_t seed = 0x5EED;
  for (char& c : block) {  // random, as the transfers' data
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    c = static_cast<char>(seed);
  }
  uint64_t total = 0, started = 0;
  while (total < o.bytes) {
    size_t size = static_cast<size_t>(std::min<uint64_t>(kBlock, o.bytes - total));
    write_all(out, block.data(), size);
    total += size;
    if (!o.overlap || total - started < kOverlapRange) continue;
    if (::sync_file_range(out, static_cast<off_t>(started), static_cast<off_t>(total - started),
                          SYNC_FILE_RANGE_WRITE) != 0)
      die(std::string("sync_file_range: ") + std::strerror(errno));
    if (started >= kOverlapRange &&
        ::sync_file_range(
            out, static_cast<off_t>(started - kOverlapRange), static_cast<off_t>(kOverlapRange),
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
      die(std::string("sync_file_range: ") + std::strerror(errno));
    started = total;
  }
  if (::fdatasync(out) != 0) die(std::string("fdatasync: ") + std::strerror(errno));
  ::close(out);
  std::printf("written %llu\n", static_cast<unsigned long long>(total));
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options o = parse(argc, argv);
  if (o.role == "write") return write_durably(o);
  return o.role == "receive" ? receive(o) : send(o);
}
