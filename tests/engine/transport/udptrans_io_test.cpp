// The transport's datagram I/O on real sockets over loopback: a send step's
// datagrams, handed over in batches (datagrams of one size as one that the
// kernel cuts up), arrive each as it was, in order, whatever their sizes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/transport/udptrans_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sockets {
  Sockets() {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof to;
    int big = 8 << 20;
    setsockopt(in, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    bound = bind(in, (sockaddr*)&to, sizeof to) == 0 && getsockname(in, (sockaddr*)&to, &len) == 0;
  }
  ~Sockets() {
    close(in);
    close(out);
  }
  int in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  bool bound = false;
};

// Datagram i of the sizes given: its number in its first two bytes, then
// bytes that tell it from its neighbours.
std::vector<Bytes> datagrams(const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); i++) {
    Bytes b(sizes[i]);
    for (size_t j = 0; j < b.size(); j++) b[j] = (uint8_t)(i * 7 + j);
    if (b.size() >= 2) {
      b[0] = (uint8_t)(i >> 8);
      b[1] = (uint8_t)i;
    }
    out.push_back(b);
  }
  return out;
}

std::vector<size_t> repeated(std::vector<std::pair<size_t, int>> runs) {
  std::vector<size_t> sizes;
  for (const auto& [size, count] : runs) sizes.insert(sizes.end(), (size_t)count, size);
  return sizes;
}

TEST(UdptransSendMany, EveryDatagramArrivesWholeAndInOrder) {
  struct Case {
    const char* shows;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"one size", repeated({{1472, 40}})},
      {"a shorter one ends a run, and the next run goes on",
       repeated({{1472, 10}, {500, 1}, {1472, 5}})},
      {"a longer one after a short first", repeated({{100, 1}, {1472, 3}})},
      {"more than fit one call: 64 KB at most",
       repeated({{1472, UDPTRANS_SEND_BATCH}})},
      {"sizes that all differ", {8, 1472, 20, 1000, 1471, 1473}},
      {"one alone", {1472}},
  };
  for (const Case& c : cases) {
    Sockets s;
    ASSERT_TRUE(s.bound) << c.shows;
    std::vector<Bytes> sent = datagrams(c.sizes);
    std::vector<iovec> iov;
    for (Bytes& b : sent) iov.push_back({b.data(), b.size()});
    // As a send step's flush hands them over: the rest again until all went.
    size_t done = 0;
    while (done < iov.size()) {
      int n = udptrans_real_env.send_many(nullptr, s.out, iov.data() + done, (int)(iov.size() - done),
                                          (sockaddr*)&s.to, sizeof s.to);
      ASSERT_GT(n, 0) << c.shows << ": " << strerror(errno);
      done += (size_t)n;
    }
    std::vector<Bytes> got;
    Bytes buf(65536);
    pollfd p = {s.in, POLLIN, 0};
    while (got.size() < sent.size() && poll(&p, 1, 5000) == 1) {
      ssize_t n = recv(s.in, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) got.emplace_back(buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(got.size(), sent.size()) << c.shows;
    EXPECT_TRUE(got == sent) << c.shows;
  }
}

}  // namespace
