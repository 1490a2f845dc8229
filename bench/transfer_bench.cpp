// brevanto-bench-transfer: end-to-end throughput, CPU time and peak memory of
// uploads and downloads over loopback in encryption mode "strong", set beside
// the same bytes through openssl s_server/s_client (the TLS ceiling) and
// rsync over ssh (what a user would run instead).
//
// Every side is a process of its own and is waited for with wait4, so the
// figures are the kernel's: user+system CPU and the largest resident set of
// the process and the children it waited for. Each server is started for one
// run and stopped after it, so its figures cover that run alone.
//
//   brevanto-bench-transfer            1 GiB and 10,000 files of 4 KiB
//   brevanto-bench-transfer --quick    64 MiB and 1,000 files

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "brevanto-bench-transfer";
constexpr char kUser[] = "bench";
constexpr char kSuite[] = "TLS_AES_256_GCM_SHA384";
constexpr double kMB = 1e6;

volatile sig_atomic_t interrupted = 0;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  uint64_t large_bytes = uint64_t{1} << 30;
  int files = 10000;
  size_t file_bytes = 4096;
  fs::path server_bin = BREVANTO_SERVER_BIN;
  fs::path drive_bin = BREVANTO_DRIVE_BIN;
  fs::path temp_parent = fs::temp_directory_path();
  bool rsync = true;
};

const char kUsage[] =
    "Usage: brevanto-bench-transfer [options]\n"
    "Uploads and downloads one large file and many small ones through a local\n"
    "brevanto-transfer-server, openssl s_server/s_client and rsync over ssh, and\n"
    "prints rate, CPU seconds and peak memory of both sides.\n"
    "  --large-mib N    size of the large file in MiB (default 1024)\n"
    "  --files N        number of small files (default 10000)\n"
    "  --file-kib N     size of each small file in KiB (default 4)\n"
    "  --quick          --large-mib 64 --files 1000\n"
    "  --tmp DIR        where the temporary folder goes (default: TMPDIR or /tmp)\n"
    "  --no-rsync       leave out rsync over ssh\n"
    "  --server-bin P   brevanto-transfer-server to run\n"
    "  --drive-bin P    brevanto-engine-drive to run\n";

long number_option(const std::string& name, const std::string& text, long low, long high) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < low || value > high)
    throw Failure(name + " takes a number from " + std::to_string(low) + " to " +
                  std::to_string(high));
  return value;
}

Options parse_options(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--large-mib") {
      options.large_bytes = static_cast<uint64_t>(number_option(arg, value(), 1, 65536)) << 20;
    } else if (arg == "--files") {
      options.files = static_cast<int>(number_option(arg, value(), 1, 1000000));
    } else if (arg == "--file-kib") {
      options.file_bytes = static_cast<size_t>(number_option(arg, value(), 1, 1024)) << 10;
    } else if (arg == "--quick") {
      options.large_bytes = uint64_t{64} << 20;
      options.files = 1000;
    } else if (arg == "--tmp") {
      options.temp_parent = value();
    } else if (arg == "--no-rsync") {
      options.rsync = false;
    } else if (arg == "--server-bin") {
      options.server_bin = value();
    } else if (arg == "--drive-bin") {
      options.drive_bin = value();
    } else {
      throw Failure("unknown option " + arg);
    }
  }
  return options;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Where a child's standard stream goes: a file, or a descriptor of ours.
struct Stream {
  std::string path;
  int fd = -1;
  int flags = O_RDONLY;
  static Stream file(const fs::path& p, int f) { return {p.string(), -1, f}; }
  static Stream descriptor(int d) { return {"", d, 0}; }
};

const int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC;

