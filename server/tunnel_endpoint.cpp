#include "server/tunnel_endpoint.h"

// The tunnel as this endpoint speaks it.
//
// Request: "GET <path>?unique=<n> HTTP/1.x" with the content in the cookie p
// (URL-safe base64), or "POST <path>..." with it as the body; <path> is
// "/brevanto/tunnel/v2/http", in origin or absolute form. Header lines may end
// with "\n" alone. Content: tunnel segments (engine/wire/httptrans_wire.h):
//   connect: one request segment (type 5)            -> open segment, new id
//   poll / data: open segment (the id), the burst segments "included" and
//                "capacity", then data segments      -> burst segment (count),
//                                                       data segments, close
//                                                       segment once the
//                                                       channel has ended
//   close:       as a poll or data request, a close
//                segment after the data              -> burst segment (0),
//                                                       close segment; the
//                                                       channel reads the data
//                                                       and its end, and the
//                                                       tunnel is gone
// Response: "HTTP/1.1 200 OK", Content-Type, Content-Length, Connection:
// keep-alive, then the body. When the channel is slow to take a request's
// data, the header (with the body's length, fixed then) goes out before the
// rest of the request is read, and the body after it. An unknown tunnel gets
// "HTTP/1.1 404 Not Found", a malformed request "HTTP/1.1 400 Bad Request", a
// full server "HTTP/1.1 503 Service Unavailable"; the connection then ends.
//
// Data segments whose sequence number was seen already are dropped, and a
// request whose open segment repeats the last one's sequence number gets the
// last response again: the client resends a request when a proxy closed the
// connection under it, and the bytes must arrive once.

#include <linux/sockios.h>
#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/runtime/byte_order.h"
#include "engine/wire/httptrans_wire.h"
#include "foundation/crypto/base64.h"
#include "foundation/logging/logger.h"
#include "server/address_limits.h"
#include "server/process_controller.h"
#include "server/refusal_log.h"

namespace brevanto::server {
namespace {

using Clock = PeerChannel::Clock;
using Status = PeerChannel::Status;

constexpr std::string_view kPath = "/brevanto/tunnel/v2/http";
constexpr size_t kIdBytes = 16;
constexpr int kMaxHeaderLines = 64;
constexpr uint32_t kMaxReturnSegments = 64;
// How long a response waits for the channel to write something: the client
// sends nothing else while a request is outstanding, so the hold stays short.
// After data it ends once the channel has read the data and stayed quiet for
// kQuietHold: the client expects a reply with the response (it polls only
// 100 ms later), but most of an upload is never answered.
constexpr std::chrono::milliseconds kPollHold{20};
constexpr std::chrono::milliseconds kDataHold{100};
constexpr std::chrono::milliseconds kQuietHold{5};
constexpr std::chrono::milliseconds kReadCheck{1};  // how often unread data is looked at
constexpr std::chrono::seconds kLinger{2};
constexpr size_t kMaxBacklog = kMaxReturnSegments * HTTPTRANS_MAX_PAYLOAD;
// The client ends the tunnel when a response has not begun 2.5 s after it
// sent the request, and up to 8 MB of a request may wait in socket buffers
// on the way: thousands of small files, more than a busy channel stores in
// that time. A request whose data the channel has not taken within
// kFeedBudget gets its response header at once (the client then waits 40 s
// for the rest); the body follows once all of the request went in.
constexpr std::chrono::milliseconds kFeedBudget{300};

std::string segment(int type, uint32_t seq, std::string_view payload) {
  std::string out(HTTPTRANS_SEGMENT_HEADER, '\0');
  httptrans_segment_header(reinterpret_cast<unsigned char*>(out.data()), type, seq,
                           static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Writes data into the channel's descriptor until all of it went or the
// deadline passed: the bytes written, or -1 when the channel failed. What the
// channel writes meanwhile is kept in `backlog` (up to kMaxBacklog): a
// channel that answers while it reads would otherwise stop reading once its
// own writes filled the socket pair, and both sides would wait for ever.
long write_until(int fd, std::string_view data, std::string& backlog, int stop_fd,
                 Clock::time_point deadline) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    bool room = backlog.size() < kMaxBacklog;
    Status status = PeerChannel::wait(fd, room ? POLLOUT | POLLIN : POLLOUT, stop_fd, deadline);
    if (status == Status::timed_out) break;
    if (status != Status::ok) return -1;
    if (room) {
      char buffer[65536];
      ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, kMaxBacklog - backlog.size()), MSG_DONTWAIT);
      if (got > 0) backlog.append(buffer, static_cast<size_t>(got));
    }
  }
  return static_cast<long>(written);
}

