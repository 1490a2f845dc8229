// Socket-address and socket-option helpers on real sockets.

#include "engine/runtime/sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/errcode.h"

namespace {

TEST(SockHelpersTest, AddressHelpersByFamily) {
  struct sockaddr_in v4 = {};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  struct sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  struct sockaddr_in other4 = v4;
  inet_pton(AF_INET, "127.0.0.2", &other4.sin_addr);
  // The helpers are called with an AF_UNIX address here to reach their refusal results; `path` is
  // just filler.
  struct sockaddr_un_like {
    sa_family_t family;
    char path[20];
  } unix_addr = {AF_UNIX, "x"};
  struct sockaddr* a4 = (struct sockaddr*)&v4;
  struct sockaddr* a6 = (struct sockaddr*)&v6;
  struct sockaddr* au = (struct sockaddr*)&unix_addr;

  // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6. A family the helper does not handle
  // gives 0, not -1.
  EXPECT_EQ(sockaddr_len(a4), 16);
  EXPECT_EQ(sockaddr_len(a6), 28);
  EXPECT_EQ(sockaddr_len(au), 0);

  // Ports go in and come out in host order but are stored in network order. 65535 must come back
  // positive: read as a signed 16-bit number it would be -1, which is the error result.
  EXPECT_EQ(sockaddr_set_port(a4, 4321), 0);
  EXPECT_EQ(v4.sin_port, htons(4321));
  EXPECT_EQ(sockaddr_get_port(a4), 4321);
  EXPECT_EQ(sockaddr_set_port(a6, 65535), 0);
  EXPECT_EQ(sockaddr_get_port(a6), 65535);
  // Clearing errno first means that EINVAL can only come from the call under test.
  errno = 0;
  EXPECT_EQ(sockaddr_get_port(au), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(sockaddr_set_port(au, 1), -1);
  EXPECT_EQ(errno, EINVAL);

  EXPECT_EQ(sockaddr_get_ipv4(a4), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(sockaddr_get_ipv4(a6), 0xFFFFFFFFu);
  errno = 0;
  EXPECT_EQ(sockaddr_get_ipv4(au), 0xFFFFFFFFu);
  EXPECT_EQ(errno, EINVAL);

  struct sockaddr_in same = v4;
  EXPECT_EQ(sockaddr_equal(a4, (struct sockaddr*)&same), 0);
  // other4 was copied before v4 got port 4321 and still has port 0. Taking over the port leaves
  // the address as the only difference.
  other4.sin_port = v4.sin_port;
  EXPECT_EQ(sockaddr_equal(a4, (struct sockaddr*)&other4), -1);
  // Now the address matches and the port alone differs. Equality is reported as 0 and a difference
  // as -1, so the result must not be used as a boolean.
  same.sin_port = htons(1);
  EXPECT_EQ(sockaddr_equal(a4, (struct sockaddr*)&same), -1);
  EXPECT_EQ(sockaddr_equal(a4, a6), -1);
  struct sockaddr_in6 same6 = v6;
  EXPECT_EQ(sockaddr_equal(a6, (struct sockaddr*)&same6), 0);

  EXPECT_EQ(sockaddr_is_loopback(a4), 1);
  EXPECT_EQ(sockaddr_is_loopback((struct sockaddr*)&other4), 0) << "only 127.0.0.1 itself";
  EXPECT_EQ(sockaddr_is_loopback(a6), 1);
}

TEST(SockHelpersTest, OpenBoundPicksAFreePortAndReportsIt) {
  // The stream socket must come back already listening, while the datagram socket is only bound.
  struct Case {
    int type;
    int backlog;
  } cases[] = {{SOCK_STREAM, 4}, {SOCK_DGRAM, 0}};
  for (const Case& c : cases) {
    struct sockaddr_storage bound;
    int s = sock_open_bound(AF_INET, c.type, 1, 0, c.backlog, &bound);
    ASSERT_GE(s, 0);
    int port = sockaddr_get_port((struct sockaddr*)&bound);
    EXPECT_GT(port, 0);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    // Starting from -1 means that a failed getsockopt reads as listening and cannot pass the
    // datagram case.
    int listening = -1;
    socklen_t len = sizeof listening;
    getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    EXPECT_EQ(listening != 0, c.type == SOCK_STREAM);
    close(s);
  }
}

TEST(SockHelpersTest, DescriptorHelpers) {
  struct {
    int fd[2] = {-1, -1};
  } pair;
  ASSERT_EQ(sock_socketpair(pair.fd), 0);
  for (int f : pair.fd) EXPECT_NE(fcntl(f, F_GETFD) & FD_CLOEXEC, 0);

  // The result is 0 when data is ready and 1 when the wait ran out, so it does not read as a
  // yes/no answer.
  EXPECT_EQ(sock_wait_readable(pair.fd[0], 0), 1);
  EXPECT_EQ(sock_bytes_pending(pair.fd[0]), 0);
  char data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(send(pair.fd[1], data, sizeof data, MSG_NOSIGNAL), 5);
  EXPECT_EQ(sock_wait_readable(pair.fd[0], 20000), 0);
  EXPECT_EQ(sock_bytes_pending(pair.fd[0]), 5);
  // A bad descriptor looks the same as an empty queue.
  EXPECT_EQ(sock_bytes_pending(-1), 0);

  EXPECT_EQ(sock_set_blocking(pair.fd[0], 0), 0);
  EXPECT_NE(fcntl(pair.fd[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(sock_set_blocking(pair.fd[0], 1), 0);
  EXPECT_EQ(fcntl(pair.fd[0], F_GETFL) & O_NONBLOCK, 0);

  // Created without SOCK_CLOEXEC, so the flag seen below must come from the helper, which returns
  // the descriptor itself on success.
  int plain = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 0);
  uint32_t err = 0;
  EXPECT_EQ(sock_set_cloexec(plain, &err), plain);
  EXPECT_NE(fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(sock_set_cloexec(-1, &err), -1);
  // The top four bits hold 2 and the low bits hold the errno; with EBADF as 9 that is 0x20000009.
  EXPECT_EQ(err, (2u << 28) | EBADF);

  int on = -1;
  socklen_t len = sizeof on;
  // The argument means "delay", the inverse of the TCP_NODELAY option it controls.
  EXPECT_EQ(sock_set_nodelay(plain, 0), 0);
  getsockopt(plain, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_NE(on, 0) << "delay 0 switches TCP_NODELAY on";
  EXPECT_EQ(sock_set_nodelay(plain, 1), 0);
  getsockopt(plain, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_EQ(on, 0);
  close(plain);
  for (int f : pair.fd) close(f);
}

TEST(SockHelpersTest, AddrinfoFailuresMapToSocketKindErrors) {
  // Resolver failures map to ERRCODE values of their own, while family, memory and flag failures
  // map to plain errno values.
  struct Case {
    int rc;
    uint32_t value;
  } cases[] = {
      {EAI_NONAME, ERRCODE_HOST_NOT_FOUND}, {EAI_AGAIN, ERRCODE_TRY_AGAIN},
      {EAI_FAIL, ERRCODE_NO_RECOVERY},      {EAI_NODATA, ERRCODE_NO_DATA},
      {EAI_FAMILY, EPFNOSUPPORT},           {EAI_MEMORY, ENOMEM},
      {EAI_BADFLAGS, EINVAL},
  };
  for (const Case& c : cases) {
    // The helper hands its result over through errno, which errcode_from_errno then reads; a value
    // left from the previous case must not satisfy the check.
    errno = 0;
    sock_set_addrinfo_error(c.rc);
    EXPECT_EQ(errcode_from_errno(ERRCODE_KIND_SOCKET), errcode_make(c.value, ERRCODE_KIND_SOCKET))
        << gai_strerror(c.rc);
  }
  // EAI_SYSTEM means that the real cause is already in errno, so the helper must leave it alone.
  errno = ECONNRESET;
  sock_set_addrinfo_error(EAI_SYSTEM);
  EXPECT_EQ(errcode_from_errno(ERRCODE_KIND_SOCKET), errcode_make(ECONNRESET, ERRCODE_KIND_SOCKET))
      << "a system error keeps its errno";
}

}  // namespace
