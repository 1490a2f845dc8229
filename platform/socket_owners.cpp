/*
 * Answers which user owns a TCP socket from one of two sources: netlink sock_diag requests or the
 * text tables tcp and tcp6. Both are reduced to Endpoint values in IPv6 form, so that addresses
 * compare alike whichever source or family they came from. A query goes to sock_diag first if the
 * chosen source allows it; in automatic mode a failed request moves on to the tables, while an
 * answer that finds nothing is final. A DiagSocket is opened per request, and the one thing
 * remembered across calls is whether sock_diag answered the first probe.
 */
#include "platform/socket_owners.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace platform {

namespace {

// A request waits at most this long for the kernel's answer.
constexpr long kAnswerBoundMicroseconds = 1000000;

// The kernel's numbers of the TCP states these look-ups tell apart.
constexpr unsigned kListen = 10;
constexpr unsigned kTimeWait = 6;
constexpr unsigned kNewSynRecv = 12;

// An address in IPv6 form (IPv4 as ::ffff:a.b.c.d) and a port in host order.
struct Endpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  bool operator==(const Endpoint& other) const {
    return address == other.address && port == other.port;
  }
  // True when the first twelve bytes are the ::ffff: prefix, so that the last four hold an IPv4
  // address.
  bool mappedV4() const {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.data(), kPrefix, sizeof kPrefix) == 0;
  }
};

// One TCP socket as a source lists it.
struct SocketEntry {
  Endpoint local;
  Endpoint remote;
  unsigned state = 0;
  uid_t uid = 0;
};

Endpoint mapped(const std::uint8_t* v4, std::uint16_t port) {
  Endpoint e;
  e.address[10] = 0xff;
  e.address[11] = 0xff;
  std::memcpy(&e.address[12], v4, 4);
  e.port = port;
  return e;
}

std::optional<Endpoint> endpointOf(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    return mapped(reinterpret_cast<const std::uint8_t*>(&in.sin_addr.s_addr), ntohs(in.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    Endpoint e;
    std::memcpy(e.address.data(), in6.sin6_addr.s6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

// The two ends of a connected socket: this one first, then the peer.
std::optional<std::pair<Endpoint, Endpoint>> endsOf(int socket) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localSize = sizeof local;
  socklen_t peerSize = sizeof peer;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
    return std::nullopt;
  // Fails when the socket is not connected, so a listening socket yields no ends.
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) return std::nullopt;
  auto l = endpointOf(local);
  auto p = endpointOf(peer);
  if (!l || !p) return std::nullopt;
  return std::make_pair(*l, *p);
}

// ---- sock_diag

class DiagSocket {
 public:
  DiagSocket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ < 0) {
      // Saved at once because later calls may overwrite errno; ask returns it in place of sending.
      openError_ = errno;
      return;
    }
    timeval bound{kAnswerBoundMicroseconds / 1000000, kAnswerBoundMicroseconds % 1000000};
    // Bounds each recv, not the whole answer. When it expires, recv fails and ask returns that
    // errno, so a silent kernel cannot block the caller for good.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~DiagSocket() {
    if (fd_ >= 0) close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it twice.
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  // Sends one request and hands every socket of the answer to `each`. 0 when
  // the answer ended normally, else the errno the kernel or a call gave.
  int ask(inet_diag_req_v2 request, bool dump,
          const std::function<void(const inet_diag_msg&)>& each) {
    if (fd_ < 0) return openError_;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.header.nlmsg_seq = 1;
    message.body = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
      return errno;
    }
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (got == 0) return EPIPE;
      int length = static_cast<int>(got);
      // One datagram may carry several messages, and a dump may span several datagrams; the outer
      // loop goes on until an end or an error shows up.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length);
           h = NLMSG_NEXT(h, length)) {
        // Matches the sequence number set in the request; anything else is no answer to it.
        if (h->nlmsg_seq != 1) continue;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // The kernel reports errors negated: -ENOENT comes back to the caller as ENOENT.
          return error->error == 0 ? 0 : -error->error;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        // The length is checked before the cast, so a message too short for the structure is not
        // read as one.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
        // The answer to an exact request is one socket, without a DONE.
        if (!dump) return 0;
      }
    }
  }

 private:
  int fd_;
  int openError_ = 0;
};