// Waits for the channel to answer data just written to it: until it writes,
// or it has read all of the data and then stayed quiet for kQuietHold, or
// kDataHold has passed.
void wait_for_reply(int fd, int stop_fd) {
  auto deadline = Clock::now() + kDataHold;
  for (;;) {
    int unread = 0;
    bool consumed = ::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0;
    auto until = std::min(deadline, Clock::now() + (consumed ? kQuietHold : kReadCheck));
    if (PeerChannel::wait(fd, POLLIN, stop_fd, until) != Status::timed_out || consumed ||
        Clock::now() >= deadline)
      return;
  }
}

}  // namespace

struct TunnelEndpoint::Tunnel {
  std::string id;
  std::string key;
  int fd = -1;  // our end of the socket pair
  std::mutex request_mutex;  // one request of a tunnel at a time
  uint32_t next_seq = 0;     // data segments below it have been delivered
  uint32_t server_seq = 0;
  bool have_last = false;
  uint32_t last_seq = 0;
  std::string last_body;
  std::string backlog;  // written by the channel, not yet in a response
  bool ended = false;  // the channel closed its end
  std::atomic<Clock::rep> last_used{0};
  // The channel's place before its logon; given back once it has logged on.
  std::shared_ptr<Startups::Place> place;
  std::thread thread;
  std::atomic<bool> done{false};
  // The tunnel counts among its address's connections until its client
  // closes it or its channel ends, whichever comes first.
  std::atomic<bool> counted{true};

  ~Tunnel() {
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
  }
  void touch() { last_used = Clock::now().time_since_epoch().count(); }
  Clock::time_point used() const { return Clock::time_point(Clock::duration(last_used.load())); }
};

namespace {

std::string http_head(std::string_view status, size_t content_length) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\nContent-Length: " +
         std::to_string(content_length) + "\r\nConnection: " +
         (status == "200 OK" ? "keep-alive" : "close") + "\r\n\r\n";
}

// A response body: a burst segment counting the data segments that follow,
// what the channel wrote (backlog first, at most `limit` segments), and a
// close segment once the channel has ended.
std::string reply_body(TunnelEndpoint::Tunnel& t, uint32_t limit) {
  std::string body;
  uint32_t count = 0;
  size_t kept = 0;  // of the backlog, taken into this response
  while (count < limit && kept < t.backlog.size()) {
    size_t n = std::min<size_t>(HTTPTRANS_MAX_PAYLOAD, t.backlog.size() - kept);
    body += segment(HTTPTRANS_SEG_DATA, t.server_seq++, std::string_view(t.backlog).substr(kept, n));
    kept += n;
    ++count;
  }
  t.backlog.erase(0, kept);
  char buffer[HTTPTRANS_MAX_PAYLOAD];
  while (count < limit && !t.ended) {
    ssize_t n = ::recv(t.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      body += segment(HTTPTRANS_SEG_DATA, t.server_seq++, std::string_view(buffer, static_cast<size_t>(n)));
      ++count;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      t.ended = true;
      body += segment(HTTPTRANS_SEG_CLOSE, t.server_seq++, "");
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  unsigned char burst[2];
  be16_write(burst, static_cast<uint16_t>(count));
  return segment(HTTPTRANS_SEG_BURST, t.server_seq++, std::string_view(reinterpret_cast<const char*>(burst), 2)) +
         body;
}

}  // namespace

TunnelEndpoint::TunnelEndpoint(const ServerSettings& settings, ProcessController& controller,
                               AddressLimits& limits, Startups& startups, RefusalLog& refusals,
                               int stop_fd)
    : settings_(settings),
      controller_(controller),
      limits_(limits),
      startups_(startups),
      refusals_(refusals),
      stop_fd_(stop_fd) {}

TunnelEndpoint::~TunnelEndpoint() {
  std::vector<std::shared_ptr<Tunnel>> all;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [id, tunnel] : tunnels_) all.push_back(tunnel);
    tunnels_.clear();
    all.insert(all.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  for (auto& tunnel : all) ::shutdown(tunnel->fd, SHUT_RDWR);
  all.clear();  // joins
}

bool TunnelEndpoint::is_request_line(std::string_view line) {
  return line.starts_with("GET ") || line.starts_with("POST ");
}

void TunnelEndpoint::release(Tunnel& tunnel) {
  if (tunnel.counted.exchange(false)) limits_.close_connection(tunnel.key);
}

void TunnelEndpoint::forget(const std::shared_ptr<Tunnel>& tunnel) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = tunnels_.find(tunnel->id);
    if (it != tunnels_.end() && it->second == tunnel) {
      tunnels_.erase(it);
      retired_.push_back(tunnel);  // its thread is joined once done
    }
  }
  release(*tunnel);
}

