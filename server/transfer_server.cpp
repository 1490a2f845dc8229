#include "server/transfer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "foundation/logger.h"
#include "server/config_error.h"
#include "server/peer_channel.h"

namespace brevanto::server {

struct TransferServer::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

constexpr int kBacklog = 128;
constexpr std::chrono::seconds kLinger{2};
constexpr char kBusyLine[] = "xvq_pc: the server is busy; try again later\n";

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

}  // namespace

TransferServer::TransferServer(const ServerSettings& settings, const ServerIdentity& identity,
                               const UserStore& users, const UserFolders& folders,
                               NextStage& next_stage)
    : settings_(settings), controller_(settings, identity, users, folders, next_stage) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TransferServer::~TransferServer() {
  stop();
  for (auto& worker : workers_) worker->thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(stop_fd_);
}

void TransferServer::listen() {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, settings_.listen_address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(settings_.port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, settings_.listen_address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(settings_.port);
    length = sizeof *v6;
  } else {
    throw ConfigError("listen address '" + settings_.listen_address +
                      "' is not a numeric IPv4 or IPv6 address");
  }
  std::string where = address_text(address);
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    throw ConfigError("cannot listen on " + where + ": " + std::strerror(error));
  }
  length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  listen_fd_ = fd;
  logger::getLogger("TransferServer")->info("listening on ", address_text(address));
}

void TransferServer::stop() {
  uint64_t one = 1;
  // The counter stays non-zero: every later wait on the descriptor ends at once.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

void TransferServer::run() {
  auto log = logger::getLogger("TransferServer");
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) break;
    if (fds[0].revents & POLLIN) accept_one();
  }
  reap_finished();
  log->info("stopping; waiting for ", workers_.size(), " connections");
  for (auto& worker : workers_) worker->thread.join();
  workers_.clear();
  log->info("stopped");
}

void TransferServer::reap_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TransferServer::accept_one() {
  auto log = logger::getLogger("TransferServer");
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      log->error("cannot accept a connection: ", std::strerror(errno));
      // Give the running connections a moment to free descriptors.
      pollfd stop = {stop_fd_, POLLIN, 0};
      ::poll(&stop, 1, 100);
    }
    return;
  }
  std::string peer = address_text(address);
  reap_finished();
  if (static_cast<int>(workers_.size()) >= settings_.max_connections) {
    log->warn(peer, ": refused, ", workers_.size(), " connections are running");
    [[maybe_unused]] ssize_t n =
        ::send(fd, kBusyLine, sizeof kBusyLine - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  log->info(peer, ": accepted");
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  try {
    worker->thread = std::thread([this, fd, peer, raw] {
      {
        PeerChannel channel(fd, stop_fd_, peer);
        controller_.serve(channel);
        channel.close_gracefully(kLinger);
      }
      logger::getLogger("TransferServer")->info(peer, ": closed");
      raw->done = true;
    });
  } catch (const std::system_error& e) {
    log->error(peer, ": cannot start a thread: ", e.what());
    ::close(fd);
    return;
  }
  workers_.push_back(std::move(worker));
}

}  // namespace brevanto::server
