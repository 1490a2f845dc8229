// brevanto-bench-link: one large file uploaded and downloaded across an
// emulated long, lossy link over the reliable UDP transport, beside TCP with
// CUBIC and with BBR (iperf3) and our own transfer over TCP, in the same run
// and on the same link. Needs root (network namespaces and TUN devices).
//
// The engine (brevanto-engine-drive) runs in brvlink-a, the transfer server
// and the iperf3 server in brvlink-b; an upload's data go a -> b, a
// download's b -> a, where the server is the sender. Each transfer is
// bounded in time: one that does not end within its bound is stopped, and its
// goodput is what reached the receiving side by then (marked "partial"). The
// first two links run again on a loaded machine: two busy loops per processor
// beside every row, as a machine that builds and tests while it transfers.
//
//   brevanto-bench-link                 1 GiB on all three links, two loaded
//   brevanto-bench-link --large-mib 16  a short run while developing

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using namespace brevanto::bench;

constexpr char kProgram[] = "brevanto-bench-link";
constexpr char kUser[] = "bench";
// The folder in the user's storage the downloads take the file from.
constexpr char kDownloadFolder[] = "source";

struct Link {
  const char* name;
  const char* rate;  // emulator text
  double bits_per_second;
  int rtt_ms;
  double loss_percent;  // each way
  // What a user would set for this link: the ceiling just below the link's
  // rate (the ceiling counts payload, and a 1500-byte datagram carries 1464
  // bytes of it: 24,300,000 is 99.6 % of 200 Mbit/s on the wire, 117,000,000
  // 96 % of 1 Gbit/s), high aggressiveness and a loss tolerance well above the
  // link's own loss where the link loses packets (with the default 2 % the
  // rate control takes the link's random loss for congestion and crawls).
  // No rate floor: a user has no reason to set one.
  long long ceiling;  // bytes per second
  const char* aggressiveness;
  int loss_tolerance;  // packets per 1000; 0 = the default
};

const Link kLinks[] = {
    {"200 Mbit/s, 100 ms, 1 %", "200mbit", 200e6, 100, 1, 24300000, "high", 100},
    {"1 Gbit/s, 20 ms, 0 %", "1gbit", 1e9, 20, 0, 117000000, "medium", 0},
    {"50 Mbit/s, 300 ms, 2 %", "50mbit", 50e6, 300, 2, 6000000, "high", 150},
    {"200 Mbit/s, 25 ms, 2 %", "200mbit", 200e6, 25, 2, 24300000, "high", 150},
    {"200 Mbit/s, 50 ms, 1 %", "200mbit", 200e6, 50, 1, 24300000, "high", 100},
    {"100 Mbit/s, 20 ms, 0 %", "100mbit", 100e6, 20, 0, 12150000, "medium", 0},
    {"100 Mbit/s, 20 ms, 1 %", "100mbit", 100e6, 20, 1, 12150000, "high", 100},
    {"50 Mbit/s, 50 ms, 5 %", "50mbit", 50e6, 50, 5, 6000000, "high", 150},
};
constexpr int kLinkCount = sizeof kLinks / sizeof kLinks[0];
// The 5 % link, which the product's settings must carry at four tenths of
// its rate, and the clean link they share with one TCP flow.
const Link& kVeryLossy = kLinks[7];
constexpr int kSharedLink = 5;
// No emulated link: both programs on 127.0.0.1 in this namespace, the
// fastest path there is.
const Link kLoopback = {"loopback, no emulated link", "", 0, 0, 0, 0, "", 0};

// The UDP settings of a row: those a user sets for the link (above); only
// what the transfer library sends for every transfer
// (transferlib/transfer_properties.cpp), as a user who sets nothing has; or
// those with a ceiling at the most the transport paces, which no path
// reaches, so that the quickstart goes as with no ceiling but for its rate.
enum class Settings { tuned, product, ceiling };
constexpr char kProductSetting[] = "udp.aggressiveness=2";
constexpr char kHighestCeiling[] = "udp.ceiling=2040000000";

// Which way the file goes: an upload from the engine to the server, a
// download from the server's storage to the engine, the server sending.
enum class Direction { upload, download };

const char* direction_name(Direction d) { return d == Direction::upload ? "upload" : "download"; }

// One link's rows, on a quiet machine or beside busy loops; or UDP and one
// TCP flow sharing it.
struct Run {
  const Link* link;
  bool loaded;
  bool shared = false;
};

struct Options {
  uint64_t large_bytes = uint64_t{1} << 30;
  int iperf_seconds = 20;
  double tcp_bound = 90;  // our own transfer over TCP
  std::vector<int> links = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<int> loaded_links = {0, 1};
  std::vector<int> shared_links = {kSharedLink};
  std::vector<Settings> settings = {Settings::tuned, Settings::product};
  bool loopback = false;
  int busy_per_processor = 2;
  std::vector<Direction> directions = {Direction::upload, Direction::download};
  bool udp_only = false;
  bool own_tcp = true;  // our transfer over TCP beside the UDP rows
  fs::path udp_trace;
  fs::path server_bin = BREVANTO_SERVER_BIN;
  fs::path drive_bin = BREVANTO_DRIVE_BIN;
  fs::path emulator_bin = BREVANTO_EMULATOR_BIN;
  fs::path script = BREVANTO_LINK_SCRIPT;
  fs::path temp_parent = fs::temp_directory_path();
};

