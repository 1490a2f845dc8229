/*
 * Starts child processes with posix_spawn, feeds them through pipes, waits for them within limits,
 * and makes and compares the files they transfer. Child is the centre: run, output_of,
 * start_transfer_server and start_drive each build an argument list and spawn it as a Child, whose
 * end time, exit status and usage are filled in when reap collects the process. Errors travel as
 * Failure, so a throw unwinds through destructors that kill children, close descriptors and delete
 * folders. The signal handler just sets `interrupted`, and the polling loops in wait_for and
 * Child::wait_for_end turn that flag into a Failure.
 */
#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace brevanto::bench {

volatile sig_atomic_t interrupted = 0;

// sa_flags stays 0, without SA_RESTART, so a blocked system call may return EINTR after a signal;
// Child::wait, Output::write and same_file go round again when it does.
void install_interrupt_handlers() {
  struct sigaction on_signal {};
  on_signal.sa_handler = [](int) { interrupted = 1; };
  ::sigaction(SIGINT, &on_signal, nullptr);
  ::sigaction(SIGTERM, &on_signal, nullptr);
}

void throw_if_interrupted() {
  if (interrupted) throw Failure("interrupted");
}

// Seconds on the steady clock: only differences mean anything, and setting the system time does
// not disturb them.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

long number_option(const std::string& name, const std::string& text, long low, long high) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // strtol stops at the first character it cannot use, so "12x" leaves `end` at the x and is
  // refused. Empty text would pass as 0 and needs its own test.
  if (text.empty() || *end != '\0' || value < low || value > high)
    throw Failure(name + " takes a number from " + std::to_string(low) + " to " +
                  std::to_string(high));
  return value;
}

int read_options(int argc, char** argv, const char* usage,
                 const std::function<bool(const std::string&, const std::function<std::string()>&)>&
                     take) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Taking the value moves `i` past it, so the loop does not read it as the next option. `take`
    // must therefore call this only for options that have a value.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (!take(arg, value)) {
        std::fputs(usage, arg == "--help" ? stdout : stderr);
        return arg == "--help" ? 0 : 2;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n%s", e.what(), usage);
      return 2;
    }
  }
  return -1;
}

