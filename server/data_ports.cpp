/*
 * Hands each announced transfer to a single data channel through a table of port numbers and
 * shared tickets. announce() files a ticket under a random number, and claim() or claim_udp()
 * takes it out again under the same lock, so two channels can't both win it. A UDP channel passes
 * udp_ticket() first, which leaves the entry in place for the later claim. The ticket itself
 * carries the finish signal and the socket that end() shuts down.
 */
#include "server/data_ports.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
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
  bandwidth_limit_.store(profile_.bandwidth_limit);
}

namespace {

// Compared in constant time; an empty secret (no key set) matches nothing.
bool same_secret(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const std::string& TransferTicket::set_peer(std::string address_key, EncryptionMode mode) {
  static const char kDigits[] = "0123456789abcdef";
  unsigned char bytes[kKeyHex / 2];
  // Drawn before any member changes, so a throw leaves the earlier peer, mode and key intact.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random data channel key");
  peer_key_ = std::move(address_key);
  mode_ = mode;
  data_key_.clear();
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xa7 becomes "a7", so 32 bytes give the 64 digits that connect_tag()
    // and proof() split in half.
    data_key_.push_back(kDigits[b >> 4]);
    data_key_.push_back(kDigits[b & 15]);
  }
  return data_key_;
}

void TransferTicket::mark_done() {
  // Set before the wake-up write, so whoever wakes on done_fd() already sees done() as true.
  done_ = true;
  uint64_t one = 1;
  ssize_t written = ::write(wake_.get(), &one, sizeof one);
  (void)written;  // the counter only ever grows by one: it cannot overflow
}

bool TransferTicket::attach(int socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Covers an end() that came before the socket existed: the channel is turned away instead of
  // running with nothing left to stop it.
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
  // Only shuts the connection down; the descriptor stays open, and closing it is left to its
  // owner. After detach() it is -1 and skipped.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

int DataPorts::announce(std::shared_ptr<TransferTicket> ticket, int exclude) {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> numbers(low_, high_);
  std::lock_guard<std::mutex> lock(mutex_);
  // Draws repeat until a number is free, so the range must hold one besides `exclude`.
  int port = numbers(random);
  while (tickets_.count(port) || port == exclude) port = numbers(random);
  tickets_[port] = std::move(ticket);
  return port;
}

void DataPorts::withdraw(int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A number no longer in the table, such as a claimed one, is ignored.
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
  // Moved out first, because the erase destroys the map's own pointer.
  auto ticket = std::move(found->second);
  tickets_.erase(found);
  return ticket;
}

std::shared_ptr<TransferTicket> DataPorts::udp_ticket(int port, const std::string& address_key,
                                                      std::string_view tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = tickets_.find(port);
  if (found == tickets_.end() || found->second->peer_key() != address_key ||
      !same_secret(found->second->connect_tag(), tag))
    return nullptr;
  return found->second;
}

std::shared_ptr<TransferTicket> DataPorts::claim_udp(int port, const std::string& address_key,
                                                     std::string_view tag, std::string_view proof,
                                                     std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = tickets_.find(port);
  // Address and tag are checked again, since the lock was released after udp_ticket() and the
  // entry may have changed. A refusal leaves the ticket in the table.
  if (found == tickets_.end() || found->second->peer_key() != address_key ||
      !same_secret(found->second->connect_tag(), tag) ||
      !same_secret(found->second->proof(), proof)) {
    *why = "no agent announced this UDP data channel";
    return nullptr;
  }
  auto ticket = std::move(found->second);
  tickets_.erase(found);
  return ticket;
}

}  // namespace brevanto::server
