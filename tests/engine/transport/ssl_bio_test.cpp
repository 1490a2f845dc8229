// The "tcp_transport" BIO over real sockets: its method, its control
// commands, retry flags, who closes the socket and how, and the waits and
// blocking switch that the TLS handshake uses.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/sev.h"
#include "engine/transport/bio_transport.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::Latch;
using brevanto::test::wait_until;

// F_GETFD only asks for the descriptor's flags, so the check leaves the socket alone and fails
// once the number is closed. The answer is about the number: if another descriptor has been given
// it since, it reads as open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A connected pair of stream sockets; the BIO side is fds[0].
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  // A test may have let a BIO close fds_[0], so each number is tried with is_open first, and
  // entries set to -1 are skipped.
  ~SocketPair() {
    for (int fd : fds_)
      if (fd >= 0 && is_open(fd)) close(fd);
  }
  int mine() const { return fds_[0]; }
  int peer() const { return fds_[1]; }
  // To be called once the BIO has closed the socket: the number may by then belong to another
  // descriptor, which the destructor would otherwise close.
  void forget_mine() { fds_[0] = -1; }
  void close_peer() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(TcpTransportBio, MethodIsBuiltOnceWithTheDescriptorTypeBits) {
  std::vector<const BIO_METHOD*> seen(8, nullptr);
  std::vector<std::thread> threads;
  Latch go;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      // The latch makes the eight calls overlap, as a race in building the method would need. Each
      // thread writes only its own element, and the joins come before the elements are read.
      go.wait();
      seen[i] = bio_tcp_method();
    });
  }
  go.open();
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const BIO_METHOD* method : seen) EXPECT_EQ(method, seen[0]) << "one method per process";

  SocketPair pair;
  BIO* bio = bio_tcp_new(pair.mine(), BIO_NOCLOSE);
  ASSERT_NE(bio, nullptr);
  EXPECT_STREQ(BIO_method_name(bio), "tcp_transport");
  // 0x500 joins OpenSSL's source/sink bit 0x400 and its descriptor bit 0x100. BIO_TYPE_DESCRIPTOR
  // has no index in its low byte, so BIO_find_type below matches on that bit and not on an exact
  // type.
  EXPECT_EQ(BIO_method_type(bio) & 0x500, 0x500);
  EXPECT_EQ(BIO_find_type(bio, BIO_TYPE_DESCRIPTOR), bio);
  BIO_free(bio);
}

TEST(TcpTransportBio, ControlCommandsAnswerForTheSocket) {
  SocketPair pair;
  BIO* bio = bio_tcp_new(pair.mine(), BIO_NOCLOSE);
  ASSERT_NE(bio, nullptr);
  int out = -7;
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr), 1);
  EXPECT_EQ(BIO_get_close(bio), BIO_NOCLOSE);
  EXPECT_EQ(BIO_set_close(bio, BIO_CLOSE), 1);
  EXPECT_EQ(BIO_get_close(bio), BIO_CLOSE);
  // Ownership goes back to the test here, so that BIO_free leaves the socket open for the last
  // check and for the pair's destructor.
  EXPECT_EQ(BIO_set_close(bio, BIO_NOCLOSE), 1);
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, &out), 0);
  ASSERT_EQ(send(pair.peer(), "12345", 5, 0), 5);
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, &out), 5);
  EXPECT_EQ(out, 5) << "the count is also stored through the pointer";
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DUP, 0, nullptr), 1);
  out = -7;
  EXPECT_EQ(BIO_get_fd(bio, &out), pair.mine());
  EXPECT_EQ(out, pair.mine());
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_EOF, 0, nullptr), 0);
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_INFO, 0, nullptr), 0);
  BIO_free(bio);
  EXPECT_TRUE(is_open(pair.mine()));
}

TEST(TcpTransportBio, UninitialisedBioHasNoSocketUntilOneIsSet) {
  SocketPair pair;
  BIO* bio = BIO_new(bio_tcp_method());
  ASSERT_NE(bio, nullptr);
  int out = -7;
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, &out), -1);
  EXPECT_EQ(BIO_get_fd(bio, &out), -1);
  EXPECT_EQ(out, -7);
  EXPECT_EQ(bio_transport_wait_readable(bio, 0), -1);

  int fd = pair.mine();
  EXPECT_EQ(BIO_set_fd(bio, fd, BIO_NOCLOSE), 1);
  EXPECT_EQ(BIO_get_fd(bio, nullptr), fd);
  EXPECT_EQ(BIO_get_close(bio), BIO_NOCLOSE);
  EXPECT_EQ(bio_transport_wait_writable(bio, 0), 0);
  BIO_free(bio);
  EXPECT_TRUE(is_open(fd));
}

