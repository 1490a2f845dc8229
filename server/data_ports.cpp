#include "server/data_ports.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>

namespace brevanto::server {

TransferTicket::TransferTicket(std::string user, std::string user_folder, TransferProfile profile)
    : user_(std::move(user)),
      user_folder_(std::move(user_folder)),
      profile_(std::move(profile)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw std::runtime_error("no event descriptor for a transfer");
}

void TransferTicket::mark_done() {
  done_ = true;
  uint64_t one = 1;
  ssize_t written = ::write(wake_.get(), &one, sizeof one);
  (void)written;  // the counter only ever grows by one: it cannot overflow
}

bool TransferTicket::attach(int socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  socket_ = socket;
  return true;
}

void TransferTicket::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  socket_ = -1;
}

void TransferTicket::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

int DataPorts::announce(std::shared_ptr<TransferTicket> ticket, int exclude) {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> numbers(low_, high_);
  std::lock_guard<std::mutex> lock(mutex_);
  int port = numbers(random);
  while (tickets_.count(port) || port == exclude) port = numbers(random);
  tickets_[port] = std::move(ticket);
  return port;
}

void DataPorts::withdraw(int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  tickets_.erase(port);
}

std::shared_ptr<TransferTicket> DataPorts::claim(int port, const std::string& user,
                                                 std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = tickets_.find(port);
  // Another user's port is refused like an unknown one: it tells nothing.
  if (found == tickets_.end() || found->second->user() != user) {
    *why = "no agent of yours announced data port " + std::to_string(port);
    return nullptr;
  }
  auto ticket = std::move(found->second);
  tickets_.erase(found);
  return ticket;
}

bool DataPorts::has(int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  return tickets_.count(port) != 0;
}

std::shared_ptr<TransferTicket> DataPorts::claim_from_peer(int port, const std::string& address_key,
                                                           std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = tickets_.find(port);
  if (found == tickets_.end() || found->second->peer_key() != address_key) {
    *why = "no agent announced UDP data port " + std::to_string(port) + " to this address";
    return nullptr;
  }
  auto ticket = std::move(found->second);
  tickets_.erase(found);
  return ticket;
}

}  // namespace brevanto::server