const char kUsage[] =
    "Usage: brevanto-bench-link [options]   (as root)\n"
    "Uploads and downloads one large file across emulated links over the reliable\n"
    "UDP transport, beside iperf3 with CUBIC and BBR and the same transfer over TCP.\n"
    "  --large-mib N     size of the file in MiB (default 1024)\n"
    "  --links LIST      which links, e.g. 1,3 (default all, 1-8):\n"
    "                    1 = 200 Mbit/s 100 ms 1 %, 2 = 1 Gbit/s 20 ms 0 %,\n"
    "                    3 = 50 Mbit/s 300 ms 2 %, 4 = 200 Mbit/s 25 ms 2 %,\n"
    "                    5 = 200 Mbit/s 50 ms 1 %, 6 = 100 Mbit/s 20 ms 0 %,\n"
    "                    7 = 100 Mbit/s 20 ms 1 %, 8 = 50 Mbit/s 50 ms 5 %;\n"
    "                    \"none\" for none\n"
    "  --loaded LIST     links run again beside busy loops (default 1,2; \"none\")\n"
    "  --shared LIST     links where UDP runs beside one iperf3 flow, CUBIC and\n"
    "                    then BBR, the same way at the same time (default 6; \"none\")\n"
    "  --settings LIST   the UDP rows' settings: tuned (a user's for the link),\n"
    "                    product (only what every transfer sends), ceiling (those\n"
    "                    and udp.ceiling=2040000000); default tuned,product\n"
    "  --loopback        also both programs on 127.0.0.1, no emulated link: our TCP,\n"
    "                    UDP with the product's settings and with the ceiling\n"
    "  --directions LIST upload, download or upload,download (the default)\n"
    "  --busy N          busy loops per processor this run may use (its affinity)\n"
    "                    in the loaded runs (default 2)\n"
    "  --iperf-seconds N how long each iperf3 run lasts (default 20)\n"
    "  --tcp-bound N     seconds our transfer over TCP may take before it is\n"
    "                    stopped and counted as partial (default 90)\n"
    "  --udp-only        only the transfer over UDP (while tuning)\n"
    "  --no-own-tcp      without our transfer over TCP, which crawls on lossy links;\n"
    "                    iperf3 stays\n"
    "  --udp-trace FILE  the engine's trace of the UDP runs (FILE.<link>); large\n"
    "  --link-name N     name of the namespace pair (default brvlink: N-a, N-b)\n"
    "  --tmp DIR         where the temporary folder goes (default: TMPDIR or /tmp)\n"
    "  --server-bin P, --drive-bin P, --emulator-bin P, --script P\n"
    "                    other builds of the programs and of scripts/link-emulator\n";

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
    } else if (arg == "--iperf-seconds") {
      options.iperf_seconds = static_cast<int>(number_option(arg, value(), 1, 3600));
    } else if (arg == "--tcp-bound") {
      options.tcp_bound = static_cast<double>(number_option(arg, value(), 1, 36000));
    } else if (arg == "--links" || arg == "--loaded" || arg == "--shared") {
      std::vector<int>& links = arg == "--links"    ? options.links
                                : arg == "--loaded" ? options.loaded_links
                                                    : options.shared_links;
      links.clear();
      std::string text = value();
      std::stringstream list(text == "none" ? "" : text);
      for (std::string item; std::getline(list, item, ',');)
        links.push_back(static_cast<int>(number_option(arg, item, 1, kLinkCount)) - 1);
    } else if (arg == "--settings") {
      const std::string text = value();
      options.settings.clear();
      std::stringstream list(text);
      for (std::string item; std::getline(list, item, ',');) {
        if (item != "tuned" && item != "product" && item != "ceiling") {
          options.settings.clear();
          break;
        }
        options.settings.push_back(item == "tuned"     ? Settings::tuned
                                   : item == "product" ? Settings::product
                                                       : Settings::ceiling);
      }
      if (options.settings.empty())
        throw Failure("--settings takes a list of tuned, product and ceiling, not '" + text + "'");
    } else if (arg == "--loopback") {
      options.loopback = true;
    } else if (arg == "--directions") {
      const std::string text = value();
      options.directions.clear();
      std::stringstream list(text);
      for (std::string item; std::getline(list, item, ',');) {
        if (item != "upload" && item != "download") {
          options.directions.clear();
          break;
        }
        options.directions.push_back(item == "upload" ? Direction::upload : Direction::download);
      }
      if (options.directions.empty())
        throw Failure("--directions takes upload, download or upload,download, not '" + text + "'");
    } else if (arg == "--busy") {
      options.busy_per_processor = static_cast<int>(number_option(arg, value(), 1, 16));
    } else if (arg == "--udp-trace") {
      options.udp_trace = value();
    } else if (arg == "--link-name") {
      EmulatedLink::name = value();
    } else if (arg == "--udp-only") {
      options.udp_only = true;
    } else if (arg == "--no-own-tcp") {
      options.own_tcp = false;
    } else if (arg == "--tmp") {
      options.temp_parent = value();
    } else if (arg == "--server-bin") {
      options.server_bin = value();
    } else if (arg == "--drive-bin") {
      options.drive_bin = value();
    } else if (arg == "--emulator-bin") {
      options.emulator_bin = value();
    } else if (arg == "--script") {
      options.script = value();
    } else {
      throw Failure("unknown option " + arg);
    }
  }
  return options;
}

struct Result {
  Result(const Run& run, std::string t, Direction d)
      : link(std::string(run.link->name) + (run.loaded   ? ", loaded"
                                            : run.shared ? ", shared"
                                                         : "")),
        tool(std::move(t)),
        spec(run.link),
        loaded(run.loaded),
        shared(run.shared),
        direction(d) {}
  std::string link, tool;
  const Link* spec = nullptr;
  bool loaded = false;
  bool shared = false;
  // Shared rows: the TCP flow beside ("cubic", "bbr").
  std::string beside;
  Direction direction = Direction::upload;
  bool ok = false;       // ran and (when complete) delivered the same bytes
  bool partial = false;  // stopped at its bound
  double seconds = 0;
  // Our transfers: the engine's own time from the data channel's start to the
  // server's completion, without connecting and logging on; 0 when unknown.
  double transfer_seconds = 0;
  // Our transfers: from the engine's start until the first file byte was in
  // the receiving side's file, and that in round trips of the link; 0 when
  // unknown.
  double first_byte_seconds = 0;
  uint64_t bytes = 0;
  double client_mb = -1, server_mb = -1;  // -1: not measured
  double client_cpu = -1, server_cpu = -1;  // seconds; -1: not measured
  std::string note;
  double mbit() const { return seconds > 0 ? static_cast<double>(bytes) * 8 / 1e6 / seconds : 0; }
  double transfer_mbit() const {
    return transfer_seconds > 0 ? static_cast<double>(bytes) * 8 / 1e6 / transfer_seconds : 0;
  }
  // Processor seconds per GB (10^9 bytes) moved; -1 when not measured.
  double cpu_per_gb(double cpu) const {
    return cpu >= 0 && bytes > 0 ? cpu / (static_cast<double>(bytes) / 1e9) : -1;
  }
};

