/*
 * Checks the line reader and the TCP stream that HTTP traffic runs over, against scripted servers
 * on the local machine. A stream is connected to a URL, written to through a buffer that goes out
 * on flush, and read until the peer closes, the time-out passes or another thread cancels it. A
 * read that ends shows as end of file, with the cause in end_reason, while a failed connect or
 * write throws. Cancelling is final for the stream, and connecting again starts with an empty read
 * buffer.
 */
#include "net/rest/net/tcp_iostream.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/rest/net/network_error.h"
#include "net/rest/net/tcp_socket.h"
#include "tests/support/private_netns.h"
#include "tests/support/refusing_port.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::HttpScript;
using brevanto::test::kWaitBound;
using brevanto::test::PrivateNetns;
using brevanto::test::RefusingPort;
using brevanto::test::ScriptedHttpServer;
using rest::net::io_end;
using rest::net::tcp_iostream;
using Clock = std::chrono::steady_clock;

// Returns fewer than n characters if the stream ends first; gcount tells how many really arrived,
// and the rest of the filled string is cut off.
std::string read_n(std::istream& in, std::size_t n) {
  std::string text(n, '\0');
  in.read(text.data(), static_cast<std::streamsize>(n));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

TEST(ReadLine, SplitsAtEveryKindOfTerminator) {
  // "\r\n" counts as one terminator, and so do a lone "\r" and a lone "\n". The second "\n" after
  // "ghi" therefore gives an empty line, and "last" is a line without any terminator.
  std::istringstream in("abc\r\ndef\rghi\n\nlast");
  const char* expected[] = {"abc", "def", "ghi", "", "last"};
  for (const char* line : expected) {
    std::string text;
    rest::net::read_line(in, text);
    EXPECT_EQ(text, line);
    EXPECT_FALSE(in.fail());
  }
  // Old text in the argument must be cleared even when there is nothing left to read.
  std::string text = "old";
  rest::net::read_line(in, text);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(in.eof());
}

TEST(ReadLine, EmptyStreamSetsEndOfFileButNotFail) {
  std::istringstream in("");
  std::string text;
  // std::getline would set failbit here. This reader reports the end by a count of 0 and eofbit.
  EXPECT_EQ(rest::net::read_line(in, text), 0u);
  EXPECT_TRUE(in.eof());
  EXPECT_FALSE(in.fail());
}

TEST(ReadLine, CountsTerminatorsAndRefusesOverlongLines) {
  std::istringstream in("ab\r\nc");
  std::string text;
  // Two characters and the two of "\r\n" make 4. As terminators count, an empty line gives more
  // than 0 and differs from the end of the stream.
  EXPECT_EQ(rest::net::read_line(in, text), 4u);
  std::istringstream long_in(std::string(100, 'x') + "\n");
  EXPECT_THROW(rest::net::read_line(long_in, text, 99), rest::net::network_error);
  // The limit covers the text alone: 99 characters pass with a limit of 99 although the terminator
  // is the 100th.
  std::istringstream fits(std::string(99, 'x') + "\n");
  rest::net::read_line(fits, text, 99);
  EXPECT_EQ(text.size(), 99u);
}

TEST(TcpIostream, NewStreamIsAtItsEnd) {
  // Before a connect there is nothing to read from, so the stream reports its end instead of
  // blocking.
  tcp_iostream stream;
  EXPECT_TRUE(stream.eof());
  EXPECT_FALSE(stream.reusable());
}

TEST(TcpIostream, RefusedConnectionNamesTheHostAndTheSystemError) {
  RefusingPort port;
  tcp_iostream stream;
  try {
    stream.connect(rest::url(port.url()));
    FAIL() << "connected";
  } catch (const rest::net::connection_error& e) {
    // The whole text is compared, because it has to carry both the host and the system's reason;
    // 111 is ECONNREFUSED on Linux.
    EXPECT_STREQ(e.what(),
                 "Connection failed: cannot connect socket for endpoint: 127.0.0.1 Error: "
                 "Connection refused (111)");
  }
  EXPECT_TRUE(stream.eof());
}

TEST(TcpIostream, ReadsWhatTheServerSendsAndSeesItsClose) {
  ScriptedHttpServer server;
  server.add(HttpScript().send("hello\r\nworld").close());
  tcp_iostream stream;
  stream.connect(rest::url(server.url()));
  std::string line;
  rest::net::read_line(stream, line);
  EXPECT_EQ(line, "hello");
  // Asks for far more than is left: the read returns the 5 characters that came before the close.
  EXPECT_EQ(read_n(stream, 100), "world");
  EXPECT_TRUE(stream.eof());
  EXPECT_EQ(stream.end_reason(), io_end::peer_closed);
  EXPECT_FALSE(stream.reusable());
}

TEST(TcpIostream, WritesGoOutOnFlush) {
  ScriptedHttpServer server;
  server.add(HttpScript().read_request().send("ok"));
  tcp_iostream stream;
  stream.connect(rest::url(server.url()));
  // The blank line completes the request, and the flush pushes it out of the stream's buffer. The
  // server waits for it before it answers.
  stream << "GET /x HTTP/1.1\r\nhost: h\r\n\r\n" << std::flush;
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].request_line, "GET /x HTTP/1.1");
  EXPECT_EQ(read_n(stream, 2), "ok");
}