std::string mb(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

const int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC;

Stream null_in() { return Stream::file("/dev/null", O_RDONLY); }
// O_TRUNC empties the log at each open. O_APPEND lets stdout and stderr, opened separately on one
// log, add at its end instead of writing over each other.
Stream log_to(const fs::path& p) { return Stream::file(p, kWriteFlags | O_APPEND); }

// The file actions run in the child, in order, for descriptors 0, 1 and 2. A path is opened there,
// while a descriptor of ours is duplicated, and the duplicate stays open across exec even if the
// original is close-on-exec.
Child::Child(const std::vector<std::string>& argv, Stream in, Stream out, Stream err) {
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
  // posix_spawnp wants a null-terminated array of pointers; these point into `argv`, which must
  // stay unchanged until the call returns.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the spawn, so wall() includes the cost of starting the process.
  started_ = now();
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Failure("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() { kill(); }

bool Child::poll() { return done_ || reap(WNOHANG); }

void Child::wait() {
  while (!done_) reap(0);
}

// Polls every 20 ms, so ended() can lag the real end by about that much. The child is looked at
// before the clock, so even a bound of 0 notices one that has already ended.
bool Child::wait_for_end(double seconds, bool interruptible) {
  double deadline = now() + seconds;
  while (!poll()) {
    if (interrupted && interruptible) {
      kill();
      throw Failure("interrupted");
    }
    if (now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A reaped child's pid may belong to another process, hence the test of done_ before signalling.
// The final kill() does nothing if SIGTERM was enough.
void Child::stop() {
  if (done_) return;
  ::kill(pid_, SIGTERM);
  double deadline = now() + 10;
  while (!poll() && now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill();
}

void Child::kill() {
  if (done_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

// False while the child runs, when a signal ended it, and for the status -1 that reap stores when
// wait4 fails.
bool Child::succeeded() const { return done_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

double Child::cpu() const {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage_.ru_utime) + seconds(usage_.ru_stime);
}

// Linux gives ru_maxrss in units of 1024 bytes and kMB is 1e6, so 50000 becomes 51.2. Like cpu(),
// this is 0 until the child is reaped.
double Child::peak_mb() const { return static_cast<double>(usage_.ru_maxrss) * 1024 / kMB; }

// The kernel lists the child pids of the main thread here, so one readable word is enough. Once
// the process is gone the file cannot be read and the answer is false.
bool Child::has_children() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  std::string first;
  return static_cast<bool>(in >> first);
}

// With WNOHANG, wait4 returns 0 while the child runs; that and EINTR leave done_ unset, so the
// callers' loops ask again.
bool Child::reap(int flags) {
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

// O_CLOEXEC keeps both ends out of spawned programs except where Child duplicates one. A child
// holding a copy of the write end would never see the end of its own input.
Pipe::Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe failed");
  read_end = fds[0];
  write_end = fds[1];
}

Pipe::~Pipe() {
  close_write();
  close_read();
}

void Pipe::close_write() {
  if (write_end >= 0) ::close(write_end);
  write_end = -1;
}

void Pipe::close_read() {
  if (read_end >= 0) ::close(read_end);
  read_end = -1;
}

void Pipe::send(const std::string& text) {
  if (!text.empty() &&
      ::write(write_end, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw Failure("cannot write to a child");
  close_write();
}

// With 20 lines the loop starts at index 5 and keeps the last 15. A file that cannot be opened
// gives an empty string.
std::string tail(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string text;
  for (size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i)
    text += "    " + lines[i] + "\n";
  return text;
}

// The child has its own copy of the read end, so ours is closed at once. Empty `input` still
// closes the write end, and the child reads end of file. If anything throws, the Child's
// destructor kills and reaps it.
void run(const std::vector<std::string>& argv, const fs::path& log, const std::string& input,
         double bound, bool interruptible) {
  Pipe in;
  Child child(argv, Stream::descriptor(in.read_end), log_to(log), log_to(log));
  in.close_read();
  in.send(input);
  if (!child.wait_for_end(bound, interruptible)) {
    child.kill();
    throw Failure(argv[0] + " did not end within " + mb(bound) + " s:\n" + tail(log));
  }
  if (!child.succeeded()) throw Failure(argv[0] + " failed:\n" + tail(log));
}

bool wait_for(const std::function<bool()>& condition, Child& alive, double seconds) {
  double deadline = now() + seconds;
  while (now() < deadline) {
    throw_if_interrupted();
    // The condition comes before the process check, so a process that did its work and then exited
    // still counts as success.
    if (condition()) return true;
    if (alive.poll()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, since the condition may have come true during the final sleep.
  return condition();
}

// Looks for the port in the kernel's socket tables as four upper-case hex digits: 8080 becomes
// ":1F90", which matches a local address such as "0100007F:1F90". State 0A is a listening socket.
bool port_listening(int port, pid_t pid) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string proc = pid > 0 ? "/proc/" + std::to_string(pid) : "/proc";
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    // The first line holds the column titles.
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

// Binding to port 0 makes the kernel choose one, which getsockname reads back. Nothing holds the
// port after the close, so use it soon.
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

// Each step of 8 bytes moves the state on and mixes it, as SplitMix64 does. A size of 10 takes two
// steps and copies 8 and then 2 bytes, so the sequence depends on how calls divide the data.
void Filler::fill(char* data, size_t size) {
  for (size_t i = 0; i < size; i += 8) {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(data + i, &z, std::min<size_t>(8, size - i));
  }
}

// O_EXCL refuses a file that already exists. path_ is declared before fd_ and so is initialised
// first; the open reads path_ because `p` has been moved from.
Output::Output(fs::path p)
    : path_(std::move(p)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
  if (fd_ < 0) throw Failure("cannot create " + path_.string());
}

Output::~Output() { ::close(fd_); }

void Output::write(const char* data, size_t size) {
  // write may take only part of the data, so the loop continues from `done` until all of it is
  // written.
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure("cannot write " + path_.string());
    done += static_cast<size_t>(n);
  }
}

// Fills a whole buffer of 1 MiB each round and trims only the write: 2.5 MiB takes three rounds,
// the last writing half a buffer. `filler` still advances by three full buffers.
void write_random_file(const fs::path& file, uint64_t bytes, Filler& filler) {
  std::vector<char> buffer(1 << 20);
  Output out(file);
  for (uint64_t done = 0; done < bytes; done += buffer.size()) {
    filler.fill(buffer.data(), buffer.size());
    out.write(buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - done)));
  }
}

void write_small_files(const fs::path& folder, int count, size_t size, Filler& filler,
                       const fs::path& stream) {
  fs::create_directories(folder);
  std::vector<char> buffer(size);
  std::unique_ptr<Output> joined;
  if (!stream.empty()) joined = std::make_unique<Output>(stream);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.dat", i);
    filler.fill(buffer.data(), size);
    // The temporary closes its file at the end of the statement, so a large `count` does not use
    // up descriptors.
    Output(folder / name).write(buffer.data(), size);
    if (joined) joined->write(buffer.data(), size);
  }
}

uint64_t upload_arrived(const fs::path& folder, const std::string& name) {
  std::error_code ignored;
  uint64_t best = 0;
  for (const std::string& file : {name, "#work_file#" + name}) {
    uint64_t size = fs::file_size(folder / file, ignored);
    // On an error file_size returns the largest possible value, which would win the max, so a
    // missing file has to be skipped.
    if (!ignored) best = std::max(best, size);
  }
  return best;
}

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
  // Allocated once and shared by all calls, so two threads must not compare files at the same
  // time.
  static std::vector<char> bx(1 << 20), by(1 << 20);
  while (true) {
    ssize_t nx = x.read(bx.data(), bx.size()), ny = y.read(by.data(), by.size());
    // Each read fills its buffer unless the file ends, so differing counts mean differing lengths,
    // or an error in `y`.
    if (nx < 0 || nx != ny) return false;
    if (nx == 0) return true;
    if (std::memcmp(bx.data(), by.data(), static_cast<size_t>(nx)) != 0) return false;
  }
}

// Source files are matched by name. The two counts then catch a source of the wrong size and extra
// entries in the copy.
bool same_folder(const fs::path& source, const fs::path& copy, int files) {
  if (!fs::is_directory(copy)) return false;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(source)) {
    if (!same_file(entry.path(), copy / entry.path().filename())) return false;
    count++;
  }
  return count == files &&
         std::distance(fs::directory_iterator(copy), fs::directory_iterator()) == files;
}

TempFolder::TempFolder(const fs::path& parent) {
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // name afterwards.
  std::string pattern = (parent / "brevanto-bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw Failure("cannot make a temporary folder in " + parent.string());
  path = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The password goes in through standard input, which keeps it out of the process's argument list.
void add_server_user(const ServerSpec& spec, const std::string& user, const std::string& password) {
  run({spec.bin.string(), "--add-user", user, "--users", (spec.work / "users").string()},
      spec.work / "setup.log", password + "\n");
}

std::unique_ptr<Child> start_transfer_server(const ServerSpec& spec, int& port) {
  const fs::path& work = spec.work;
  const fs::path storage = spec.storage.empty() ? work / "storage" : spec.storage;
  fs::create_directories(storage);
  // A port printed by an earlier server must not be taken for this one's.
  fs::remove(work / "server.out");
  std::vector<std::string> argv = spec.wrap;
  argv.insert(argv.end(), {spec.bin.string(), "--generate-key", "--cert",
                           (work / "server.pem").string(), "--key", (work / "server.key").string(),
                           "--users", (work / "users").string(), "--storage-root", storage.string(),
                           "--server-name", "localhost", "--port", std::to_string(port)});
  if (!spec.listen.empty()) argv.insert(argv.end(), {"--listen", spec.listen});
  auto server = std::make_unique<Child>(argv, null_in(), Stream::file(work / "server.out", kWriteFlags),
                                        log_to(work / "server.log"));
  // The requested port is already in `argv`; from here `port` holds what the server reports.
  port = 0;
  // Takes the number after the last colon of the first output line, so colons inside an address do
  // no harm: "[::1]:40123" gives 40123.
  auto listening = [&] {
    std::ifstream in(work / "server.out");
    std::string line;
    if (!std::getline(in, line)) return false;
    size_t colon = line.rfind(':');
    if (colon == std::string::npos) return false;
    port = std::atoi(line.c_str() + colon + 1);
    return port > 0;
  };
  if (!wait_for(listening, *server, 30))
    throw Failure("brevanto-transfer-server did not start:\n" + tail(work / "server.log"));
  return server;
}

// Options come first, then direction, destination and files by position. The child is returned
// still running, with its input already closed after the password line.
std::unique_ptr<Child> start_drive(const DriveJob& job) {
  std::vector<std::string> argv = job.wrap;
  argv.insert(argv.end(), {job.bin.string(), "--host", job.host, "--port", std::to_string(job.port),
                           "--server", "localhost", "--ca", job.ca.string(), "--user", job.user,
                           "--attempts", "1", "--no-progress", "--transport", job.transport});
  if (!job.proxy.empty()) argv.insert(argv.end(), {"--proxy", job.proxy});
  for (const std::string& setting : job.settings) argv.insert(argv.end(), {"--set", setting});
  argv.insert(argv.end(), job.extra.begin(), job.extra.end());
  argv.push_back(job.direction);
  argv.push_back(job.destination);
  argv.insert(argv.end(), job.files.begin(), job.files.end());
  Pipe in;
  auto drive =
      std::make_unique<Child>(argv, Stream::descriptor(in.read_end), log_to(job.log), log_to(job.log));
  in.close_read();
  in.send(job.password + "\n");
  return drive;
}

EmulatedLink::EmulatedLink(const fs::path& script, const fs::path& emulator,
                           const std::vector<std::string>& settings, const fs::path& log)
    : script_(script), log_(log) {
  std::vector<std::string> argv = {script.string(), "up", "--name", name, "--bin", emulator.string()};
  argv.insert(argv.end(), settings.begin(), settings.end());
  up_ = true;  // a half-made link is taken down too
  run(argv, log, "", 30);
}

EmulatedLink::~EmulatedLink() {
  try {
    down();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "taking the emulated link down failed: %s\n", failure.what());
  }
}

void EmulatedLink::down() {
  if (!up_) return;
  // Cleared before the script runs, so the destructor does not repeat a down() that threw.
  up_ = false;
  run({script_.string(), "down", "--name", name}, log_, "", 30, false);
}

// The inner block reaps the child before the file is read. A child killed at the bound yields what
// it had written so far, and its exit status is not looked at.
std::string output_of(const std::vector<std::string>& argv, const fs::path& scratch, double bound) {
  {
    Child child(argv, null_in(), Stream::file(scratch, kWriteFlags), Stream::file("/dev/null", O_WRONLY));
    if (!child.wait_for_end(bound)) child.kill();
  }
  std::ifstream in(scratch);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace brevanto::bench