// The processors this program may run on (its affinity, as `taskset` sets
// it), which its children inherit: a run pinned to two of them gets two
// busy loops per processor on those two, not on the machine's count.
int allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

// Busy loops beside the transfer, each a process of its own that the
// scheduler shares the processors with as with a build's compilers; they go
// with the object, and with the benchmark if it dies.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid < 0) throw Failure(std::string("fork: ") + std::strerror(errno));
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        for (;;) __asm__ volatile("" ::: "memory");
      }
      pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The seconds of the engine's closing summary ("... in 45.3 s (...)"), 0 when absent.
double transfer_seconds_of(const fs::path& log) {
  std::ifstream in(log);
  double seconds = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" transferred, ") == std::string::npos) continue;
    size_t at = line.rfind(" in ");
    if (at == std::string::npos) continue;
    char* end = nullptr;
    double value = std::strtod(line.c_str() + at + 4, &end);
    if (end != line.c_str() + at + 4 && std::strncmp(end, " s", 2) == 0) seconds = value;
  }
  return seconds;
}

// The UDP counters of /proc/net/snmp in a process's network namespace.
std::map<std::string, long long> udp_counters(const std::string& snmp) {
  std::istringstream in(snmp);
  std::vector<std::string> names;
  std::map<std::string, long long> counters;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    if (names.empty()) {
      for (std::string n; fields >> n;) names.push_back(n);
    } else {
      long long v = 0;
      for (size_t i = 0; i < names.size() && fields >> v; ++i) counters[names[i]] = v;
    }
  }
  return counters;
}

class LinkBench {
 public:
  LinkBench(Options options, fs::path work) : o_(std::move(options)), work_(std::move(work)) {}

  void prepare() {
    fs::create_directories(work_ / "data");
    Filler filler;
    write_random_file(source_, o_.large_bytes, filler);
    add_server_user(spec(), kUser, password_);
    // What the downloads take: the same bytes in the user's folder on the
    // server, which the server makes private to itself (0700) as at a logon.
    fs::path user = work_ / "storage" / kUser;
    fs::create_directories(user / kDownloadFolder);
    fs::permissions(user, fs::perms::owner_all);
    fs::create_hard_link(source_, user / kDownloadFolder / source_.filename());
  }

  void run_link(const Run& run, std::vector<Result>& results) {
    local_ = run.link == &kLoopback;
    if (local_) {
      run_loopback(run, results);
      return;
    }
    const Link& link = *run.link;
    double one_way = link.rtt_ms / 2.0;
    // A queue of one bandwidth-delay product, as a well-sized router has.
    long queue = std::max(64000L, static_cast<long>(link.bits_per_second / 8 * link.rtt_ms / 1000));
    char loss[16], delay[16];
    std::snprintf(loss, sizeof loss, "%g", link.loss_percent);
    std::snprintf(delay, sizeof delay, "%gms", one_way);
    std::vector<std::string> settings = {"--rate", link.rate,  "--delay", delay,
                                         "--loss", loss,       "--queue", std::to_string(queue)};
    int busy = run.loaded ? o_.busy_per_processor * allowed_processors() : 0;
    std::printf("\n== %s%s (emulator: --rate %s --delay %s --loss %s --queue %ld, each way)\n",
                link.name,
                run.loaded   ? ", loaded"
                : run.shared ? ", shared: UDP beside one TCP flow the same way"
                             : "",
                link.rate, delay, loss, queue);
    std::printf("   load average: %s%s\n", load_average().c_str(),
                run.loaded
                    ? (", then " + std::to_string(busy) + " busy loops beside every row").c_str()
                    : "");
    std::fflush(stdout);
    fs::path emulator_log = work_ / "emulator.log";
    fs::remove(emulator_log);
    EmulatedLink emulated(o_.script, o_.emulator_bin, settings, emulator_log);
    std::optional<BusyLoops> loops;
    if (run.loaded) loops.emplace(busy);
    auto add = [&](Result r) {
      progress(r);
      results.push_back(std::move(r));
      throw_if_interrupted();
    };
    if (run.shared) {
      // Each flow alone first, then together: what UDP leaves the flow.
      for (const char* control : {"cubic", "bbr"}) {
        for (Direction d : o_.directions) {
          add(iperf(run, control, d));
          for (Settings settings : o_.settings) {
            Result flow(run, "", d);
            Result udp = brevanto(run, "udp", d, settings, control, &flow);
            add(std::move(udp));
            add(std::move(flow));
          }
        }
      }
    } else {
      if (!o_.udp_only) {
        add(iperf(run, "cubic", Direction::upload));
        for (Direction d : o_.directions) add(iperf(run, "bbr", d));
        if (o_.own_tcp)
          for (Direction d : o_.directions) add(brevanto(run, "tcp", d, Settings::tuned));
      }
      // Both directions of one kind of settings one after the other, so that
      // each pair meets the same load.
      for (Settings settings : o_.settings)
        for (Direction d : o_.directions) add(brevanto(run, "udp", d, settings));
    }
    loops.reset();
    emulated.down();
    std::printf("   emulator: %s", counts(emulator_log).c_str());
  }