// `states` is a mask with bit 1 << state set for each wanted state. The "no cookie" values let the
// kernel match a socket by its addresses and ports alone.
inet_diag_req_v2 tcpRequest(std::uint8_t family, std::uint32_t states) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = states;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// Fills one side of a request's socket id.
void put(const Endpoint& end, bool v4, __be32 (&address)[4], __be16& port) {
  // Address bytes are in network order on both sides and are copied as they are; only the port
  // needs converting. For IPv4 the address is bytes 12 to 15 of the mapped form and fills just the
  // first word.
  if (v4) {
    std::memcpy(&address[0], &end.address[12], 4);
  } else {
    std::memcpy(address, end.address.data(), 16);
  }
  port = htons(end.port);
}

Endpoint localOf(const inet_diag_msg& m) {
  if (m.idiag_family == AF_INET) {
    return mapped(reinterpret_cast<const std::uint8_t*>(&m.id.idiag_src[0]),
                  ntohs(m.id.idiag_sport));
  }
  Endpoint e;
  std::memcpy(e.address.data(), m.id.idiag_src, 16);
  e.port = ntohs(m.id.idiag_sport);
  return e;
}

// nullopt when the kernel could not answer; an empty optional inside when it
// found no such socket.
std::optional<std::optional<uid_t>> diagPeerOwner(const Endpoint& local, const Endpoint& peer) {
  // The kernel finds an IPv6 socket that talks IPv4 through the IPv4 look-up.
  const bool v4 = local.mappedV4() && peer.mappedV4();
  // The connecting end: its own address is our peer, its peer is us.
  inet_diag_req_v2 request = tcpRequest(v4 ? AF_INET : AF_INET6, ~0u);
  // Source and destination are swapped on purpose: seen from the other end, our peer address is
  // the local one. Unswapped, the request would describe our own socket.
  put(peer, v4, request.id.idiag_src, request.id.idiag_sport);
  put(local, v4, request.id.idiag_dst, request.id.idiag_dport);
  std::optional<uid_t> owner;
  const int error = DiagSocket().ask(request, false, [&](const inet_diag_msg& m) {
    // An answer whose local end is not the wanted peer is dropped, which leaves the owner empty.
    if (localOf(m) == peer) owner = m.idiag_uid;
  });
  // ENOENT is a real answer, "no such socket", and must stay apart from a failure, which lets the
  // caller try the tables.
  if (error == ENOENT) return std::optional<uid_t>();
  if (error != 0) return std::nullopt;
  return owner;
}

std::optional<std::vector<PortHolder>> diagPortHolders(std::uint16_t port) {
  // Clears bits 6 and 12 of a full mask: ~0x1040 is 0xffffefbf. The table path of portHolders
  // leaves out the same two states, and the two must stay in step.
  constexpr std::uint32_t kBound = ~((1u << kTimeWait) | (1u << kNewSynRecv));
  std::vector<PortHolder> holders;
  for (std::uint8_t family : {AF_INET, AF_INET6}) {
    const int error =
        DiagSocket().ask(tcpRequest(family, kBound), true, [&](const inet_diag_msg& m) {
          // The request names no port, so the dump lists sockets of other ports too and the choice
          // is made here.
          if (ntohs(m.id.idiag_sport) == port)
            holders.push_back({m.idiag_uid, m.idiag_state == kListen});
        });
    // A failure in either family discards what was collected, so the caller gets both families or
    // nothing.
    if (error != 0) return std::nullopt;
  }
  return holders;
}

// ---- /proc/net

