#pragma once
// The warnings about refused peers, bounded. A sweep from outside refuses a
// peer for every datagram or connection it sends; one warning each would let
// it fill the disk with the log. The first kBurst refusals of a period are
// written as they come, the rest are only counted, and when the period ends
// one line sums them up by reason, with the number of addresses they came
// from. The info lines about connections that have not logged on (accepted,
// their connect and user lines, closed before their logon) are bounded the
// same way, with an allowance of their own, so that a flood of connections
// that come and go costs the log a few lines a period, not some 400 bytes a
// connection; those of an address that logged on lately are all written.
// Safe to use from every connection's thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace logger {
class logger;
}

namespace brevanto::server {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 10;
  // Info lines about peers before their logon written a period.
  static constexpr int kNoteBurst = 50;
  static constexpr std::chrono::seconds kPeriod{10};
  // Distinct addresses a summary counts; beyond them it says "at least".
  static constexpr size_t kMaxAddresses = 1024;

  explicit RefusalLog(std::chrono::milliseconds period = kPeriod);
  // Writes what the last period left unsaid.
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // `line` as a warning of `logger_name`, or only counted once this
  // period's burst is spent. `address_key` is what the summary counts
  // addresses by, `reason` what it counts refusals by: a fixed text, never
  // one a peer chooses (a user name, a port).
  void refused(std::string_view logger_name, std::string_view address_key, std::string_view reason,
               const std::string& line);
  // `line` as an info line of `logger_name` about a peer that has not logged
  // on, or only counted once this period's allowance is spent.
  void noted(std::string_view logger_name, std::string_view address_key, const std::string& line);
  // Tells the addresses whose lines go past the allowance (a logon of theirs
  // came lately); set once, before the first line.
  void set_known(std::function<bool(const std::string& address_key)> known) {
    known_ = std::move(known);
  }
  // Ends a period that is over; for a thread that wakes now and then anyway,
  // so that the summary comes without waiting for the next refusal.
  void tick();

 private:
  // One allowance of lines a period: what was written, and the addresses of
  // what was left out.
  struct Allowance {
    int written = 0;
    std::set<std::string> addresses;
    bool more_addresses = false;
    // Whether a line of `address_key` may be written now (else it is counted).
    bool take(int burst, std::string_view address_key);
    // " from [at least ]<m> address[es]".
    std::string from() const;
    void clear();
  };
  void roll_over(Clock::time_point now);  // mutex_ held

  const std::chrono::milliseconds period_;
  std::function<bool(const std::string&)> known_;
  std::mutex mutex_;
  Clock::time_point started_;
  Allowance refusals_;
  std::map<std::string, long> suppressed_;  // by reason
  Allowance notes_;
  long notes_left_out_ = 0;
};

}  // namespace brevanto::server
