#pragma once
// What the benchmark programs share: child processes measured with wait4
// (CPU seconds and peak memory of each side), bounded waits, random data
// files, a private temporary folder, and starting brevanto-transfer-server
// and brevanto-engine-drive.
//
// A child made by posix_spawn (vfork and exec) starts its peak memory from
// the benchmark's own, so the benchmarks keep their own memory small.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevanto::bench {

namespace fs = std::filesystem;

constexpr double kMB = 1e6;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Set by SIGINT and SIGTERM once install_interrupt_handlers ran; bounded
// waits end with a Failure when it is set, so cleanup runs on the way out.
extern volatile sig_atomic_t interrupted;
void install_interrupt_handlers();
void throw_if_interrupted();

double now();
std::string load_average();
long number_option(const std::string& name, const std::string& text, long low, long high);
// Reads "--name value" options: `take` gets each option's name and a call that
// gives its value, and says whether it knows the option. The exit status when
// the program should end (--help: 0; a mistake: 2, with the usage on
// standard error), else -1.
int read_options(int argc, char** argv, const char* usage,
                 const std::function<bool(const std::string&, const std::function<std::string()>&)>&
                     take);
std::string mb(double value);  // "12.3"

// Where a child's standard stream goes: a file, or a descriptor of ours.
struct Stream {
  std::string path;
  int fd = -1;
  int flags = 0;
  static Stream file(const fs::path& p, int f) { return {p.string(), -1, f}; }
  static Stream descriptor(int d) { return {"", d, 0}; }
};
extern const int kWriteFlags;
Stream null_in();
Stream log_to(const fs::path& p);  // appended

// A process of ours; wait4 hands its CPU time and peak memory over when it
// ends. An unfinished child is killed when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, Stream in, Stream out, Stream err);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool poll();
  // Waits until the child ends, without a bound (for children that end on
  // their own in a short time).
  void wait();
  // Waits at most `seconds`; false (the child still running) when it did
  // not end in time. Interruption throws after killing the child, unless
  // the wait is part of the cleanup (not `interruptible`).
  bool wait_for_end(double seconds, bool interruptible = true);
  void stop();  // SIGTERM, then SIGKILL after 10 s
  void kill();  // SIGKILL and reap
  pid_t pid() const { return pid_; }
  bool succeeded() const;
  double wall() const { return ended_ - started_; }
  double started() const { return started_; }
  double ended() const { return ended_; }
  double cpu() const;
  double peak_mb() const;
  // True while processes it started are still there to be reaped by it.
  bool has_children() const;

 private:
  bool reap(int flags);

  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
  rusage usage_{};
  double started_ = 0, ended_ = 0;
};

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();
  void close_write();
  void close_read();
  // Hands `text` to the reader and closes our end.
  void send(const std::string& text);
};

// The last lines of a log, indented, for failure reports.
std::string tail(const fs::path& file);

// Runs a short helper command to its end (killed after `bound` seconds); a
// failure ends the benchmark. Cleanup steps run on after an interruption.
void run(const std::vector<std::string>& argv, const fs::path& log, const std::string& input = "",
         double bound = 120, bool interruptible = true);

// Bounded wait: gives up after `seconds` or when `alive` says the process
// that should bring the condition about has gone.
bool wait_for(const std::function<bool()>& condition, Child& alive, double seconds);

// True when a TCP socket listens on `port`, seen from the network namespace
// of process `pid` (0: our own).
bool port_listening(int port, pid_t pid = 0);
int free_port();

// Random bytes (a fixed seed), so that nothing on the way can compress them.
class Filler {
 public:
  void fill(char* data, size_t size);

 private:
  uint64_t state_ = 0x5EED;
};

// A new private file of ours, written whole.
class Output {
 public:
  explicit Output(fs::path p);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();
  void write(const char* data, size_t size);

 private:
  fs::path path_;
  int fd_;
};

// One large file of `bytes` random bytes, written through `filler`.
void write_random_file(const fs::path& file, uint64_t bytes, Filler& filler);
// `count` files "f00000.dat"... of `size` random bytes in `folder`; with
// `stream` set, the same bytes also go into that one file.
void write_small_files(const fs::path& folder, int count, size_t size, Filler& filler,
                       const fs::path& stream = {});

// Bytes of an upload of `name` that reached the server's `folder`: the
// stored file, or the work file it is written to while it arrives.
uint64_t upload_arrived(const fs::path& folder, const std::string& name);

// True when both files hold the same bytes.
bool same_file(const fs::path& a, const fs::path& b);
// True when the folder `copy` holds the same `files` files as `source`.
bool same_folder(const fs::path& source, const fs::path& copy, int files);

// The temporary folder and everything in it go when the benchmark ends.
struct TempFolder {
  fs::path path;
  explicit TempFolder(const fs::path& parent);
  ~TempFolder();
};

// brevanto-transfer-server for one run, with a key and certificate it makes
// on its first start in `work` and the user of `work/users`.
struct ServerSpec {
  fs::path bin;
  fs::path work;                   // server.pem, server.key, users, storage/
  std::vector<std::string> wrap;   // put before the program, e.g. ip netns exec NAME
  std::string listen;              // empty: the server's default
  fs::path storage;                // empty: work/storage
};
// Adds the benchmark's user to `spec.work / "users"`.
void add_server_user(const ServerSpec& spec, const std::string& user, const std::string& password);
// Started and listening on `port` (0: a free port), which receives the port
// it listens on. Stop it after the run, so its figures belong to that run.
std::unique_ptr<Child> start_transfer_server(const ServerSpec& spec, int& port);

// One brevanto-engine-drive run; its standard streams go to `log`.
struct DriveJob {
  fs::path bin;
  std::vector<std::string> wrap;
  std::string host = "127.0.0.1";
  int port = 0;
  fs::path ca;
  std::string user;
  std::string password;
  std::string transport = "tcp";  // tcp, udp or http
  std::string proxy;              // HOST:PORT for the tunnel, or empty
  std::vector<std::string> settings;  // NAME=VALUE engine properties
  std::string direction;          // upload or download
  std::string destination;
  std::vector<std::string> files;
  fs::path log;
  std::vector<std::string> extra;  // further options of brevanto-engine-drive
};
std::unique_ptr<Child> start_drive(const DriveJob& job);

// An emulated link between two network namespaces, <name>-a (10.<net>.0.1)
// and <name>-b (10.<net>.0.2), brought up by scripts/link-emulator with the
// given emulator settings and always taken down again when the object goes.
class EmulatedLink {
 public:
  EmulatedLink(const fs::path& script, const fs::path& emulator, const std::vector<std::string>& settings,
               const fs::path& log);
  ~EmulatedLink();
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;
  // Takes the link down; the emulator's closing counts are in the log.
  void down();
  // The namespaces' name (`--link-name`): two benchmarks on one machine each
  // need their own pair; the addresses may repeat, each pair is a world apart.
  static inline std::string name = "brvlink";
  static std::vector<std::string> in_a() { return {"ip", "netns", "exec", name + "-a"}; }
  static std::vector<std::string> in_b() { return {"ip", "netns", "exec", name + "-b"}; }
  static constexpr const char* kAddressA = "10.77.0.1";
  static constexpr const char* kAddressB = "10.77.0.2";

 private:
  fs::path script_, log_;
  bool up_ = false;
};

// The output of a short command, run to its end within `bound` seconds.
std::string output_of(const std::vector<std::string>& argv, const fs::path& scratch, double bound = 30);

}  // namespace brevanto::bench