// A process of ours; wait4 hands its CPU time and peak memory over when it
// ends. An unfinished child is killed when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, Stream in, Stream out, Stream err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    Stream streams[] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
      const Stream& s = streams[target];
      if (s.fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, s.fd, target);
      else
        posix_spawn_file_actions_addopen(&actions, target, s.path.c_str(), s.flags, 0600);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    started_ = now();
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw Failure("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!done_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  bool poll() { return done_ || reap(WNOHANG); }
  void wait() {
    while (!done_) reap(0);
  }
  void stop() {
    if (!done_) ::kill(pid_, SIGTERM);
    wait();
  }
  bool succeeded() const { return done_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  double wall() const { return ended_ - started_; }
  double started() const { return started_; }
  double ended() const { return ended_; }
  double cpu() const {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage_.ru_utime) + seconds(usage_.ru_stime);
  }
  double peak_mb() const { return static_cast<double>(usage_.ru_maxrss) * 1024 / kMB; }

  // True while processes it started are still there to be reaped by it.
  bool has_children() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                     "/children");
    std::string first;
    return static_cast<bool>(in >> first);
  }

 private:
  bool reap(int flags) {
    int status = 0;
    pid_t got = ::wait4(pid_, &status, flags, &usage_);
    if (got == pid_) {
      done_ = true;
      status_ = status;
      ended_ = now();
    } else if (got < 0 && errno != EINTR) {
      done_ = true;  // not ours to wait for: counts as failed
      status_ = -1;
      ended_ = now();
    }
    return done_;
  }

  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
  rusage usage_{};
  double started_ = 0, ended_ = 0;
};

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_write();
    if (read_end >= 0) ::close(read_end);
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  // Hands `text` to the reader and closes our end.
  void send(const std::string& text) {
    if (!text.empty() &&
        ::write(write_end, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw Failure("cannot write to a child");
    close_write();
  }
};

Stream null_in() { return Stream::file("/dev/null", O_RDONLY); }
Stream log_to(const fs::path& p) { return Stream::file(p, kWriteFlags | O_APPEND); }

std::string tail(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string text;
  for (size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i)
    text += "    " + lines[i] + "\n";
  return text;
}

// Runs a short helper command to its end; a failure ends the benchmark.
void run(const std::vector<std::string>& argv, const fs::path& log, const std::string& input = "") {
  Pipe in;
  Child child(argv, Stream::descriptor(in.read_end), log_to(log), log_to(log));
  in.close_read();
  in.send(input);
  child.wait();
  if (!child.succeeded()) throw Failure(argv[0] + " failed:\n" + tail(log));
}

// Bounded wait: gives up after `seconds` or when `alive` says the process
// that should bring the condition about has gone.
bool wait_for(const std::function<bool()>& condition, Child& alive, double seconds) {
  double deadline = now() + seconds;
  while (now() < deadline) {
    if (condition()) return true;
    if (alive.poll()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

bool port_listening(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
        return true;
    }
  }
  return false;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw Failure("no free port");
  ::close(fd);
  return ntohs(address.sin_port);
}

// Random bytes, so that nothing on the way can compress them.
class Filler {
 public:
  void fill(char* data, size_t size) {
    for (size_t i = 0; i < size; i += 8) {
      state_ += 0x9E3779B97F4A7C15ull;
      uint64_t z = state_;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      std::memcpy(data + i, &z, std::min<size_t>(8, size - i));
    }
  }

 private:
  uint64_t state_ = 0x5EED;
};

// A new private file of ours, written whole.
class Output {
 public:
  explicit Output(fs::path p)
      : path_(std::move(p)),
        fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw Failure("cannot create " + path_.string());
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { ::close(fd_); }
  void write(const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Failure("cannot write " + path_.string());
      done += static_cast<size_t>(n);
    }
  }

 private:
  fs::path path_;
  int fd_;
};

// True when both files hold the same bytes.
bool same_file(const fs::path& a, const fs::path& b) {
  struct File {
    int fd;
    explicit File(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
      if (fd >= 0) ::close(fd);
    }
    // Fills `buffer` unless the file ends first; the count read, or -1.
    ssize_t read(char* buffer, size_t size) const {
      size_t got = 0;
      while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      return static_cast<ssize_t>(got);
    }
  } x(a), y(b);
  if (x.fd < 0 || y.fd < 0) return false;
  static std::vector<char> bx(1 << 20), by(1 << 20);
  while (true) {
    ssize_t nx = x.read(bx.data(), bx.size()), ny = y.read(by.data(), by.size());
    if (nx < 0 || nx != ny) return false;
    if (nx == 0) return true;
    if (std::memcmp(bx.data(), by.data(), static_cast<size_t>(nx)) != 0) return false;
  }
}

// One set of data: the large file, or the folder of small files.
struct DataSet {
  std::string name;
  fs::path source;  // the file or the folder
  fs::path stream;  // the same bytes as one file, for the TLS ceiling
  uint64_t bytes = 0;
  int files = 0;
  // Whether `copy` (the file, or the folder) holds the same bytes as `source`.
  bool same(const fs::path& copy) const {
    if (!fs::is_directory(source)) return same_file(source, copy);
    int count = 0;
    for (const auto& entry : fs::directory_iterator(source)) {
      if (!same_file(entry.path(), copy / entry.path().filename())) return false;
      count++;
    }
    return count == files &&
           std::distance(fs::directory_iterator(copy), fs::directory_iterator()) == files;
  }
};

struct Result {
  std::string set, tool, direction;
  const DataSet* data = nullptr;
  bool ok = false;
  double wall = 0;
  double client_cpu = 0, server_cpu = 0;
  double client_mb = 0, server_mb = 0;
  double rate() const { return ok && wall > 0 ? static_cast<double>(data->bytes) / kMB / wall : 0; }
  double files_per_second() const { return ok && wall > 0 ? data->files / wall : 0; }
};

void take_figures(Result& r, const Child& client, const Child& server) {
  r.client_cpu = client.cpu();
  r.server_cpu = server.cpu();
  r.client_mb = client.peak_mb();
  r.server_mb = server.peak_mb();
}

class Bench {
 public:
  Bench(Options options, fs::path work) : o_(std::move(options)), work_(std::move(work)) {
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr) throw Failure("who am I?");
    login_ = pw->pw_name;
  }

  void prepare() {
    fs::create_directories(work_ / "data");
    std::vector<char> buffer(1 << 20);
    Filler filler;

    large_ = {"large", work_ / "data" / "large.bin", work_ / "data" / "large.bin", o_.large_bytes,
              1};
    Output large(large_.source);
    for (uint64_t done = 0; done < o_.large_bytes; done += buffer.size()) {
      filler.fill(buffer.data(), buffer.size());
      large.write(buffer.data(),
                  static_cast<size_t>(std::min<uint64_t>(buffer.size(), o_.large_bytes - done)));
    }

    // File by file: children start from this program's peak memory (see
    // print_table), so it stays small.
    small_ = {"small", work_ / "data" / "small", work_ / "data" / "small-stream.bin",
              static_cast<uint64_t>(o_.files) * o_.file_bytes, o_.files};
    fs::create_directory(small_.source);
    Output stream(small_.stream);
    for (int i = 0; i < o_.files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%05d.dat", i);
      filler.fill(buffer.data(), o_.file_bytes);
      Output(small_.source / name).write(buffer.data(), o_.file_bytes);
      stream.write(buffer.data(), o_.file_bytes);
    }

    run({o_.server_bin.string(), "--add-user", kUser, "--users", (work_ / "users").string()},
        work_ / "setup.log", password_ + "\n");
  }

  std::vector<Result> run_all() {
    std::vector<Result> results;
    for (const DataSet* set : {&large_, &small_}) {
      std::printf("-- %s: %s\n", set->name.c_str(), describe(*set).c_str());
      std::fflush(stdout);
      auto add = [&](Result r) {
        results.push_back(std::move(r));
        if (interrupted) throw Failure("interrupted");
      };
      add(brevanto(*set, "upload"));
      add(brevanto(*set, "download"));
      fs::remove_all(work_ / "storage");
      add(tls_ceiling(*set));
      if (o_.rsync) {
        add(rsync(*set, "upload"));
        add(rsync(*set, "download"));
      }
    }
    return results;
  }

  std::string describe(const DataSet& set) const {
    char text[96];
    if (set.files == 1)
      std::snprintf(text, sizeof text, "one file of %.1f MB", static_cast<double>(set.bytes) / kMB);
    else
      std::snprintf(text, sizeof text, "%d files of %zu bytes", set.files, o_.file_bytes);
    return text;
  }

 private:
  void progress(const Result& r) {
    std::printf("   %-26s %-9s %s %.2f s\n", r.tool.c_str(), r.direction.c_str(),
                r.ok ? "done in" : "FAILED after", r.wall);
    std::fflush(stdout);
  }

  // A brevanto-transfer-server on a free port, with the storage kept between
  // its runs and the certificate it made on its first start.
  std::unique_ptr<Child> start_server(int& port) {
    fs::create_directories(work_ / "storage");
    fs::remove(work_ / "server.out");
    auto server = std::make_unique<Child>(
        std::vector<std::string>{
            o_.server_bin.string(), "--generate-key", "--cert", (work_ / "server.pem").string(),
            "--key", (work_ / "server.key").string(), "--users", (work_ / "users").string(),
            "--storage-root", (work_ / "storage").string(), "--server-name", "localhost", "--port",
            "0"},
        null_in(), Stream::file(work_ / "server.out", kWriteFlags), log_to(work_ / "server.log"));
    port = 0;
    auto listening = [&] {
      std::ifstream in(work_ / "server.out");
      std::string line;
      if (!std::getline(in, line)) return false;
      size_t colon = line.rfind(':');
      if (colon == std::string::npos) return false;
      port = std::atoi(line.c_str() + colon + 1);
      return port > 0;
    };
    if (!wait_for(listening, *server, 30))
      throw Failure("brevanto-transfer-server did not start:\n" + tail(work_ / "server.log"));
    return server;
  }

  Result brevanto(const DataSet& set, const std::string& direction) {
    Result r{set.name, "brevanto (strong)", direction, &set};
    int port = 0;
    auto server = start_server(port);
    fs::path down = work_ / "down-brevanto";
    std::vector<std::string> argv = {o_.drive_bin.string(),
                                     "--port",
                                     std::to_string(port),
                                     "--server",
                                     "localhost",
                                     "--ca",
                                     (work_ / "server.pem").string(),
                                     "--user",
                                     kUser,
                                     "--attempts",
                                     "1",
                                     "--no-progress",
                                     direction};
    if (direction == "upload") {
      argv.insert(argv.end(), {"/bench", set.source.string()});
    } else {
      fs::create_directories(down);
      argv.insert(argv.end(), {down.string(), "bench/" + set.source.filename().string()});
    }
    Pipe in;
    fs::path log = work_ / ("drive-" + set.name + "-" + direction + ".log");
    Child client(argv, Stream::descriptor(in.read_end), log_to(log), log_to(log));
    in.close_read();
    in.send(password_ + "\n");
    client.wait();
    server->stop();
    r.wall = client.wall();
    take_figures(r, client, *server);
    fs::path copy = direction == "upload"
                        ? work_ / "storage" / kUser / "bench" / set.source.filename()
                        : down / "bench" / set.source.filename();
    r.ok = client.succeeded() && set.same(copy);
    if (!r.ok)
      std::printf("   brevanto %s failed or delivered other bytes (%s):\n%s", direction.c_str(),
                  copy.c_str(), tail(log).c_str());
    if (direction == "download") fs::remove_all(down);
    progress(r);
    return r;
  }

  // The same bytes from s_client to s_server, which hands them to a pipe we
  // count, as the transfer server hands them to a file.
  Result tls_ceiling(const DataSet& set) {
    Result r{set.name, "openssl s_client>s_server", "upload", &set};
    int port = free_port();
    Pipe quiet_in, out;  // s_server's input stays open and silent
    std::atomic<uint64_t> received{0};
    std::atomic<double> arrived{0};
    std::thread counter([&] {
      std::vector<char> buffer(1 << 20);
      for (ssize_t n; (n = ::read(out.read_end, buffer.data(), buffer.size())) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if ((received += static_cast<uint64_t>(n)) == set.bytes) arrived = now();
      }
    });
    struct Join {
      Pipe& out;
      std::thread& counter;
      ~Join() {
        out.close_write();
        counter.join();
      }
    } join{out, counter};
    fs::path log = work_ / ("openssl-" + set.name + ".log");
    Child server({"openssl", "s_server", "-quiet", "-naccept", "1", "-accept",
                  "127.0.0.1:" + std::to_string(port), "-cert", (work_ / "server.pem").string(),
                  "-key", (work_ / "server.key").string(), "-tls1_3", "-ciphersuites", kSuite},
                 Stream::descriptor(quiet_in.read_end), Stream::descriptor(out.write_end),
                 log_to(log));
    out.close_write();
    if (!wait_for([&] { return port_listening(port); }, server, 30))
      throw Failure("openssl s_server did not start:\n" + tail(log));
    // -nocommands: a line of the data starting with Q, R or K would
    // otherwise end the connection or renegotiate.
    Child client({"openssl", "s_client", "-quiet", "-no_ign_eof", "-nocommands", "-connect",
                  "127.0.0.1:" + std::to_string(port), "-servername", "localhost", "-tls1_3",
                  "-ciphersuites", kSuite},
                 Stream::file(set.stream, O_RDONLY), Stream::file("/dev/null", O_WRONLY),
                 log_to(log));
    client.wait();
    wait_for([&] { return received == set.bytes; }, server, 30);
    server.stop();
    r.wall = std::max(client.ended(), arrived.load()) - client.started();
    take_figures(r, client, server);
    r.ok = client.succeeded() && received == set.bytes;
    if (!r.ok)
      std::printf("   openssl received %llu of %llu bytes:\n%s",
                  static_cast<unsigned long long>(received.load()),
                  static_cast<unsigned long long>(set.bytes), tail(log).c_str());
    progress(r);
    return r;
  }

  void prepare_ssh() {
    if (ssh_ready_) return;
    fs::path dir = work_ / "ssh";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    fs::path log = work_ / "ssh-setup.log";
    for (const char* key : {"host_key", "client_key"})
      run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()}, log);
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    fs::create_directory(dir / "home");
    std::ofstream config(dir / "sshd_config");
    config << "ListenAddress 127.0.0.1\n"
           << "HostKey " << (dir / "host_key").string() << "\n"
           << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
           << "PidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
           // The remote shell would otherwise run the account's startup
           // files, which cost seconds here and are no part of rsync.
           << "SetEnv HOME=" << (dir / "home").string() << "\n";
    // sshd started as root wants its privilege separation folder, which only
    // the init system makes.
    if (::getuid() == 0 && !fs::exists("/run/sshd")) fs::create_directory("/run/sshd");
    for (const char* candidate : {"/usr/sbin/sshd", "/sbin/sshd"})
      if (fs::exists(candidate)) sshd_ = candidate;
    if (sshd_.empty()) throw Failure("no sshd; scripts/install-deps installs openssh-server");
    ssh_ready_ = true;
  }

  Result rsync(const DataSet& set, const std::string& direction) {
    prepare_ssh();
    Result r{set.name, "rsync over ssh", direction, &set};
    fs::path dir = work_ / "ssh";
    int port = free_port();
    fs::path log = work_ / ("rsync-" + set.name + "-" + direction + ".log");
    Child server({sshd_.string(), "-D", "-e", "-f", (dir / "sshd_config").string(), "-p",
                  std::to_string(port)},
                 null_in(), log_to(log), log_to(log));
    if (!wait_for([&] { return port_listening(port); }, server, 30))
      throw Failure("sshd did not start:\n" + tail(log));
    std::string ssh = "ssh -F /dev/null -p " + std::to_string(port) + " -i " +
                      (dir / "client_key").string() +
                      " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no"
                      " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
    fs::path up = work_ / "up-rsync", down = work_ / "down-rsync";
    std::string remote = login_ + "@127.0.0.1:";
    std::vector<std::string> argv = {"rsync", "-a", "-e", ssh};
    if (direction == "upload") {
      fs::create_directories(up);
      argv.insert(argv.end(), {set.source.string(), remote + up.string() + "/"});
    } else {
      fs::create_directories(down);
      argv.insert(argv.end(),
                  {remote + (up / set.source.filename()).string(), down.string() + "/"});
    }
    Child client(argv, null_in(), log_to(log), log_to(log));
    client.wait();
    // The connection's processes count for the server once sshd has reaped them.
    wait_for([&] { return !server.has_children(); }, server, 10);
    server.stop();
    r.wall = client.wall();
    take_figures(r, client, server);
    fs::path copy = (direction == "upload" ? up : down) / set.source.filename();
    r.ok = client.succeeded() && set.same(copy);
    if (!r.ok) std::printf("   rsync %s failed:\n%s", direction.c_str(), tail(log).c_str());
    if (direction == "download") {
      fs::remove_all(up);
      fs::remove_all(down);
    }
    progress(r);
    return r;
  }

  Options o_;
  fs::path work_;
  std::string login_;
  std::string password_ = "bench-" + std::to_string(::getpid());
  DataSet large_, small_;
  bool ssh_ready_ = false;
  fs::path sshd_;
};