std::shared_ptr<TunnelEndpoint::Tunnel> TunnelEndpoint::find(const std::string& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = tunnels_.find(id);
  return it == tunnels_.end() ? nullptr : it->second;
}

void TunnelEndpoint::retire_idle() {
  std::vector<std::shared_ptr<Tunnel>> finished;
  std::lock_guard<std::mutex> hold(mutex_);
  auto now = Clock::now();
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (now - it->second->used() > settings_.connect_timeout) {
      ::shutdown(it->second->fd, SHUT_RDWR);
      retired_.push_back(it->second);
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(retired_, [](const std::shared_ptr<Tunnel>& t) { return t->done.load(); });
}

std::shared_ptr<TunnelEndpoint::Tunnel> TunnelEndpoint::open_tunnel(const std::string& address_key,
                                                                     const std::string& peer_name) {
  retire_idle();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (static_cast<int>(tunnels_.size() + retired_.size()) >= settings_.max_connections)
      return nullptr;
  }
  if (!limits_.open_connection(address_key)) return nullptr;
  auto tunnel = std::make_shared<Tunnel>();
  std::string id(kIdBytes, '\0');
  int fds[2];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), kIdBytes) != 1 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    limits_.close_connection(address_key);
    return nullptr;
  }
  tunnel->place = startups_.admit(fds[1], address_key, false);
  if (!tunnel->place) {
    ::close(fds[0]);
    ::close(fds[1]);
    limits_.close_connection(address_key);
    return nullptr;
  }
  tunnel->id = id;
  tunnel->key = address_key;
  tunnel->fd = fds[0];
  tunnel->touch();
  std::string name = peer_name + " (tunnel " + hex(id).substr(0, 8) + ")";
  try {
    Tunnel* raw = tunnel.get();
    tunnel->thread = std::thread([this, raw, channel_fd = fds[1], name, address_key] {
      {
        PeerChannel channel(channel_fd, stop_fd_, name);
        controller_.serve(channel, address_key, raw->place);
        // Ended: the seconds its last line may wait to be read are not
        // the address's.
        release(*raw);
        channel.close_gracefully(kLinger);
      }
      raw->done = true;
    });
  } catch (const std::system_error&) {
    tunnel->place.reset();
    ::close(fds[1]);
    limits_.close_connection(address_key);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  tunnels_[id] = tunnel;
  return tunnel;
}

bool TunnelEndpoint::read_request_line(std::string_view line, Request& request) {
  auto first_blank = line.find(' ');
  if (first_blank == std::string_view::npos) return false;
  auto second_blank = line.find(' ', first_blank + 1);
  if (second_blank == std::string_view::npos) return false;
  request.method = line.substr(0, first_blank);
  std::string_view target = line.substr(first_blank + 1, second_blank - first_blank - 1);
  if (target.starts_with("http://")) {
    auto slash = target.find('/', 7);
    target = slash == std::string_view::npos ? "" : target.substr(slash);
  }
  return target.starts_with(kPath) &&
         (target.size() == kPath.size() || target[kPath.size()] == '?');
}

