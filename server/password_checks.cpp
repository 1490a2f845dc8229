#include "server/password_checks.h"

#include <algorithm>
#include <thread>

namespace brevanto::server {

int PasswordChecks::default_slots() {
  return std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 2));
}

PasswordChecks::PasswordChecks(int slots) : slots_(std::max(1, slots)) {}

PasswordChecks::Turn::~Turn() {
  if (owner_) owner_->give_back();
}

PasswordChecks::Turn PasswordChecks::take(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (line_.empty() && running_ < slots_) {
    ++running_;
    return Turn(this);
  }
  if (static_cast<int>(line_.size()) >= slots_ * kWaitingPerSlot) return Turn();
  const uint64_t ticket = next_ticket_++;
  line_.push_back(ticket);
  bool turn = changed_.wait_until(lock, deadline,
                                  [&] { return line_.front() == ticket && running_ < slots_; });
  line_.erase(std::find(line_.begin(), line_.end(), ticket));
  // Whoever is first now may find the slot this waiter leaves unused.
  changed_.notify_all();
  if (!turn) return Turn();
  ++running_;
  return Turn(this);
}

int PasswordChecks::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(line_.size());
}

void PasswordChecks::give_back() {
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  changed_.notify_all();
}

}  // namespace brevanto::server
