#pragma once
// How many password checks the whole server runs at once. Each costs a full
// key derivation (about a fifth of a processor second at the default count);
// a peer that brings a new address to every try is not slowed by the failed
// logons of its addresses, and unbounded it would take every processor and
// keep real users waiting. So at most `slots` checks run at once, at most
// kWaitingPerSlot times as many wait for their turn, in order of arrival,
// and a check beyond those is refused at once, before any work is done for it.
// Safe to use from every thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace brevanto::server {

class PasswordChecks {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kWaitingPerSlot = 4;

  // Half the processors, at least 2: what the server uses without a setting.
  static int default_slots();

  explicit PasswordChecks(int slots);
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // A running check; its slot is given back when it goes.
  class Turn {
   public:
    explicit Turn(PasswordChecks* owner = nullptr) : owner_(owner) {}
    Turn(Turn&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    PasswordChecks* owner_;
  };

  // A slot, after waiting in line until `deadline` at most; an empty turn
  // when the line is full or the deadline passed: refuse the logon as busy.
  Turn take(Clock::time_point deadline);
  // Checks waiting for their turn now.
  int waiting();

 private:
  void give_back();

  const int slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  uint64_t next_ticket_ = 0;
  std::deque<uint64_t> line_;  // waiting tickets, first come first
};

}  // namespace brevanto::server