// "0100007F:2711": the address as the kernel's words print it (hex of each
// 32-bit word in memory order), then the port in hex.
bool parseEndpoint(const std::string& text, Endpoint& end) {
  const auto colon = text.find(':');
  // Eight hex digits are one word, an IPv4 address; 32 are the four words of an IPv6 one.
  if (colon != 8 && colon != 32) return false;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < colon / 8; ++word) {
    std::uint32_t value = 0;
    try {
      std::size_t used = 0;
      value = static_cast<std::uint32_t>(std::stoul(text.substr(word * 8, 8), &used, 16));
      if (used != 8) return false;
    } catch (const std::exception&) {
      return false;
    }
    // Copying the value as a native word restores the bytes in network order: on a little-endian
    // machine "0100007F" becomes 7f 00 00 01, which is 127.0.0.1. The port is plain hex, so "2711"
    // is 10001.
    std::memcpy(&bytes[word * 4], &value, 4);
  }
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(text.substr(colon + 1), &used, 16);
    if (used != text.size() - colon - 1 || port > 0xffff) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (colon == 8) {
    end = mapped(bytes.data(), static_cast<std::uint16_t>(port));
  } else {
    end.address = bytes;
    end.port = static_cast<std::uint16_t>(port);
  }
  return true;
}

// The sockets of "tcp" and "tcp6" in `folder`; nullopt when neither opens.
std::optional<std::vector<SocketEntry>> readProcNet(const std::string& folder) {
  std::vector<SocketEntry> entries;
  bool opened = false;
  for (const char* name : {"tcp", "tcp6"}) {
    std::ifstream in(folder + "/" + name);
    // One missing table is tolerated, as on a system without IPv6.
    if (!in) continue;
    opened = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0;
      // The uid is the eighth blank-separated field, so the seven before it must be read to reach
      // it. A line that does not parse is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
        continue;
      SocketEntry entry;
      if (!parseEndpoint(local, entry.local) || !parseEndpoint(remote, entry.remote)) continue;
      try {
        // The state is printed in hex: "0A" is 10, kListen.
        entry.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
      } catch (const std::exception&) {
        continue;
      }
      entry.uid = static_cast<uid_t>(uid);
      entries.push_back(entry);
    }
  }
  if (!opened) return std::nullopt;
  return entries;
}

}  // namespace

LinuxSocketOwners::LinuxSocketOwners(Source source, std::string procNet)
    : source_(source), procNet_(std::move(procNet)) {}

bool LinuxSocketOwners::sockDiagAnswers() {
  // Asks for a dump of listening IPv4 sockets and ignores the entries; a normal end counts, even
  // with no listener.
  return DiagSocket().ask(tcpRequest(AF_INET, 1u << kListen), true, [](const inet_diag_msg&) {}) ==
         0;
}

bool LinuxSocketOwners::useSockDiag() const {
  if (source_ != Source::automatic) return source_ == Source::sockDiag;
  // Tried at the first automatic query and kept for the life of the process, shared by all
  // objects. The language makes this initialisation thread-safe.
  static const bool answers = sockDiagAnswers();
  return answers;
}

std::optional<uid_t> LinuxSocketOwners::peerOwner(int socket) const {
  const auto ends = endsOf(socket);
  if (!ends) return std::nullopt;
  const auto& [local, peer] = *ends;
  if (useSockDiag()) {
    // The outer optional says whether the kernel answered, the inner one whether it found an
    // owner. An empty inner value is returned too, without consulting the tables.
    if (auto answer = diagPeerOwner(local, peer)) return *answer;
    if (source_ == Source::sockDiag) return std::nullopt;
  }
  const auto entries = readProcNet(procNet_);
  if (!entries) return std::nullopt;
  for (const SocketEntry& e : *entries) {
    // The ends match crosswise, because the entry sought is the other side of our connection.
    if (e.local == peer && e.remote == local) return e.uid;
  }
  return std::nullopt;
}

std::vector<PortHolder> LinuxSocketOwners::portHolders(std::uint16_t port) const {
  if (useSockDiag()) {
    if (auto holders = diagPortHolders(port)) return *holders;
    // An empty list here stands for a failed request as well as for no holder.
    if (source_ == Source::sockDiag) return {};
  }
  std::vector<PortHolder> holders;
  const auto entries = readProcNet(procNet_);
  if (!entries) return holders;
  for (const SocketEntry& e : *entries) {
    if (e.local.port == port && e.state != kTimeWait && e.state != kNewSynRecv) {
      holders.push_back({e.uid, e.state == kListen});
    }
  }
  return holders;
}

}  // namespace platform
