#pragma once
// Runs the transfer engine in the test process against a transfer server, one
// attempt at a time, the way the transfer library calls it: create the
// session, hand it the previous attempt's restart list, connect, run the
// transfer, then collect the restart list and the statistics. The restart
// list passes from one attempt to the next, so a second attempt resumes what
// the first left. Header and source are compiled into the tests that link
// the engine session library.
//
//   EngineJob job{.direction = "download", .destination = dir, .files = {"in/x"}};
//   job.port = server.port(); job.ca_file = server.ca_file();
//   EngineRun run(job);
//   EngineAttempt first = run.attempt();

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/session/session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

struct file_item;

namespace brevanto::test {

struct EngineJob {
  std::string direction;    // "upload" or "download"
  std::string destination;  // upload: folder on the server; download: local folder
  std::vector<std::string> files;
  std::string encrypt = "strong";
  std::string server = "localhost";  // name in the URL, which the certificate names
  uint16_t port = 0;
  // "yzqwan": control and data channel over UDP; "http": through the HTTP
  // tunnel (allow_http is set).
  std::string scheme = "yzqtcp";
  // When set, the whole URL list instead of the one URL the fields above make.
  std::string url_list;
  std::string user = "alice";
  std::string password = "alice-password";
  std::filesystem::path ca_file;
  // Further engine properties by their short names ("bandwidth_throttle").
  std::map<std::string, std::string> properties;
  // Replaces the engine's file functions (borrowed; nullptr: the defaults).
  const jhx_file_io_interface* file_io = nullptr;
  // The session's file filter: it sees every path an upload walks.
  session_filter_fn filter = nullptr;
};

// The engine's file functions with the writes held once `threshold` bytes
// were written: `reached` opens and the writer waits (bounded) for `release`.
// A test interrupts a receiving engine at a known point this way.
class WriteGate {
 public:
  explicit WriteGate(int64_t threshold);
  const jhx_file_io_interface* table() const { return &table_; }
  Latch reached;
  Latch release;

 private:
  static ssize_t write(void* context, int handle, const void* buffer, size_t size);
  jhx_file_io_interface table_{};
  jhx_file_io_interface defaults_{};
  int64_t threshold_;
  std::atomic<int64_t> written_{0};
};

struct EngineAttempt {
  int completion = -1;
  bool connected = false;
  int files_left = 0;  // items of the restart list neither done nor skipped
  // Paths of the items the engine counted as done (their descriptors' paths).
  std::vector<std::string> done;
  session_stats stats{};
  // Every engine message of the attempt, "<id>: <text>" a line.
  std::string messages;
};

class EngineRun {
 public:
  explicit EngineRun(EngineJob job);
  ~EngineRun();
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  // One attempt; `running` (when set) is called on a thread of its own with
  // the session once it is connected and joined before the session ends.
  EngineAttempt attempt(const std::function<void(session*)>& running = {});
  // Attempts until one succeeds or `attempts` have run; returns the last.
  EngineAttempt until_done(int attempts = 5);
  // The job of the next attempts (a restarted server has a new port).
  EngineJob& job() { return job_; }

 private:
  EngineJob job_;
  file_item* restart_list_ = nullptr;
};

}  // namespace brevanto::test