  // Both programs on 127.0.0.1: no iperf3 (nothing to share), our TCP and
  // UDP with the product's settings, with and without a ceiling.
  void run_loopback(const Run& run, std::vector<Result>& results) {
    std::printf("\n== %s\n   load average: %s\n", run.link->name, load_average().c_str());
    std::fflush(stdout);
    auto add = [&](Result r) {
      progress(r);
      results.push_back(std::move(r));
      throw_if_interrupted();
    };
    if (!o_.udp_only && o_.own_tcp)
      for (Direction d : o_.directions) add(brevanto(run, "tcp", d, Settings::tuned));
    for (Settings settings : {Settings::product, Settings::ceiling})
      for (Direction d : o_.directions) add(brevanto(run, "udp", d, settings));
    local_ = false;
  }

  // The congestion controls the kernel offers; BBR is loaded when missing.
  static std::string congestion_controls() {
    auto read = [] {
      std::ifstream in("/proc/sys/net/ipv4/tcp_available_congestion_control");
      std::string text;
      std::getline(in, text);
      return text;
    };
    std::string available = read();
    if (available.find("bbr") == std::string::npos) {
      std::system("modprobe tcp_bbr >/dev/null 2>&1");
      available = read();
    }
    return available;
  }

 private:
  // Where the engine and the server run and how the engine reaches the server.
  std::vector<std::string> in_a() const {
    return local_ ? std::vector<std::string>{} : EmulatedLink::in_a();
  }
  std::vector<std::string> in_b() const {
    return local_ ? std::vector<std::string>{} : EmulatedLink::in_b();
  }
  std::string address_b() const { return local_ ? "127.0.0.1" : EmulatedLink::kAddressB; }

  ServerSpec spec() const { return {o_.server_bin, work_, in_b(), address_b(), {}}; }

  static void progress(const Result& r) {
    char first[64] = "";
    if (r.first_byte_seconds > 0 && r.spec->rtt_ms > 0)
      std::snprintf(first, sizeof first, ", first byte after %.2f s (%.1f round trips)",
                    r.first_byte_seconds, r.first_byte_seconds * 1000 / r.spec->rtt_ms);
    else if (r.first_byte_seconds > 0)
      std::snprintf(first, sizeof first, ", first byte after %.2f s", r.first_byte_seconds);
    std::printf("   %-36s %-8s %s %.1f s, %.1f Mbit/s%s%s%s\n", r.tool.c_str(),
                direction_name(r.direction),
                !r.ok       ? "FAILED after"
                : r.partial ? "stopped after"
                            : "done in",
                r.seconds, r.mbit(), first, r.note.empty() ? "" : "; ", r.note.c_str());
    std::fflush(stdout);
  }

  static std::string counts(const fs::path& log) {
    std::ifstream in(log);
    std::string text;
    for (std::string line; std::getline(in, line);)
      if (line.find("received") != std::string::npos) text += line + "; ";
    return text + "\n";
  }

  // iperf3 from a to b (a download: b to a, -R) for a fixed time; the
  // goodput is what the receiver got.
  Result iperf(const Run& run, const std::string& control, Direction direction) {
    Result r(run, "iperf3 TCP " + control, direction);
    if (congestion_controls().find(control) == std::string::npos) {
      r.note = control + " is not available on this kernel";
      return r;
    }
    int port = free_port();
    const std::string name = control + "-" + direction_name(direction);
    fs::path log = work_ / ("iperf-" + name + ".log");
    std::vector<std::string> argv = EmulatedLink::in_b();
    argv.insert(argv.end(), {"iperf3", "-s", "-1", "-B", EmulatedLink::kAddressB, "-p",
                             std::to_string(port)});
    Child server(argv, null_in(), log_to(log), log_to(log));
    if (!wait_for([&] { return port_listening(port, server.pid()); }, server, 10))
      throw Failure("iperf3 -s did not start:\n" + tail(log));
    fs::path json = work_ / ("iperf-" + name + ".json");
    argv = EmulatedLink::in_a();
    argv.insert(argv.end(), {"iperf3", "-c", EmulatedLink::kAddressB, "-p", std::to_string(port),
                             "-C", control, "-t", std::to_string(o_.iperf_seconds), "-J"});
    // The server then sends, with the congestion control the client names.
    if (direction == Direction::download) argv.push_back("-R");
    Child client(argv, null_in(), Stream::file(json, kWriteFlags), log_to(log));
    bool ended = client.wait_for_end(o_.iperf_seconds + 60);
    server.stop();
    if (!ended || !client.succeeded()) {
      r.note = "iperf3 failed; see " + json.string();
      return r;
    }
    // The receiver's totals: "sum_received": {... "seconds": s, "bytes": b ...}
    std::ifstream in(json);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    size_t at = all.find("\"sum_received\"");
    auto number = [&](const char* key) {
      size_t k = all.find(std::string("\"") + key + "\"", at);
      return k == std::string::npos ? -1.0 : std::atof(all.c_str() + all.find(':', k) + 1);
    };
    if (at == std::string::npos || number("bytes") < 0) {
      r.note = "no receiver totals in " + json.string();
      return r;
    }
    r.ok = true;
    r.seconds = number("seconds");
    r.bytes = static_cast<uint64_t>(number("bytes"));
    r.note = "fixed " + std::to_string(o_.iperf_seconds) + " s run";
    // Which control the sending side used: with -R the server's socket sends.
    size_t sender = all.find("\"sender_tcp_congestion\"");
    if (sender != std::string::npos) {
      size_t open = all.find('"', all.find(':', sender));
      size_t close = open == std::string::npos ? open : all.find('"', open + 1);
      if (close != std::string::npos) r.note += ", sender " + all.substr(open + 1, close - open - 1);
    }
    return r;
  }