TEST(TcpTransportBio, SettingASocketClosesTheOneItOwned) {
  SocketPair first;
  SocketPair second;
  BIO* bio = bio_tcp_new(first.mine(), BIO_CLOSE);
  // Without this flag an owned socket is closed gracefully and can stay open after the call, as
  // GracefulCloseLetsThePeerFinishFirst shows, so the check for a closed descriptor could fail.
  BIO_set_flags(bio, BIO_FLAG_ABORTIVE_CLOSE);
  int next = second.mine();
  EXPECT_EQ(BIO_set_fd(bio, next, BIO_NOCLOSE), 1);
  EXPECT_FALSE(is_open(first.mine()));
  first.forget_mine();
  EXPECT_EQ(BIO_get_fd(bio, nullptr), next);
  BIO_free(bio);
  EXPECT_TRUE(is_open(next)) << "the new socket is not owned";
}

TEST(TcpTransportBio, FreeingClosesTheSocketOnlyWhenItOwnsIt) {
  {
    SocketPair pair;
    BIO_free(bio_tcp_new(pair.mine(), BIO_NOCLOSE));
    EXPECT_TRUE(is_open(pair.mine()));
  }
  {
    SocketPair pair;
    BIO* bio = bio_tcp_new(pair.mine(), BIO_CLOSE);
    BIO_set_flags(bio, BIO_FLAG_ABORTIVE_CLOSE);
    BIO_free(bio);
    EXPECT_FALSE(is_open(pair.mine())) << "the abortive close is immediate";
    pair.forget_mine();
  }
}

TEST(TcpTransportBio, GracefulCloseLetsThePeerFinishFirst) {
  ASSERT_EQ(sevGlobalStart(), 1);
  SocketPair pair;
  int fd = pair.mine();
  BIO_free(bio_tcp_new(fd, BIO_CLOSE));
  char byte;
  // A result of 0 while the descriptor is open means that only the sending half has been shut
  // down, so the peer can still send its late bytes. MSG_NOSIGNAL turns a broken connection into a
  // failed assertion instead of a fatal signal.
  EXPECT_EQ(recv(pair.peer(), &byte, 1, 0), 0) << "the peer sees the end of our data";
  EXPECT_TRUE(is_open(fd)) << "the socket waits for the peer";
  ASSERT_EQ(send(pair.peer(), "late", 4, MSG_NOSIGNAL), 4);
  pair.close_peer();
  EXPECT_TRUE(wait_until([&] { return !is_open(fd); }));
  pair.forget_mine();
  sevGlobalStop();
}

TEST(TcpTransportBio, RetryFlagsAreSetOnlyWhenTheSocketWouldBlock) {
  SocketPair pair;
  ASSERT_EQ(fcntl(pair.mine(), F_SETFL, O_NONBLOCK), 0);
  BIO* bio = bio_tcp_new(pair.mine(), BIO_NOCLOSE);
  char buffer[64];
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
  EXPECT_TRUE(BIO_should_retry(bio));
  EXPECT_TRUE(BIO_should_read(bio));

  std::string chunk(65536, 'x');
  int r;
  // A partial write counts as progress too, so the loop ends only when the send buffer takes
  // nothing more. Nobody reads at the peer, so that point is reached.
  while ((r = BIO_write(bio, chunk.data(), (int)chunk.size())) > 0) {
  }
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(BIO_should_retry(bio));
  EXPECT_TRUE(BIO_should_write(bio));
  EXPECT_EQ(bio_transport_wait_writable(bio, 0), 1) << "a full send buffer times out";

  ASSERT_EQ(send(pair.peer(), "ok", 2, 0), 2);
  // The full send buffer does not hinder data coming the other way. A read that succeeds must also
  // clear the retry flags which the failed write left behind.
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 2);
  EXPECT_FALSE(BIO_should_retry(bio));
  BIO_free(bio);

  SocketPair ended;
  ended.close_peer();
  bio = bio_tcp_new(ended.mine(), BIO_NOCLOSE);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 0);
  EXPECT_FALSE(BIO_should_retry(bio)) << "end of file is final";
  BIO_free(bio);
}

