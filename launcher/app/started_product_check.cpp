/*
 * Judges a freshly started product in two stages that share one set of pidfds. First the three
 * processes are found and held; then, unless switched off, a probe is repeated over the local link
 * until a session is acknowledged or the time bound passes. Last comes the settling wait, in which
 * no process may end. Answers cross from the link's thread to the caller's through a mutex-guarded
 * slot. Each stage returns an empty string for success or the reason for failure, and the first
 * reason ends the check.
 */
#include "launcher/app/started_product_check.h"

#include <json/json.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "foundation/format/json_forms.h"
#include "foundation/module/process_names.h"
#include "framework/link/agent_command.h"
#include "framework/process_control/linux_process_finder.h"
#include "launcher/app/ws_launcher_connector.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long one request waits for its acknowledgement, and the pause after
// a refusal or a failed connection attempt.
constexpr std::chrono::milliseconds kAnswerWait{2000};
constexpr std::chrono::milliseconds kRefusedPause{200};
constexpr std::chrono::milliseconds kConnectPause{500};

// Clamped at zero because poll takes a negative timeout as "wait forever", and a deadline already
// passed must not turn into that.
std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

std::string millisecondsSince(Clock::time_point start) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The three processes, each held by a pidfd.
class WatchedProcesses {
 public:
  WatchedProcesses() = default;
  // The destructor closes the descriptors, so a copy would close the same numbers a second time,
  // by then perhaps reused for something else.
  WatchedProcesses(const WatchedProcesses&) = delete;
  WatchedProcesses& operator=(const WatchedProcesses&) = delete;
  ~WatchedProcesses() {
    for (const Entry& entry : entries_) ::close(entry.fd);
  }

  // Empty when each of the three runs once from the install folder.
  std::string open(const LinuxProcessFinder& finder) {
    for (const char* name :
         {process_names::kClient, process_names::kUser, process_names::kWatchdog}) {
      const std::vector<pid_t> pids = finder.getPids(fileops::FilePath(name));
      if (pids.size() != 1) {
        return std::string(name) + (pids.empty() ? " is not running" : " runs more than once");
      }
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pids[0], 0));
      if (fd < 0) return std::string("cannot watch ") + name + ": " + std::strerror(errno);
      // Stored before the second lookup, so that the destructor closes the descriptor on the early
      // return below too.
      entries_.push_back({name, fd});
      // Found before its descriptor was taken: it must still be the one found.
      const std::vector<pid_t> again = finder.getPids(fileops::FilePath(name));
      // Between the lookup and pidfd_open the process could have ended and its id gone to a
      // stranger. Finding the id again by name after the descriptor is held rules that out.
      if (std::find(again.begin(), again.end(), pids[0]) == again.end())
        return std::string(name) + " ended at once";
    }
    return {};
  }

  // The name of a process that has ended, waiting up to `wait` for one to
  // end; empty when all still run.
  std::string ended(std::chrono::milliseconds wait) const {
    // Built afresh in the order of entries_, so index i means the same process in both. If several
    // have ended, the first in that order is named. A pidfd becomes readable when its process
    // ends, and stays so, which lets a later call still report it.
    std::vector<pollfd> fds;
    for (const Entry& entry : entries_) fds.push_back({entry.fd, POLLIN, 0});
    const auto deadline = Clock::now() + wait;
    while (true) {
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left(deadline).count()));
      if (ready > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents != 0) return entries_[i].name;
        }
      }
      // A signal interrupts poll with EINTR; the loop then polls again with the time that remains,
      // not the full wait. With a wait of zero, this is a single look without blocking.
      if (ready == 0 || (ready < 0 && errno != EINTR) || left(deadline).count() == 0) return {};
    }
  }

 private:
  // name is not owned: it points at the process_names constants handed in by open.
  struct Entry {
    const char* name;
    int fd;
  };
  std::vector<Entry> entries_;
};

// The acknowledgements BrevantoClient sends, as the link's thread hands them.
struct Answers {
  std::mutex mutex;
  std::condition_variable arrived;
  std::string last;  // the type of the last one not yet taken