  static std::vector<std::string> udp_settings(const Link& link, Settings settings) {
    if (settings == Settings::product) return {kProductSetting};
    if (settings == Settings::ceiling) return {kProductSetting, kHighestCeiling};
    std::vector<std::string> s = {"udp.ceiling=" + std::to_string(link.ceiling)};
    s.push_back(std::string("udp.aggressiveness=") + link.aggressiveness);
    if (link.loss_tolerance > 0) s.push_back("udp.loss_tolerance=" + std::to_string(link.loss_tolerance));
    return s;
  }

  // Our transfer over `transport`. With `beside` (shared rows) an iperf3 flow
  // with that control goes the same way once the file's first byte arrived;
  // the row is then UDP's rate while the flow ran, the flow's in `flow`, and
  // the transfer is stopped when the flow ends.
  Result brevanto(const Run& run, const std::string& transport, Direction direction,
                  Settings settings, const char* beside = nullptr, Result* flow = nullptr) {
    const Link& link = *run.link;
    const bool upload = direction == Direction::upload;
    // Our TCP connection gets the namespace's default congestion control.
    std::string control;
    if (transport == "tcp") {
      control = output_of(with(in_a(), {"cat", "/proc/sys/net/ipv4/tcp_congestion_control"}),
                          work_ / "control");
      control = "/" + control.substr(0, control.find('\n'));
    }
    Result r(run, tool_name(transport, settings, control), direction);
    if (beside) r.beside = beside;
    const std::string kind = transport != "udp"              ? ""
                             : settings == Settings::product ? "-product"
                             : settings == Settings::ceiling ? "-ceiling"
                                                             : "";
    const std::string row = transport + kind + "-" + link_tag(link) +
                            (run.loaded   ? "-loaded"
                             : run.shared ? "-shared"
                                          : "");
    // Where the file arrives: the server's storage, or the engine's folder,
    // which keeps the folder the file was named by.
    fs::path destination = upload ? fs::path("/" + row) : work_ / ("down-" + row);
    fs::path folder = upload ? work_ / "storage" / kUser / row : destination / kDownloadFolder;
    int port = 0;
    auto server = start_transfer_server(spec(), port);
    DriveJob job;
    job.bin = o_.drive_bin;
    job.wrap = in_a();
    job.host = address_b();
    job.port = port;
    job.ca = work_ / "server.pem";
    job.user = kUser;
    job.password = password_;
    job.transport = transport;
    if (transport == "udp") job.settings = udp_settings(link, settings);
    if (transport == "udp" && !o_.udp_trace.empty()) {
      job.settings.push_back("logging=finer");
      job.extra = {"--trace", o_.udp_trace.string() + "." + link_tag(link) +
                                  (run.loaded   ? "-loaded"
                                   : run.shared ? "-shared-" + std::string(beside)
                                                : "") +
                                  kind + "." + direction_name(direction)};
    }
    job.direction = direction_name(direction);
    job.destination = destination.string();
    if (upload) {
      job.files = {source_.string()};
    } else {
      fs::create_directories(destination);
      job.files = {std::string(kDownloadFolder) + "/" + source_.filename().string()};
    }
    job.log = work_ / ("drive-" + transport + "-" + direction_name(direction) + ".log");
    // UDP: generous, three times the link's own time plus set-up; TCP on a
    // lossy link may crawl and is cut off at its bound.
    // On loopback as if at 1 Gbit/s.
    double at_rate = static_cast<double>(o_.large_bytes) * 8 /
                     (link.bits_per_second > 0 ? link.bits_per_second : 1e9);
    double bound = transport == "udp" ? 3 * at_rate + 60 : std::max(o_.tcp_bound, 3 * at_rate + 60);
    auto snmp_before_a =
        udp_counters(output_of(with(in_a(), {"cat", "/proc/net/snmp"}), work_ / "snmp"));
    auto client = start_drive(job);
    r.first_byte_seconds = first_byte(*client, folder, bound);
    if (beside) {
      share_with_flow(run, *client, folder, beside, direction, r, *flow);
      server->stop();
      fs::remove_all(upload ? folder : destination);
      return r;
    }
    bool ended = client->wait_for_end(std::max(0.0, bound - (now() - client->started())));
    r.seconds = now() - client->started();
    r.bytes = upload_arrived(folder, source_.filename().string());
    if (!ended) {
      r.partial = true;
      r.note = "partial: " + mb(static_cast<double>(r.bytes) / kMB) + " MB in the bound of " +
               mb(bound) + " s";
      client->stop();
    }
    auto snmp_after_a =
        udp_counters(output_of(with(in_a(), {"cat", "/proc/net/snmp"}), work_ / "snmp"));
    auto snmp_b = udp_counters(snmp_of(server->pid()));
    server->stop();
    r.client_mb = client->peak_mb();
    r.server_mb = server->peak_mb();
    r.client_cpu = client->cpu();
    r.server_cpu = server->cpu();
    if (ended) {
      r.seconds = client->wall();
      r.transfer_seconds = transfer_seconds_of(job.log);
      r.ok = client->succeeded() && same_file(source_, folder / "large.bin");
      if (!r.ok) r.note = "failed or other bytes:\n" + tail(job.log);
    } else {
      r.ok = true;
    }
    if (transport == "udp") {
      r.note += std::string(r.note.empty() ? "" : "; ") + "client UDP RcvbufErrors +" +
                std::to_string(snmp_after_a["RcvbufErrors"] - snmp_before_a["RcvbufErrors"]) +
                ", SndbufErrors +" +
                std::to_string(snmp_after_a["SndbufErrors"] - snmp_before_a["SndbufErrors"]) +
                "; server namespace RcvbufErrors " + std::to_string(snmp_b["RcvbufErrors"]);
    }
    fs::remove_all(upload ? folder : destination);
    return r;
  }

  // The link's number as --links gives it, "loopback" for loopback.
  static std::string link_tag(const Link& link) {
    for (int i = 0; i < kLinkCount; ++i)
      if (&link == &kLinks[i]) return std::to_string(i + 1);
    return "loopback";
  }

