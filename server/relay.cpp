/*
 * Carries one connection on to another server. run() first has connect_target() resolve the
 * target, rule out a loop and connect; on failure the peer gets one line and the relay is over.
 * Otherwise two Direction records, one for each way, share the two sockets in a single poll loop:
 * wanted() says what to wait for and pump() moves the bytes. The loop ends when both ways are
 * finished, on an error, on the idle deadline or when the stop descriptor becomes readable.
 */
#include "server/relay.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/logging/logger.h"
#include "server/listen_address.h"
#include "server/logon_lines.h"
#include "server/peer_channel.h"

namespace brevanto::server {
namespace {

using Clock = PeerChannel::Clock;

// Bytes on their way from one socket to the other.
struct Direction {
  int from;
  int to;
  // Read from `from` but not yet sent. Nothing more is read until it is empty, so a slow receiver
  // slows the sender and the relay holds at most one chunk each way, apart from the opening lines.
  std::string pending;
  bool from_open = true;  // more may arrive
  bool to_shut = false;   // end of data passed on
};

int poll_timeout_ms(Clock::time_point deadline) {
  // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning on a zero time-out. Waits are
  // cut at 60 s: an idle time-out of 150 s takes three polls, and run() checks the deadline after
  // each.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60000 ? 60000 : static_cast<int>(left.count());
}

// One read or write step for a ready descriptor; false when the relay must end.
// `moved` is set when bytes or an end of data went through.
bool pump(Direction& d, int fd, short revents, bool& moved, std::string& error) {
  // A hang-up or error also leads to a read, since recv is what tells whether it is an end of data
  // (0) or a failure (errno).
  if (fd == d.from && d.from_open && d.pending.empty() &&
      (revents & (POLLIN | POLLHUP | POLLERR))) {
    char chunk[16384];
    ssize_t n = ::recv(d.from, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      d.pending.assign(chunk, static_cast<size_t>(n));
      moved = true;
    } else if (n == 0) {
      d.from_open = false;
      moved = true;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = std::strerror(errno);
      return false;
    }
  }
  if (fd == d.to && !d.pending.empty() && (revents & (POLLOUT | POLLHUP | POLLERR))) {
    ssize_t n = ::send(d.to, d.pending.data(), d.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // A short send keeps the rest: of 16384 bytes with 10000 taken, 6384 wait for the next
      // POLLOUT.
      d.pending.erase(0, static_cast<size_t>(n));
      moved = true;
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = std::strerror(errno);
      return false;
    }
  }
  // The end of data is passed on only once everything before it is sent, and only for this
  // direction; the other one can go on carrying bytes.
  if (!d.from_open && d.pending.empty() && !d.to_shut) {
    ::shutdown(d.to, SHUT_WR);
    d.to_shut = true;
  }
  return true;
}

// Each socket is the source of one direction and the sink of the other, so run() joins the answers
// for both.
short wanted(const Direction& d, int fd) {
  short events = 0;
  if (fd == d.from && d.from_open && d.pending.empty()) events |= POLLIN;
  if (fd == d.to && !d.pending.empty()) events |= POLLOUT;
  return events;
}

}  // namespace

Relay::Relay(const RelayTarget& target, const ListenAddress& self,
             std::chrono::milliseconds connect_timeout, std::chrono::milliseconds idle_timeout)
    : target_(target),
      self_(self),
      connect_timeout_(connect_timeout),
      idle_timeout_(idle_timeout) {}

int Relay::connect_target(int stop_fd, std::string& error, bool& loops) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status =
      ::getaddrinfo(target_.host.c_str(), std::to_string(target_.port).c_str(), &hints, &found);
  if (status != 0) {
    error = std::string("cannot resolve ") + target_.host + ": " + ::gai_strerror(status);
    return -1;
  }
  // Any address of the name that is this server makes the target a loop, even
  // when another address would answer first.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (self_.reached_by(a->ai_addr)) {
      loops = true;
      error = "it leads back to this server";
      ::freeaddrinfo(found);
      return -1;
    }
  }
  // One deadline for all addresses together, counted from after the name lookup: if the first
  // address uses up 7 s of 10, the others have 3 s left.
  auto deadline = Clock::now() + connect_timeout_;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    int result = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      auto waited = PeerChannel::wait(fd, POLLOUT, stop_fd, deadline);
      int so_error = 0;
      socklen_t length = sizeof so_error;
      if (waited != PeerChannel::Status::ok) {
        // wait() reports a status, not an errno, so one is set here for the message built below.
        errno = waited == PeerChannel::Status::timed_out ? ETIMEDOUT : ECANCELED;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) == 0) {
        // A writable socket only means that the attempt is over; SO_ERROR tells whether it
        // succeeded.
        result = so_error == 0 ? 0 : -1;
        errno = so_error;
      }
    }
    if (result != 0) {
      // The text is taken before close(), which may change errno.
      error = std::strerror(errno);
      ::close(fd);
      fd = -1;
    } else {
      PeerChannel::set_no_delay(fd);
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

void Relay::run(PeerChannel& peer, int depth, std::string_view connect_line) {
  auto log = logger::getLogger("Relay");
  std::string where = target_.host + ":" + std::to_string(target_.port);
  std::string error;
  bool loops = false;
  int target = connect_target(peer.stop_fd(), error, loops);
  if (target < 0) {
    log->warn(peer.peer_name(), ": cannot relay to ", target_.server, " at ", where, ": ", error);
    std::string reason = loops ? "the relay for server '" + target_.server +
                                     "' leads back to this server"
                               : "cannot reach server '" + target_.server + "' through this relay";
    peer.send("xvq_pc: " + reason + "\n", Clock::now() + connect_timeout_);
    return;
  }
  log->info(peer.peer_name(), ": relaying to ", target_.server, " at ", where, " as relay ", depth);

  std::string opening = std::string(kRelayDepthWord) + std::to_string(depth) + "\n";
  // What the peer channel has already buffered goes behind the connect line and ahead of anything
  // read from the socket, which keeps the peer's bytes in order.
  opening.append(connect_line).append(peer.take_buffered());
  Direction out{peer.socket(), target, std::move(opening)};
  Direction back{target, peer.socket(), {}};
  auto idle_deadline = Clock::now() + idle_timeout_;
  const int fds[2] = {peer.socket(), target};
  for (;;) {
    bool done = !out.from_open && out.pending.empty() && !back.from_open && back.pending.empty();
    if (done) break;
    pollfd polled[3];
    for (int i = 0; i < 2; ++i) {
      polled[i] = {fds[i], static_cast<short>(wanted(out, fds[i]) | wanted(back, fds[i])), 0};
    }
    polled[2] = {peer.stop_fd(), POLLIN, 0};
    int n = ::poll(polled, peer.stop_fd() >= 0 ? 3 : 2, poll_timeout_ms(idle_deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      break;
    }
    // A stop ends the relay at once; bytes still pending are dropped.
    if (peer.stop_fd() >= 0 && (polled[2].revents & POLLIN)) break;
    if (n == 0) {
      if (Clock::now() < idle_deadline) continue;
      error = "idle for too long";
      break;
    }
    bool ok = true;
    bool moved = false;
    for (int i = 0; i < 2 && ok; ++i) {
      if (polled[i].revents == 0) continue;
      ok = pump(out, fds[i], polled[i].revents, moved, error) &&
           pump(back, fds[i], polled[i].revents, moved, error);
    }
    if (!ok) break;
    if (moved) {
      // Traffic in either direction keeps both alive.
      idle_deadline = Clock::now() + idle_timeout_;
    } else if (Clock::now() >= idle_deadline) {
      error = "idle for too long";
      break;
    } else if ((polled[0].revents | polled[1].revents) & (POLLHUP | POLLERR)) {
      // A hang-up or error with nothing able to move: the connection is gone.
      error = "connection lost";
      break;
    }
  }
  ::close(target);
  if (!error.empty()) {
    log->info(peer.peer_name(), ": relay to ", target_.server, " ends: ", error);
  } else {
    log->info(peer.peer_name(), ": relay to ", target_.server, " ends");
  }
}

}  // namespace brevanto::server