std::string mb(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A child made by posix_spawn (vfork and exec) starts its peak memory from
// this program's, so that peak is the floor under every memory figure.
void print_table(const std::vector<Result>& results) {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  std::printf("\nmemory figures include this program's own peak of %.1f MB as a floor\n",
              static_cast<double>(self.ru_maxrss) * 1024 / kMB);
  std::printf("\n%-6s %-26s %-9s %8s %8s %8s %10s %10s %10s %10s\n", "set", "tool", "direction",
              "seconds", "MB/s", "files/s", "client CPU", "server CPU", "client MB", "server MB");
  for (const Result& r : results) {
    if (!r.ok) {
      std::printf("%-6s %-26s %-9s   FAILED\n", r.set.c_str(), r.tool.c_str(), r.direction.c_str());
      continue;
    }
    char files[16] = "-";  // a rate of files says nothing for one file
    if (r.data->files > 1) std::snprintf(files, sizeof files, "%.0f", r.files_per_second());
    std::printf("%-6s %-26s %-9s %8.2f %8.1f %8s %10.2f %10.2f %10.1f %10.1f\n", r.set.c_str(),
                r.tool.c_str(), r.direction.c_str(), r.wall, r.rate(), files, r.client_cpu,
                r.server_cpu, r.client_mb, r.server_mb);
  }
}

const Result* find(const std::vector<Result>& results, const std::string& set,
                   const std::string& tool_prefix, const std::string& direction) {
  for (const Result& r : results)
    if (r.set == set && r.tool.rfind(tool_prefix, 0) == 0 && r.direction == direction) return &r;
  return nullptr;
}

// Prints each target with the figures it is judged on; false when one is missed.
bool print_targets(const std::vector<Result>& results) {
  std::printf("\n%-52s %-44s %s\n", "target", "measured", "met");
  bool all = true;
  auto line = [&](const std::string& target, const std::string& measured, std::optional<bool> met) {
    std::printf("%-52s %-44s %s\n", target.c_str(), measured.c_str(),
                !met   ? "n/a"
                : *met ? "yes"
                       : "NO");
    if (met && !*met) all = false;
  };
  const Result* ceiling = find(results, "large", "openssl", "upload");
  for (const char* direction : {"upload", "download"}) {
    const Result* ours = find(results, "large", "brevanto", direction);
    std::string target = std::string("large ") + direction + ": at least 60 % of the TLS ceiling";
    if (ours == nullptr || ceiling == nullptr || !ours->ok || !ceiling->ok) {
      line(target, "not measured", std::nullopt);
      continue;
    }
    double share = ours->rate() / ceiling->rate();
    line(target,
         mb(ours->rate()) + " of " + mb(ceiling->rate()) + " MB/s = " + mb(share * 100) + " %",
         share >= 0.6);
  }
  for (const char* set : {"large", "small"}) {
    for (const char* direction : {"upload", "download"}) {
      const Result* ours = find(results, set, "brevanto", direction);
      const Result* theirs = find(results, set, "rsync", direction);
      std::string target = std::string(set) + " " + direction + ": faster than rsync over ssh";
      if (ours == nullptr || theirs == nullptr || !ours->ok || !theirs->ok) {
        line(target, "not measured", std::nullopt);
        continue;
      }
      char text[64];
      std::snprintf(text, sizeof text, "%.2f s against %.2f s", ours->wall, theirs->wall);
      line(target, text, ours->wall < theirs->wall);
    }
  }
  double client = 0, server = 0;
  bool measured = false;
  for (const Result& r : results) {
    if (r.tool.rfind("brevanto", 0) != 0 || !r.ok) continue;
    measured = true;
    client = std::max(client, r.client_mb);
    server = std::max(server, r.server_mb);
  }
  if (!measured) {
    line("peak memory under 100 MB per side", "not measured", std::nullopt);
  } else {
    line("peak memory under 100 MB: client (engine)", mb(client) + " MB", client < 100);
    line("peak memory under 100 MB: brevanto-transfer-server", mb(server) + " MB", server < 100);
  }
  for (const Result& r : results)
    if (!r.ok) all = false;
  return all;
}

// One core's AES-256-GCM rate on 16 KiB records, in MB/s (0 when unknown):
// how far the TLS ceiling is from the cipher itself.
double cipher_rate(const fs::path& work) {
  fs::path out = work / "openssl-speed.txt";
  Child speed(
      {"openssl", "speed", "-evp", "aes-256-gcm", "-bytes", "16384", "-seconds", "1", "-mr"},
      null_in(), Stream::file(out, kWriteFlags), Stream::file("/dev/null", O_WRONLY));
  speed.wait();
  std::ifstream in(out);
  double rate = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("+F:", 0) == 0) rate = std::atof(line.c_str() + line.rfind(':') + 1) / kMB;
  return rate;
}