  static std::string tool_name(const std::string& transport, Settings settings,
                               const std::string& control) {
    if (transport == "tcp") return "brevanto over TCP" + control + " (strong)";
    return settings == Settings::product   ? "brevanto over UDP/product (strong)"
           : settings == Settings::ceiling ? "brevanto over UDP/ceiling (strong)"
                                           : "brevanto over UDP (strong)";
  }

  // The iperf3 flow beside a running transfer: the transfer's row becomes
  // what reached the receiving side while the flow ran (until the file
  // ended, if it did first), the flow's row what iperf3 measured; then the
  // transfer is stopped.
  void share_with_flow(const Run& run, Child& client, const fs::path& folder, const char* control,
                       Direction direction, Result& r, Result& flow) {
    const std::string name = source_.filename().string();
    if (r.first_byte_seconds <= 0) {
      r.note = "no byte arrived";
      client.stop();
      return;
    }
    double from = now();
    uint64_t at_start = upload_arrived(folder, name);
    flow = iperf(run, control, direction);
    flow.beside = control;
    flow.tool += " beside UDP";
    double until = now();
    bool ended = client.poll();
    if (ended) until = std::min(until, client.ended());
    r.ok = true;
    r.partial = true;
    r.bytes = upload_arrived(folder, name) - at_start;
    r.seconds = until - from;
    r.note = std::string("while iperf3 ") + control + " ran beside" +
             (ended ? ", until the file ended " + mb(now() - until) + " s before the flow" : "");
    client.stop();
    r.client_mb = client.peak_mb();
  }