TEST(TcpIostream, BulkReadTakesBufferedBytesFirstThenOneSocketRead) {
  ScriptedHttpServer server;
  server.add(HttpScript().send("ab").read_request().send("cdefghijkl").hold());
  tcp_iostream stream;
  stream.connect(rest::url(server.url()));
  EXPECT_EQ(stream.get(), 'a');  // "b" stays in the get area
  stream << "GET / HTTP/1.1\r\n\r\n" << std::flush;
  ASSERT_TRUE(server.wait_for_requests(1));
  char buffer[32];
  // 11 is the buffered "b" plus the 10 bytes the server sends now. One socket read may bring only
  // part of those, so the result lies between 2 and 11 and only "bc" is sure.
  std::streamsize n = stream.rdbuf()->sgetn(buffer, 11);
  ASSERT_GE(n, 2);
  EXPECT_EQ(std::string(buffer, 2), "bc");
}

TEST(TcpIostream, ReconnectingDropsUnreadBytesOfTheOldConnection) {
  ScriptedHttpServer first;
  first.add(HttpScript().send("old bytes").hold());
  ScriptedHttpServer second;
  second.add(HttpScript().send("new").close());
  tcp_iostream stream;
  stream.connect(rest::url(first.url()));
  // This read leaves the rest of "old bytes" in the buffer, where it would come before "new" if
  // connect did not drop it.
  EXPECT_EQ(stream.get(), 'o');
  stream.connect(rest::url(second.url()));
  EXPECT_EQ(read_n(stream, 20), "new");
}

TEST(TcpIostream, ReadEndsAfterTheTimeOutWhenTheServerSaysNothing) {
  ScriptedHttpServer server;
  server.add(HttpScript().hold());
  tcp_iostream stream;
  stream.set_timeout(1);
  stream.connect(rest::url(server.url()));
  EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
  // To the caller a time-out looks like a closed connection, as both give end of file; end_reason
  // is what tells them apart.
  EXPECT_EQ(stream.end_reason(), io_end::timed_out);
}

TEST(TcpIostream, CancelWakesABlockedReadAtOnceAndEveryLaterOne) {
  ScriptedHttpServer server;
  server.add(HttpScript().hold());
  tcp_iostream stream;
  // The time-out is long so that the read ends because of the cancel and not by itself.
  stream.set_timeout(120);
  stream.connect(rest::url(server.url()));
  ASSERT_TRUE(server.wait_for_connections(1));
  auto reader = std::async(std::launch::async, [&] { return stream.get(); });
  // The reader may not be blocked yet when this runs. The test holds either way, since a read that
  // starts after the cancel must end too.
  stream.cancel();
  ASSERT_EQ(reader.wait_for(kWaitBound), std::future_status::ready) << "the read was not woken";
  EXPECT_EQ(reader.get(), std::char_traits<char>::eof());
  EXPECT_EQ(stream.end_reason(), io_end::interrupted);
  // Without clear the eofbit would answer the next get before it reached the socket; now the end
  // comes from the cancelled state.
  stream.clear();
  EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(stream.is_cancelled());
  EXPECT_THROW(stream.connect(rest::url(server.url())), rest::net::network_error);
}

TEST(TcpIostream, WriteToAPeerThatNeverReadsEndsAfterTheTimeOut) {
  ScriptedHttpServer server;
  server.add(HttpScript().hold());
  tcp_iostream stream;
  stream.set_timeout(1);
  stream.connect(rest::url(server.url()));
  std::string block(1 << 20, 'x');
  try {
    // 1024 blocks of 1 MiB make 1 GiB, more than the socket buffers take, so some write has to
    // block until the time-out.
    for (int i = 0; i < 1024; ++i) stream.write(block.data(), static_cast<std::streamsize>(block.size()));
    FAIL() << "a gigabyte went into a peer that reads nothing";
  } catch (const rest::net::network_error& e) {
    EXPECT_STREQ(e.what(), "Network error: timed out while writing");
  }
}