// The temporary folder and everything in it go when the benchmark ends.
struct TempFolder {
  fs::path path;
  explicit TempFolder(const fs::path& parent) {
    std::string pattern = (parent / "brevanto-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw Failure("cannot make a temporary folder in " + parent.string());
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, failure.what(), kUsage);
    return 2;
  }
  // Ctrl-C ends the run through the normal path, so the data files go.
  struct sigaction on_signal {};
  on_signal.sa_handler = [](int) { interrupted = 1; };
  ::sigaction(SIGINT, &on_signal, nullptr);
  ::sigaction(SIGTERM, &on_signal, nullptr);
  try {
    TempFolder work(options.temp_parent);
    Bench bench(options, work.path);
    std::printf("%s: loopback, encryption mode \"strong\", TLS ceiling %s; MB = 10^6 bytes\n",
                kProgram, kSuite);
    std::printf("load average at start: %s (%u processors)\n", load_average().c_str(),
                std::thread::hardware_concurrency());
    std::printf("making the data in %s\n", work.path.c_str());
    std::fflush(stdout);
    bench.prepare();
    std::vector<Result> results = bench.run_all();
    double cipher = cipher_rate(work.path);
    std::printf("\nload average at end: %s\n", load_average().c_str());
    print_table(results);
    std::printf("\none core's AES-256-GCM on 16 KiB records (openssl speed): %.0f MB/s\n", cipher);
    bool met = print_targets(results);
    return met ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", kProgram, failure.what());
    return 2;
  }
}
