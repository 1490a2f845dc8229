/*
 * Turns a host name and port into a list of socket addresses within a time limit. A numeric
 * address is parsed on the spot; a name goes to a detached thread, while the caller polls a pipe
 * that the thread writes to when it has an answer. The caller and the thread share one lookup
 * record, and whichever lets go last frees it. The constructor copies the addresses out of the
 * resolver's list, so nothing in an end_point_t points into that list.
 */
#include "net/rest/net/end_point.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace rest::net {

namespace {

using addrinfo_list = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// One look-up on a resolver thread of its own. The thread owns a share of the
// record, so a caller that gives up just drops its share and the thread frees
// the answer when the system resolver finally returns.
struct lookup {
  lookup() {
    // The pipe is opened before the thread starts, so a failure here leaves nothing running.
    if (pipe2(done_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("could not resolve host");
  }
  ~lookup() {
    // Still set only when the caller gave up before taking the answer.
    if (result) freeaddrinfo(result);
    close(done_pipe[0]);
    close(done_pipe[1]);
  }

  std::mutex mutex;
  addrinfo* result = nullptr;
  int status = EAI_AGAIN;
  int done_pipe[2] = {-1, -1};
};

addrinfo hints(int flags) {
  addrinfo h{};
  // Both IPv4 and IPv6 are wanted, and the service is always a decimal port, so no service name is
  // looked up.
  h.ai_family = AF_UNSPEC;
  h.ai_socktype = SOCK_STREAM;
  h.ai_flags = AI_NUMERICSERV | flags;
  return h;
}

addrinfo_list resolve_on_thread(const std::string& host, const std::string& service,
                                int timeout_ms, int wake_fd) {
  auto pending = std::make_shared<lookup>();
  // Host and service are captured by value because the thread can outlive the caller's strings.
  std::thread([pending, host, service] {
    addrinfo h = hints(0);
    addrinfo* result = nullptr;
    int status = getaddrinfo(host.c_str(), service.c_str(), &h, &result);
    // The result is stored before the byte is written, both under the lock, so a caller woken by
    // the pipe finds the finished answer once it gets the mutex.
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->result = result;
    pending->status = status;
    (void)!write(pending->done_pipe[1], "x", 1);
  }).detach();

  pollfd fds[2] = {{pending->done_pipe[0], POLLIN, 0}, {wake_fd, POLLIN, 0}};
  // The deadline is fixed once, so a poll restarted after a signal waits only for what is left.
  // With 10000 ms and a signal after 4000, the next poll gets about 6000.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int ready = poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // The wake-up descriptor is looked at before the answer, so a cancel wins when both are ready.
    // Time-out, poll error and cancel all give an empty list, which the constructor turns into its
    // exception.
    if (ready <= 0 || (wake_fd >= 0 && fds[1].revents != 0)) return addrinfo_list(nullptr, freeaddrinfo);
    if (fds[0].revents != 0) break;
  }
  std::lock_guard<std::mutex> lock(pending->mutex);
  if (pending->status != 0) return addrinfo_list(nullptr, freeaddrinfo);
  addrinfo_list taken(pending->result, freeaddrinfo);
  // Ownership has moved to the returned list; without this the record's destructor would free it a
  // second time.
  pending->result = nullptr;
  return taken;
}

addrinfo_list resolve(const std::string& host, std::uint16_t port, int timeout_ms, int wake_fd) {
  const std::string service = std::to_string(port);
  // A numeric address needs no resolver thread.
  addrinfo h = hints(AI_NUMERICHOST);
  addrinfo* result = nullptr;
  // AI_NUMERICHOST makes getaddrinfo fail at once on a name instead of asking a server, so this
  // call cannot block on the network.
  if (getaddrinfo(host.c_str(), service.c_str(), &h, &result) == 0) return addrinfo_list(result, freeaddrinfo);
  return resolve_on_thread(host, service, timeout_ms, wake_fd);
}

}  // namespace

end_point_t::end_point_t(const std::string& host, std::uint16_t port, int timeout_ms, int wake_fd)
    : host_(host) {
  addrinfo_list list = resolve(host, port, timeout_ms, wake_fd);
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    // An address too long for sockaddr_storage is skipped, since the copy below would overrun it.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    address_t entry{};
    memcpy(&entry.storage, a->ai_addr, a->ai_addrlen);
    entry.length = a->ai_addrlen;
    entry.family = a->ai_family;
    addresses_.push_back(entry);
  }
  if (addresses_.empty()) throw std::runtime_error("could not resolve host");
  char text[NI_MAXHOST] = "";
  // The result is not checked: text starts as an empty string, so address_ is empty if the
  // conversion fails.
  getnameinfo(reinterpret_cast<const sockaddr*>(&addresses_.front().storage),
              addresses_.front().length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  address_ = text;
}

}  // namespace rest::net