bool TunnelEndpoint::read_header_line(std::string_view header, Request& request) {
  if (starts_with_nocase(header, "Content-Length:")) {
    std::string_view value = header.substr(15);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    if (value.empty() || value.size() > 8 ||
        value.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    request.content_length = std::stoll(std::string(value));
  } else if (starts_with_nocase(header, "Cookie:")) {
    // The tunnel's cookie is "p=<URL-safe base64>"; other cookies are ignored.
    std::string_view cookies = header.substr(7);
    size_t at = 0;
    while (at < cookies.size()) {
      size_t end = cookies.find(';', at);
      std::string_view item = cookies.substr(at, end == std::string_view::npos ? end : end - at);
      item.remove_prefix(std::min(item.find_first_not_of(' '), item.size()));
      if (item.starts_with("p=")) request.cookie = item.substr(2);
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
  }
  return true;
}

bool TunnelEndpoint::finish_request(Request& request) {
  if (request.method == "GET") {
    std::string text = request.cookie;
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    auto decoded = SSLhelper::base64().decodeStrict(text);
    if (!decoded) return false;
    request.content = std::move(*decoded);
    return true;
  }
  return request.method == "POST" && request.content_length > 0 &&
         request.content_length <= HTTPTRANS_MAX_CONTENT;
}

bool TunnelEndpoint::read_request(PeerChannel& peer, const std::string& line, Request& request) {
  if (!read_request_line(line, request)) return false;
  auto deadline = Clock::now() + settings_.connect_timeout;
  for (int n = 0;; ++n) {
    std::string header;
    if (n >= kMaxHeaderLines || peer.read_line(header, deadline) != Status::ok) return false;
    if (!header.empty() && header.back() == '\r') header.pop_back();
    if (header.empty()) return finish_request(request);
    if (!read_header_line(header, request)) return false;
  }
}

// Reads the POST body a segment at a time (a GET's content is at hand);
// each complete segment goes to `take`, which returns false to stop.
namespace {
template <typename Take>
bool for_each_segment(PeerChannel& peer, std::string content, long long body_left,
                      Clock::time_point deadline, std::chrono::milliseconds stall, Take take) {
  size_t at = 0;
  for (;;) {
    httptrans_segment g;
    size_t used = httptrans_segment_next(reinterpret_cast<const unsigned char*>(content.data()) + at,
                                         content.size() - at, &g);
    if (used > 0) {
      if (g.length > HTTPTRANS_MAX_PAYLOAD) return false;
      if (!take(g)) return false;
      at += used;
      continue;
    }
    if (body_left <= 0) return at == content.size();
    content.erase(0, at);
    at = 0;
    std::string more;
    if (peer.read_some(more, std::min(deadline, Clock::now() + stall)) != Status::ok) return false;
    if (static_cast<long long>(more.size()) > body_left) return false;
    body_left -= static_cast<long long>(more.size());
    content += more;
    // A segment never needs more than its header and the largest payload.
    if (content.size() > HTTPTRANS_SEGMENT_HEADER + HTTPTRANS_MAX_PAYLOAD + 65536) return false;
  }
}
}  // namespace

bool TunnelEndpoint::answer(PeerChannel& peer, Clock::time_point deadline, Request& request,
                            const std::string& address_key, bool* logged_on) {
  auto reply = [&](std::string_view status, const std::string& body) {
    return peer.send(http_head(status, body.size()) + body, deadline) && status == "200 OK";
  };
  bool is_post = request.method == "POST";
  long long body_left = is_post ? request.content_length : 0;
  std::string content = std::move(request.content);
  if (is_post) {
    // Only the first segment is read before the tunnel is known, within the
    // connect time-out: a body announced and never sent holds nothing long.
    const auto first_by = std::min(deadline, Clock::now() + settings_.connect_timeout);
    while (content.size() < HTTPTRANS_SEGMENT_HEADER + HTTPTRANS_MAX_SESSION_ID &&
           static_cast<long long>(content.size()) < request.content_length) {
      std::string more;
      if (peer.read_some(more, first_by) != Status::ok) return false;
      content += more;
    }
    if (static_cast<long long>(content.size()) > request.content_length) return false;
    body_left -= static_cast<long long>(content.size());
  }
  httptrans_segment first;
  size_t first_size = httptrans_segment_next(reinterpret_cast<const unsigned char*>(content.data()),
                                             content.size(), &first);
  if (first_size == 0) return reply("400 Bad Request", "");
  if (first.type == HTTPTRANS_SEG_REQUEST && !is_post) {
    auto tunnel = open_tunnel(address_key, peer.peer_name());
    if (!tunnel) {
      refusals_.refused("TunnelEndpoint", address_key, "tunnel refused",
                        peer.peer_name() + ": tunnel refused, too many connections");
      return reply("503 Service Unavailable", "");
    }
    std::lock_guard<std::mutex> hold(tunnel->request_mutex);
    tunnel->next_seq = first.seq + 1;
    refusals_.noted("TunnelEndpoint", address_key,
                    peer.peer_name() + ": tunnel " + hex(tunnel->id).substr(0, 8) + " opened");
    return reply("200 OK", segment(HTTPTRANS_SEG_OPEN, tunnel->server_seq++, tunnel->id));
  }
  std::shared_ptr<Tunnel> tunnel;
  if (first.type == HTTPTRANS_SEG_OPEN)
    tunnel = find(std::string(reinterpret_cast<const char*>(first.payload), first.length));
  if (!tunnel) return reply("404 Not Found", "");
  std::lock_guard<std::mutex> hold(tunnel->request_mutex);
  tunnel->touch();
  *logged_on = tunnel->place->left();
  bool replay = tunnel->have_last && first.seq == tunnel->last_seq;
  int bursts = 0;
  uint32_t capacity = 1;
  bool carried_data = false;
  bool closing = false;  // the client ends the tunnel after this request's data
  const auto feed_until = Clock::now() + kFeedBudget;
  std::optional<std::string> early;  // the body, when the header went out early
  bool ok = for_each_segment(peer, content.substr(first_size), body_left, deadline,
                             settings_.connect_timeout, [&](const httptrans_segment& g) {
    if (g.type == HTTPTRANS_SEG_BURST && g.length >= 2 && ++bursts == 2)
      capacity = be16_read(g.payload);
    if (g.type == HTTPTRANS_SEG_CLOSE) closing = true;
    // Nothing after the close goes to the channel.
    if (g.type != HTTPTRANS_SEG_DATA || closing) return true;
    carried_data = true;
    if (g.seq < tunnel->next_seq) return true;  // delivered before
    tunnel->next_seq = g.seq + 1;
    std::string_view data(reinterpret_cast<const char*>(g.payload), g.length);
    if (!early && !replay) {
      long n = write_until(tunnel->fd, data, tunnel->backlog, stop_fd_, feed_until);
      if (n < 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
      if (data.empty()) return true;
      early = reply_body(*tunnel, std::clamp<uint32_t>(capacity, 1, kMaxReturnSegments));
      if (!peer.send(http_head("200 OK", early->size()), deadline)) return false;
    }
    return write_until(tunnel->fd, data, tunnel->backlog, stop_fd_, Clock::now() + settings_.idle_timeout) ==
           static_cast<long>(data.size());
  });
  // A header already sent cannot be taken back: the connection ends instead.
  if (!ok) return early ? false : reply("400 Bad Request", "");
  // A close ends the tunnel whatever else the request repeats.
  if (closing) return close_tunnel(peer, deadline, tunnel, std::move(early));
  if (replay) return reply("200 OK", tunnel->last_body);
  std::string body;
  if (early) {
    body = std::move(*early);
  } else {
    if (!tunnel->ended && tunnel->backlog.empty()) {
      if (carried_data)
        wait_for_reply(tunnel->fd, stop_fd_);
      else
        PeerChannel::wait(tunnel->fd, POLLIN, stop_fd_, Clock::now() + kPollHold);
    }
    body = reply_body(*tunnel, std::clamp<uint32_t>(capacity, 1, kMaxReturnSegments));
  }
  tunnel->have_last = true;
  tunnel->last_seq = first.seq;
  tunnel->last_body = body;
  if (early) return peer.send(body, deadline);
  return reply("200 OK", body);
}

bool TunnelEndpoint::close_tunnel(PeerChannel& peer, Clock::time_point deadline,
                                  const std::shared_ptr<Tunnel>& tunnel,
                                  std::optional<std::string> early) {
  // The channel reads the data delivered and then its end; what it writes
  // from now on has nobody to go to.
  ::shutdown(tunnel->fd, SHUT_RDWR);
  tunnel->ended = true;
  forget(tunnel);
  refusals_.noted("TunnelEndpoint", tunnel->key,
                  peer.peer_name() + ": tunnel " + hex(tunnel->id).substr(0, 8) + " closed");
  if (early) return peer.send(*early, deadline);
  unsigned char none[2] = {0, 0};
  std::string body =
      segment(HTTPTRANS_SEG_BURST, tunnel->server_seq++, std::string_view(reinterpret_cast<const char*>(none), 2)) +
      segment(HTTPTRANS_SEG_CLOSE, tunnel->server_seq++, "");
  return peer.send(http_head("200 OK", body.size()) + body, deadline);
}

void TunnelEndpoint::serve(PeerChannel& peer, std::string request_line,
                           const std::string& address_key, Startups::Place* place) {
  retire_idle();
  std::string line = std::move(request_line);
  for (;;) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Request request;
    auto deadline = Clock::now() + settings_.connect_timeout;
    if (!read_request(peer, line, request)) {
      peer.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                deadline);
      return;
    }
    bool logged_on = false;
    if (!answer(peer, Clock::now() + settings_.idle_timeout, request, address_key, &logged_on))
      return;
    // Silence counts from the end of our answer: the time the channel took is ours.
    if (place) place->stepped();
    if (logged_on && place) place->leave();
    if (peer.read_line(line, Clock::now() + settings_.connect_timeout) != Status::ok ||
        !is_request_line(line))
      return;
  }
}

}  // namespace brevanto::server