  // Seconds from the engine's start until the receiving side's file holds a byte,
  // looked at every 2 ms; 0 when the engine ended or the bound came first.
  double first_byte(Child& client, const fs::path& folder, double bound) const {
    const std::string name = source_.filename().string();
    while (now() - client.started() < bound) {
      throw_if_interrupted();
      if (upload_arrived(folder, name) > 0) return now() - client.started();
      if (client.poll()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }

  static std::vector<std::string> with(std::vector<std::string> wrap, const std::vector<std::string>& argv) {
    wrap.insert(wrap.end(), argv.begin(), argv.end());
    return wrap;
  }

  // /proc/<pid>/net/snmp of a running process: its namespace's counters.
  static std::string snmp_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/snmp");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Options o_;
  fs::path work_;
  bool local_ = false;  // the run on loopback
  fs::path source_ = work_ / "data" / "large.bin";
  std::string password_ = "bench-" + std::to_string(::getpid());
};

void print_table(const std::vector<Result>& results) {
  std::printf("\n%-32s %-36s %-8s %8s %9s %9s %7s %9s %11s %10s %10s %14s  %s\n", "link", "tool",
              "way", "seconds", "MB moved", "Mbit/s", "% link", "transfer", "first byte",
              "client MB", "server MB", "CPU s/GB e+s", "note");
  for (const Result& r : results) {
    const char* way = direction_name(r.direction);
    if (!r.ok) {
      std::printf("%-32s %-36s %-8s   FAILED  %s\n", r.link.c_str(), r.tool.c_str(), way,
                  r.note.c_str());
      continue;
    }
    auto memory = [](double v) { return v < 0 ? std::string("-") : mb(v); };
    std::string transfer = r.transfer_seconds > 0 ? mb(r.transfer_mbit()) : "-";
    char first[32] = "-";
    if (r.first_byte_seconds > 0 && r.spec->rtt_ms > 0)
      std::snprintf(first, sizeof first, "%.2f s %.0f", r.first_byte_seconds,
                    r.first_byte_seconds * 1000 / r.spec->rtt_ms);
    else if (r.first_byte_seconds > 0)
      std::snprintf(first, sizeof first, "%.2f s", r.first_byte_seconds);
    char share[16] = "-";
    if (r.spec->bits_per_second > 0)
      std::snprintf(share, sizeof share, "%.1f", 100 * r.mbit() * 1e6 / r.spec->bits_per_second);
    char cpu[32] = "-";
    if (r.cpu_per_gb(r.client_cpu) >= 0 && r.cpu_per_gb(r.server_cpu) >= 0)
      std::snprintf(cpu, sizeof cpu, "%.2f+%.2f", r.cpu_per_gb(r.client_cpu),
                    r.cpu_per_gb(r.server_cpu));
    std::printf("%-32s %-36s %-8s %8.1f %9.1f %9.1f %7s %9s %11s %10s %10s %14s  %s\n",
                r.link.c_str(), r.tool.c_str(), way, r.seconds, static_cast<double>(r.bytes) / kMB,
                r.mbit(), share, transfer.c_str(), first, memory(r.client_mb).c_str(),
                memory(r.server_mb).c_str(), cpu, r.note.c_str());
  }
}

// Round trips of a transfer's time that the rate does not cover. At the
// start: the data channel's own steps on its session (TLS, its key, its
// start: about four), the first interval at the path probes' estimate until
// the quickstart burst is answered (about five), and the burst again when it
// lost one of its packets (a burst of 33 does at 1 % loss more than one time
// in four; a round trip or two each). At the end: the last window's way,
// the repair of its losses (the loss report and the re-sent packet, lost
// again one time in a hundred), the last acknowledgement and the receiving
// side's answer (about five).
constexpr double kFixedRoundTrips = 20;

// What the reliable UDP transport's design keeps of a lossy link over the
// transfer time for `bytes` of file data: at its ceiling the sender moves
// new data at the ceiling less the share it re-sends (the link's loss), plus
// the round trips above. For 1 GiB on 200 Mbit/s, 100 ms, 1 % at a ceiling
// of 24,300,000 bytes/s: 192.5 Mbit/s of new data, 184.2 with the round trips.
double udp_design_mbit(const Link& link, uint64_t bytes) {
  double rate = static_cast<double>(link.ceiling) * (1 - link.loss_percent / 100);
  double seconds = static_cast<double>(bytes) / rate + kFixedRoundTrips * link.rtt_ms / 1000.0;
  return static_cast<double>(bytes) * 8 / 1e6 / seconds;
}

bool print_targets(const std::vector<Result>& results, uint64_t bytes) {
  std::printf("\n%-78s %-26s %s\n", "target", "measured", "met");
  bool all = true;
  auto line = [&](const std::string& target, const std::string& measured, std::optional<bool> met) {
    std::printf("%-78s %-26s %s\n", target.c_str(), measured.c_str(),
                !met   ? "n/a"
                : *met ? "yes"
                       : "NO");
    if (met && !*met) all = false;
  };
  // A loaded row stopped at its bound still counts, at the rate of what
  // arrived: how slow it was is the figure.
  auto find = [&](const Link& link, bool loaded, Direction direction,
                  const char* tool) -> const Result* {
    const Result* found = nullptr;
    for (const Result& r : results)
      if (r.spec == &link && r.loaded == loaded && !r.shared && r.direction == direction &&
          r.tool.rfind(tool, 0) == 0 && r.ok && (loaded || !r.partial))
        found = &r;
    return found;
  };
  auto ratio = [](const Result* a, const Result* b) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", a->mbit() / b->mbit());
    return std::string(text);
  };
  constexpr char kUdp[] = "brevanto over UDP (";
  constexpr char kUdpProduct[] = "brevanto over UDP/product";
  constexpr char kAnyUdp[] = "brevanto over UDP";
  // UDP's rate as a share of another row's, both of one link and direction
  // in this run; `more` asks for more than the share, not as much.
  auto share = [&](const Link& link, bool loaded, Direction direction, const char* peer,
                   double least, bool more, const std::string& target, const std::string& of) {
    const Result* udp = find(link, loaded, direction, kUdp);
    const Result* other = find(link, loaded, direction, peer);
    if (udp == nullptr || other == nullptr || other->mbit() <= 0)
      line(target, "not measured", std::nullopt);
    else
      line(target, ratio(udp, other) + " of " + of,
           more ? udp->mbit() > least * other->mbit() : udp->mbit() >= least * other->mbit());
  };
  for (Direction d : {Direction::upload, Direction::download}) {
    const std::string way = std::string("UDP ") + direction_name(d) + " on ";
    const Link& lossy = kLinks[0];
    const Result* udp = find(lossy, false, d, kUdp);
    char floor[96];
    std::snprintf(floor, sizeof floor, "%s: at least %.1f Mbit/s, transfer", lossy.name,
                  udp_design_mbit(lossy, bytes));
    if (udp == nullptr || udp->transfer_seconds <= 0)
      line(way + floor, "not measured", std::nullopt);
    else
      line(way + floor, mb(udp->transfer_mbit()) + " Mbit/s",
           udp->transfer_mbit() >= udp_design_mbit(lossy, bytes));
    share(lossy, false, d, "iperf3 TCP bbr", 1, true,
          way + lossy.name + ": ahead of TCP BBR (iperf3), whole run", "BBR");
    share(kLinks[1], false, d, "brevanto over TCP", 1, false,
          way + kLinks[1].name + ": at least our TCP, whole run", "TCP");
    share(kLinks[1], true, d, "brevanto over TCP", 0.5, false,
          way + kLinks[1].name + ", loaded: at least half our TCP, whole run", "TCP");
    share(lossy, true, d, "iperf3 TCP bbr", 0.7, false,
          way + lossy.name + ", loaded: at least 0.7 of BBR, whole run", "BBR");
  }
  // A download keeps up with an upload of the same settings on every link
  // where both ran: with a user's settings 0.8 of it, with the product's,
  // which every user who sets nothing has, 0.9 on a quiet machine.
  for (const Link& link : kLinks) {
    for (bool loaded : {false, true}) {
      for (const char* tool : {kUdp, kUdpProduct}) {
        const bool product = tool == kUdpProduct;
        const Result* up = find(link, loaded, Direction::upload, tool);
        const Result* down = find(link, loaded, Direction::download, tool);
        if (up == nullptr || down == nullptr || up->mbit() <= 0) continue;
        const double least = product && !loaded ? 0.9 : 0.8;
        char target[160];
        std::snprintf(
            target, sizeof target, "UDP download%s on %s%s: at least %.1f of the upload, whole run",
            product ? ", product settings," : "", link.name, loaded ? ", loaded" : "", least);
        line(target, ratio(down, up) + " of the upload", down->mbit() >= least * up->mbit());
      }
    }
  }
  // The product's settings on a link that loses 5 % at random: four tenths
  // of its rate each way (BBR, which ignores random loss, beside).
  for (Direction d : {Direction::upload, Direction::download}) {
    const Result* udp = find(kVeryLossy, false, d, kUdpProduct);
    const std::string target = std::string("UDP ") + direction_name(d) + ", product settings, on " +
                               kVeryLossy.name + ": at least 0.4 of the link, whole run";
    if (udp == nullptr) {
      line(target, "not measured", std::nullopt);
      continue;
    }
    const Result* bbr = find(kVeryLossy, false, d, "iperf3 TCP bbr");
    char text[64];
    std::snprintf(text, sizeof text, "%.2f of the link%s",
                  udp->mbit() * 1e6 / kVeryLossy.bits_per_second,
                  bbr ? (", BBR " + ratio(bbr, udp) + " of it").c_str() : "");
    line(target, text, udp->mbit() * 1e6 >= 0.4 * kVeryLossy.bits_per_second);
  }
  // A fast path is reached as fast without a ceiling as with one.
  for (Direction d : {Direction::upload, Direction::download}) {
    const Result* product = find(kLoopback, false, d, kUdpProduct);
    const Result* ceiling = find(kLoopback, false, d, "brevanto over UDP/ceiling");
    if (product == nullptr || ceiling == nullptr || ceiling->mbit() <= 0) continue;
    line(std::string("UDP ") + direction_name(d) +
             " on loopback, product settings: at least 0.9 of the same with a ceiling",
         ratio(product, ceiling) + " of it", product->mbit() >= 0.9 * ceiling->mbit());
  }
  // Sharing a clean link with one TCP flow: UDP takes no more of it than
  // the product's settings took before they told random loss from
  // congestion (bench/README.md).
  for (const Result& r : results) {
    if (!r.shared || !r.ok || r.tool.rfind(kAnyUdp, 0) != 0) continue;
    const bool product = r.tool.rfind(kUdpProduct, 0) == 0;
    const double most = r.beside == "cubic" ? 0.66 : 0.33;
    char target[160], text[64];
    std::snprintf(target, sizeof target,
                  "UDP%s %s beside one TCP %s flow on %s: at most %.2f of it",
                  product ? ", product settings," : "", direction_name(r.direction),
                  r.beside.c_str(), r.spec->name, most);
    std::snprintf(text, sizeof text, "%.2f of the link", r.mbit() * 1e6 / r.spec->bits_per_second);
    line(target, text,
         product ? std::optional<bool>(r.mbit() * 1e6 <= most * r.spec->bits_per_second)
                 : std::nullopt);
  }
  // Processor time per GB moved, UDP beside our TCP on the same link: reported.
  for (const Result& r : results) {
    if (r.tool.rfind(kAnyUdp, 0) != 0 || r.shared || !r.ok || r.cpu_per_gb(r.client_cpu) < 0)
      continue;
    const Result* tcp = find(*r.spec, r.loaded, r.direction, "brevanto over TCP");
    if (tcp == nullptr || tcp->cpu_per_gb(tcp->client_cpu) <= 0) continue;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f+%.2f s, %.1fx TCP's", r.cpu_per_gb(r.client_cpu),
                  r.cpu_per_gb(r.server_cpu),
                  r.cpu_per_gb(r.client_cpu) / tcp->cpu_per_gb(tcp->client_cpu));
    line(std::string(r.tool.rfind(kUdpProduct, 0) == 0 ? "UDP/product" : "UDP") +
             " CPU per GB (engine+server) beside our TCP: " + r.link + ", " +
             direction_name(r.direction),
         text, std::nullopt);
  }
  // The bound holds on the emulated links, up to 1 Gbit/s; loopback moves
  // several times that, and the windows (four round trips of the rate) and
  // the buffers they hold grow with it: its peak is shown, not judged.
  double client = -1, server = -1, local_client = -1, local_server = -1;
  for (const Result& r : results) {
    if (r.tool.rfind(kAnyUdp, 0) != 0 || !r.ok) continue;
    const bool local = r.spec == &kLoopback;
    double& c = local ? local_client : client;
    double& s = local ? local_server : server;
    c = std::max(c, r.client_mb);
    s = std::max(s, r.server_mb);
  }
  if (local_client >= 0)
    line("UDP peak memory on loopback (no bound), engine and server",
         mb(local_client) + " / " + mb(local_server) + " MB", std::nullopt);
  if (client < 0) {
    line("UDP peak memory under 100 MB per side", "not measured", std::nullopt);
  } else {
    line("UDP peak memory under 100 MB: engine (brevanto-engine-drive)", mb(client) + " MB", client < 100);
    line("UDP peak memory under 100 MB: brevanto-transfer-server", mb(server) + " MB", server < 100);
  }
  for (const Result& r : results)
    if (!r.ok && r.tool.rfind("brevanto", 0) == 0) all = false;
  return all;
}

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
  if (::geteuid() != 0) {
    std::fprintf(stderr, "%s: needs root for the network namespaces and TUN devices\n", kProgram);
    return 2;
  }
  install_interrupt_handlers();
  try {
    TempFolder work(options.temp_parent);
    LinkBench bench(options, work.path);
    std::printf("%s: one file of %.1f MB moved across emulated links, encryption \"strong\"; "
                "Mbit/s = 10^6 bits of file data per second\n",
                kProgram, static_cast<double>(options.large_bytes) / kMB);
    std::printf("load average at start: %s (%u processors, %d of them for this run)\n",
                load_average().c_str(), std::thread::hardware_concurrency(), allowed_processors());
    std::string controls = LinkBench::congestion_controls();
    std::printf("TCP congestion controls available: %s\n", controls.c_str());
    if (controls.find("bbr") == std::string::npos)
      std::printf("*** BBR is not available on this kernel: its row is left out ***\n");
    std::printf("our own transfer over TCP uses the namespace's default congestion control\n");
    std::printf(
        "UDP transport settings: a user's for each link (no rate floor), and the product's:\n");
    std::vector<Run> runs;
    for (int i : options.links) runs.push_back({&kLinks[i], false});
    for (int i : options.loaded_links) runs.push_back({&kLinks[i], true});
    for (int i : options.shared_links) runs.push_back({&kLinks[i], false, true});
    if (options.loopback) runs.push_back({&kLoopback, false});
    std::printf("  product settings on every link: %s (what every transfer sends)\n",
                kProductSetting);
    for (int i = 0; i < kLinkCount; ++i) {
      const Link& link = kLinks[i];
      std::printf(
          "  %-24s udp.ceiling=%lld (bytes/s, %.1f %% of the link on the wire) "
          "udp.aggressiveness=%s udp.loss_tolerance=%s\n",
          link.name, link.ceiling,
          100.0 * static_cast<double>(link.ceiling) * 1500 / 1464 / (link.bits_per_second / 8),
          link.aggressiveness,
          link.loss_tolerance > 0
              ? (std::to_string(link.loss_tolerance) + " (packets/1000)").c_str()
              : "default (20 packets/1000 at medium)");
    }
    std::fflush(stdout);
    bench.prepare();
    std::vector<Result> results;
    for (const Run& run : runs) bench.run_link(run, results);
    std::printf("\nload average at end: %s\n", load_average().c_str());
    print_table(results);
    return print_targets(results, options.large_bytes) ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", kProgram, failure.what());
    return 2;
  }
}