  // Runs on the link's thread. Text that is not a JSON object with a string type, and messages of
  // other types, are dropped without waking the waiter.
  void put(const std::string& text) {
    Json::Value message;
    if (!json_forms::parse(text, message) || !message.isObject() || !message["type"].isString()) {
      return;
    }
    const std::string type = message["type"].asString();
    if (type != link_words::kInteractiveRequestOk && type != link_words::kInteractiveRequestFailed)
      return;
    std::lock_guard<std::mutex> lock(mutex);
    // One slot, not a queue: a newer acknowledgement replaces one not yet taken. One that arrives
    // after its take gave up stays here and is returned by the next take.
    last = type;
    arrived.notify_all();
  }
  // The next acknowledgement within `wait`, empty when none came.
  std::string take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate returns at once when an answer is already there, and sees through spurious
    // wakeups.
    arrived.wait_for(lock, wait, [this] { return !last.empty(); });
    std::string type;
    // The swap hands out the answer and empties the slot in one step under the lock, so no answer
    // is taken twice.
    type.swap(last);
    return type;
  }
};

// Asks BrevantoClient until it acknowledges with a BrevantoUser session;
// empty then, else why not.
std::string awaitUserSession(const std::function<std::uint16_t()>& port,
                             const WatchedProcesses& watched, Clock::time_point started,
                             Clock::time_point deadline) {
  // Shared with the handler, so the slot lives as long as the handler that writes to it.
  auto answers = std::make_shared<Answers>();
  WSLauncherConnector connector;
  connector.setMessageHandler([answers](const std::string& text) { answers->put(text); });
  WSLauncherConnector::Attempts attempts;
  // A single attempt per run, so that this loop regains control and looks at the processes between
  // attempts.
  attempts.count = 1;
  attempts.pause = std::chrono::milliseconds(0);
  connector.setAttempts(attempts);
  connector.init(port, "");
  connector.start();
  Json::Value probe(Json::objectValue);
  probe["type"] = "cmd";
  probe["cmd"] = link_words::kInteractiveRequest;
  probe["params"] = "";
  std::string last = "no connection to BrevantoClient";
  while (left(deadline).count() > 0) {
    const std::string gone = watched.ended(std::chrono::milliseconds(0));
    if (!gone.empty()) {
      return gone + " ended " + millisecondsSince(started) +
             " ms after the start, before BrevantoClient answered with a BrevantoUser session";
    }
    if (connector.getState() != CONNECTED && !connector.run()) {
      // Used as a pause that is cut short when a process ends. The result is dropped because the
      // top of the loop asks again and words the reason.
      watched.ended(std::min(kConnectPause, left(deadline)));
      continue;
    }
    connector.sendJson(probe);
    // No further pause follows a missing answer: this wait, up to 2000 ms, has already spaced the
    // probes.
    const std::string answer = answers->take(std::min(kAnswerWait, left(deadline)));
    if (answer == link_words::kInteractiveRequestOk) return {};
    if (answer == link_words::kInteractiveRequestFailed) {
      last = "no BrevantoUser session with BrevantoClient";
      watched.ended(std::min(kRefusedPause, left(deadline)));
    } else {
      last = "BrevantoClient did not answer";
    }
  }
  // Reports the latest obstacle, for example "BrevantoClient did not answer within 40010 ms of the
  // start".
  return last + " within " + millisecondsSince(started) + " ms of the start";
}

}  // namespace

StartedProductCheck::StartedProductCheck(std::shared_ptr<const AppEnvironment> environment,
                                         std::function<std::uint16_t()> port, Options options)
    : environment_(std::move(environment)),
      port_(std::move(port)),
      options_(options),
      logger_(logger::getLogger("UpdateFileValidator")) {}

std::string StartedProductCheck::run() {
  const auto started = Clock::now();
  WatchedProcesses watched;
  std::string error = watched.open(LinuxProcessFinder(environment_->getLauncherBundlePath()));
  if (!error.empty()) return error;
  if (options_.linkAnswer) {
    // The bound counts from before the processes were looked up, so the time that took is part of
    // it.
    error = awaitUserSession(port_, watched, started, started + options_.bound);
    if (!error.empty()) return error;
    if (logger_->isEnabled(logger::INFO)) {
      logger_->info("The new version's BrevantoClient answered with a BrevantoUser session after ",
                    millisecondsSince(started), " ms");
    }
  }
  // Counted from here, not from the start: an answer after 12000 ms and a settle of 5000 ms end
  // the check at about 17000 ms.
  const std::string gone = watched.ended(options_.settle);
  if (!gone.empty()) return gone + " ended " + millisecondsSince(started) + " ms after the start";
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info("The new version's processes are up ", millisecondsSince(started),
                  " ms after the start");
  }
  return {};
}