TEST(TcpTransportBio, WriteToAClosedPeerFailsWithoutASignal) {
  struct sigaction previous {};
  struct sigaction deflt {};
  // By default SIGPIPE ends the process, so a write that raised it would kill the whole run. The
  // earlier action is put back at the end for the tests that follow.
  deflt.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &deflt, &previous);
  SocketPair pair;
  pair.close_peer();
  BIO* bio = bio_tcp_new(pair.mine(), BIO_NOCLOSE);
  errno = 0;
  EXPECT_EQ(BIO_write(bio, "abc", 3), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(BIO_should_retry(bio));
  EXPECT_EQ(BIO_puts(bio, "abc"), -1);
  BIO_free(bio);
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(TcpTransportBio, PutsSendsTheTextWithoutItsTerminator) {
  SocketPair pair;
  BIO* bio = bio_tcp_new(pair.mine(), BIO_NOCLOSE);
  EXPECT_EQ(BIO_puts(bio, "hello"), 5);
  char buffer[16] = {};
  // With MSG_DONTWAIT a puts that sent nothing fails here instead of hanging. A count of 5, not 6,
  // shows that the terminator stayed behind; the zeroed buffer ends the string.
  EXPECT_EQ(recv(pair.peer(), buffer, sizeof buffer, MSG_DONTWAIT), 5);
  EXPECT_STREQ(buffer, "hello");
  BIO_free(bio);
}

TEST(TcpTransportBio, WaitsAndBlockingModeReachTheSocket) {
  SocketPair pair;
  BIO* bio = bio_tcp_new(pair.mine(), BIO_NOCLOSE);
  // The waits answer 0 for ready, 1 for time run out and -1 for failure. Nothing has arrived to
  // read yet, while the empty send buffer has room at once.
  EXPECT_EQ(bio_transport_wait_readable(bio, 0), 1);
  EXPECT_EQ(bio_transport_wait_writable(bio, 0), 0);
  std::thread writer([&] { send(pair.peer(), "x", 1, 0); });
  EXPECT_EQ(bio_transport_wait_readable(bio, 20000), 0);
  writer.join();

  EXPECT_EQ(bio_transport_set_blocking(bio, 0), 0);
  EXPECT_TRUE(fcntl(pair.mine(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(bio_transport_set_blocking(bio, 1), 0);
  EXPECT_FALSE(fcntl(pair.mine(), F_GETFL) & O_NONBLOCK);
  BIO_free(bio);
}

TEST(TcpTransportBio, WakeDescriptorCutsEveryWaitShort) {
  SocketPair pair;
  BIO* bio = bio_tcp_new(pair.mine(), BIO_NOCLOSE);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  ASSERT_EQ(bio_transport_set_wake_fd(bio, wake), 1);
  // Unwoken, the waits still report the socket.
  EXPECT_EQ(bio_transport_wait_readable(bio, 0), 1);
  EXPECT_EQ(bio_transport_wait_writable(bio, 0), 0);

  // A wait for a socket that stays silent ends when another thread wakes it.
  std::thread waker([&] { eventfd_write(wake, 1); });
  errno = 0;
  EXPECT_EQ(bio_transport_wait_readable(bio, 20000), -1);
  EXPECT_EQ(errno, ECANCELED);
  waker.join();
  // It stays woken, and wins over a socket that is ready.
  errno = 0;
  // An eventfd stays readable until its counter is read. Nothing reads it between the two waits,
  // so this one is cut short although the socket could be written.
  EXPECT_EQ(bio_transport_wait_writable(bio, 20000), -1);
  EXPECT_EQ(errno, ECANCELED);

  // Passing -1 detaches the wake descriptor. Its counter is still set, yet the next wait reports
  // the socket again.
  ASSERT_EQ(bio_transport_set_wake_fd(bio, -1), 1);
  EXPECT_EQ(bio_transport_wait_writable(bio, 20000), 0);
  BIO_free(bio);
  close(wake);
}

TEST(TcpTransportBio, OtherBiosAreNoTransport) {
  BIO* memory = BIO_new(BIO_s_mem());
  errno = 0;
  EXPECT_EQ(bio_transport_wait_readable(memory, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(bio_transport_wait_writable(memory, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(bio_transport_set_blocking(memory, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(bio_transport_wait_readable(nullptr, 0), -1);
  errno = 0;
  // This setter answers 1 for success and 0 for refusal, unlike the waits, where 0 means ready.
  EXPECT_EQ(bio_transport_set_wake_fd(memory, 0), 0);
  EXPECT_EQ(errno, EINVAL);
  BIO_free(memory);
}

}  // namespace