TEST(TcpIostream, CancelWakesABlockedWrite) {
  ScriptedHttpServer server;
  server.add(HttpScript().hold());
  tcp_iostream stream;
  stream.set_timeout(120);
  stream.connect(rest::url(server.url()));
  auto writer = std::async(std::launch::async, [&] {
    std::string block(1 << 20, 'x');
    try {
      for (int i = 0; i < 4096; ++i) stream.write(block.data(), static_cast<std::streamsize>(block.size()));
    } catch (const rest::net::network_error& e) {
      // The text is returned through the future, so the test can tell a cancelled write from one
      // that timed out or went through.
      return std::string(e.what());
    }
    return std::string("all written");
  });
  stream.cancel();
  ASSERT_EQ(writer.wait_for(kWaitBound), std::future_status::ready) << "the write was not woken";
  EXPECT_EQ(writer.get(), "Network error: connection closed while writing");
}

// By default SIGPIPE would kill the whole test process; the failed write has to come back as an
// exception instead.
TEST(TcpIostream, WritingToAResetConnectionThrowsRatherThanRaisingSigpipe) {
  ScriptedHttpServer server;
  server.add(HttpScript().read_request().reset());
  tcp_iostream stream;
  stream.connect(rest::url(server.url()));
  stream << "GET / HTTP/1.1\r\n\r\n" << std::flush;
  ASSERT_TRUE(server.wait_for_requests(1));
  std::string block(1 << 16, 'x');
  // The first writes may still land in the kernel's buffer; a later one meets the reset.
  EXPECT_THROW(
      {
        for (int i = 0; i < 1000; ++i) stream.write(block.data(), static_cast<std::streamsize>(block.size())).flush();
      },
      rest::net::network_error);
}

TEST(TcpIostream, ConnectedSocketIsCloseOnExecAndDescriptorsAbove1024Work) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  rlimit raised = limit;
  // The soft limit may be raised up to the hard one without privileges, so the hard limit caps the
  // wish for 4096.
  raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  // 1200 leaves room above the fillers, which go up to 1100, for the sockets of the server and the
  // stream.
  if (raised.rlim_cur < 1200 || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    GTEST_SKIP() << "no more than 1200 descriptors may be opened here";
  }
  // A new descriptor gets the lowest free number. Once the fillers reach 1100 the lower ones are
  // taken, and the sockets opened next lie above 1024.
  std::vector<int> fillers;
  while (fillers.empty() || fillers.back() < 1100) fillers.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));

  ScriptedHttpServer server;
  server.add(HttpScript().send("x").hold());
  {
    tcp_iostream stream;
    stream.set_timeout(5);
    stream.connect(rest::url(server.url()));
    auto socket = std::dynamic_pointer_cast<rest::net::tcp_socket>(stream.socket());
    ASSERT_TRUE(socket);
    // 1024 is FD_SETSIZE, the bound of select, so waiting for data on this descriptor needs poll.
    EXPECT_GE(socket->fd(), 1024);
    EXPECT_TRUE(fcntl(socket->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(stream.get(), 'x') << "poll saw no data on a descriptor above 1024";
  }
  for (int fd : fillers) close(fd);
  // The limit belongs to the whole process, so the old value is put back for the tests that
  // follow.
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(TcpIostream, TriesEveryResolvedAddressAndSpeaksIpv6) {
  PrivateNetns netns;
  // Names are resolved from this text, so it has to be set before the test enters the namespace
  // below.
  netns.hosts =
      "::1 both.test\n"
      "127.0.0.1 both.test\n"
      "::1 v6only.test\n";
  RUN_IN_PRIVATE_NETNS(netns);
  ScriptedHttpServer v4;  // listens on 127.0.0.1 only
  v4.add(HttpScript().send("v4").close());
  {
    // Only the resolved addresses matter here; nothing connects to port 1.
    rest::net::end_point_t endpoint("both.test", 1);
    ASSERT_EQ(endpoint.addresses().size(), 2u);
    ASSERT_EQ(endpoint.addresses()[0].family, AF_INET6) << "::1 must be tried first for this test to show anything";
    tcp_iostream stream;
    // Nothing listens on ::1 at this port, so the first address is refused and "v4" can only
    // arrive if connect goes on to the second.
    stream.connect(rest::url("http://both.test:" + std::to_string(v4.port()) + "/"));
    EXPECT_EQ(read_n(stream, 10), "v4");
  }
  ScriptedHttpServer v6(nullptr, "::1");
  v6.add(HttpScript().send("v6").close());
  {
    tcp_iostream stream;
    // This name has only the IPv6 address, so there is no IPv4 address to fall back on.
    stream.connect(rest::url("http://v6only.test:" + std::to_string(v6.port()) + "/"));
    EXPECT_EQ(read_n(stream, 10), "v6");
  }
  tcp_iostream stream;
  try {
    // The name is not in the hosts text above, so the connect fails while resolving, before any
    // socket is tried.
    stream.connect(rest::url("http://nowhere.test/"));
    FAIL() << "resolved a name that is nowhere";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "could not resolve host");
  }
}

}  // namespace
