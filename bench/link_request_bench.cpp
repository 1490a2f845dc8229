// brevanto-bench-link-request: a brvclient: link opened through the desktop's
// link handler (xdg-open) until its request reaches BrevantoUser, with the
// product running and with it stopped (the launcher starts the programs and
// then hands the request over), on the product installed into a temporary
// home (scripts/product-home, as scripts/run installs it) and a private Xvfb
// with a tray host.
//
// The request has reached BrevantoUser when its message provider logs it;
// the time is the log line's own (milliseconds of the wall clock), against
// the wall clock just before xdg-open starts. A stopped round first ends
// every program of the install (SIGTERM, bounded). The first start in the
// fresh home makes the local link's certificates and is reported apart.
//
//   brevanto-bench-link-request               5 rounds stopped, 10 running
//   brevanto-bench-link-request --rounds 10

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using namespace brevanto::bench;

const char kUsage[] =
    "Usage: brevanto-bench-link-request [options]\n"
    "Times a brvclient: link from xdg-open to its request in BrevantoUser, with the\n"
    "product running (target under 300 ms) and stopped (target under 3 s), on the\n"
    "product installed into a temporary home on a private Xvfb.\n"
    "  --rounds N       rounds with the product stopped; twice as many running (default 5)\n"
    "  --build DIR      the build tree to install (default: this one)\n";

constexpr double kRunningTarget = 0.300;
constexpr double kStoppedTarget = 3.0;
constexpr char kDelivered[] = "Processing websocket info from interactive request";

struct Options {
  int rounds = 5;
  std::string build = BREVANTO_BUILD_DIR;
};

double wallClock() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return now.tv_sec + now.tv_usec / 1e6;
}

// The wall-clock time of a log line ("2026-12-14 22:01:59.225 ..."), written in
// local time by a program with our environment; 0 when the line has none.
double lineTime(const std::string& line) {
  std::tm local{};
  int millis = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &local.tm_year, &local.tm_mon,
                  &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &millis) != 7) {
    return 0;
  }
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  return static_cast<double>(std::mktime(&local)) + millis / 1000.0;
}

// The product's logs, read from where a round began.
class Logs {
 public:
  explicit Logs(fs::path folder) : folder_(std::move(folder)) {}

  void mark() {
    for (const char* name : kNames) {
      std::error_code error;
      const auto size = fs::file_size(folder_ / (std::string(name) + ".log"), error);
      offsets_[name] = error ? 0 : size;
    }
  }

  // The time of the first line of `program`'s log since the mark holding
  // `text`; 0 when there is none.
  double first(const std::string& program, const std::string& text) const {
    std::ifstream in(folder_ / (program + ".log"));
    const auto at = offsets_.find(program);
    std::error_code error;
    const auto size = fs::file_size(folder_ / (program + ".log"), error);
    // A log that shrank was started afresh: all of it is new.
    if (at != offsets_.end() && !error && size >= at->second) in.seekg(at->second);
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) return lineTime(line);
    }
    return 0;
  }

  static constexpr const char* kNames[] = {"BrevantoApp", "BrevantoClient", "BrevantoUser"};

 private:
  fs::path folder_;
  std::map<std::string, std::uintmax_t> offsets_;
};

// The moments of one round after the link was opened, in seconds.
struct Round {
  double delivered = 0;
  std::map<std::string, double> steps;
};

// What a stopped round passes through, in order.
const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> kSteps = {
    {"launcher started", {"BrevantoApp", "Brevanto App started"}},
    {"BrevantoClient launched", {"BrevantoApp", "Launching process: "}},
    {"BrevantoClient running", {"BrevantoClient", "BrevantoClient started"}},
    {"BrevantoUser running", {"BrevantoUser", "BrevantoUser started"}},
    {"BrevantoClient set up",
     {"BrevantoClient", "[ProcessControllerServerMac-INFO] Brevanto App Started"}},
    {"BrevantoUser set up",
     {"BrevantoUser", "[ProcessControllerClientMac-INFO] Brevanto App Started"}},
    {"launcher's first connection", {"BrevantoApp", "connecting web socket. Attempt"}},
    {"BrevantoUser's session", {"BrevantoUser", "Session established with BrevantoClient"}},
    {"request delivered", {"BrevantoUser", kDelivered}},
    {"launcher's answer", {"BrevantoApp", "received success ack"}},
};

class Bench {
 public:
  Bench(const Options& options, const fs::path& work)
      : options_(options),
        work_(work),
        home_(work / "home"),
        logs_(home_ / ".local" / "state" / "Brevanto" / "logs") {}

  void install() {
    fs::create_directories(work_ / "logs");
    const fs::path config = work_ / "config.json";
    // Debug lines: the moment the request arrives is one of them.
    std::ofstream(config) << "{\"log-level\": \"debug\", \"rest-server\": \"dovrane.example\"}\n";
    run({BREVANTO_PRODUCT_HOME, "install", home_.string(), options_.build, config.string()},
        work_ / "logs" / "install.out");
  }

  void startDisplay() {
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"},
        null_in(), log_to(work_ / "logs" / "display"), log_to(work_ / "logs" / "xvfb.out"));
    std::string display;
    if (!wait_for(
            [&] {
              std::ifstream in(work_ / "logs" / "display");
              return static_cast<bool>(in >> display);
            },
            *xvfb_, 20)) {
      throw Failure("Xvfb did not start:\n" + tail(work_ / "logs" / "xvfb.out"));
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    if (::access("/usr/bin/trayer", X_OK) == 0) {
      tray_ = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right"},
          null_in(), log_to(work_ / "logs" / "tray.out"), log_to(work_ / "logs" / "tray.out"));
    }
  }

  // Opens one link and waits for its request in BrevantoUser.
  Round open(int number) {
    logs_.mark();
    // The browser listener's provider with settings that change nothing: the
    // launcher takes only a request that names a provider with its settings.
    const std::string request = "{\"sessionid\":\"bench-" + std::to_string(number) +
                                "\",\"provider\":\"websocket\",\"providerinfo\":{}}";
    const std::string url = "brvclient://msg=" + base64(request);
    const double started = wallClock();
    Child opener({BREVANTO_PRODUCT_HOME, "exec", home_.string(), "xdg-open", url}, null_in(),
                 log_to(work_ / "logs" / "xdg-open.out"), log_to(work_ / "logs" / "xdg-open.out"));
    Round round;
    if (!wait_for([&] { return logs_.first("BrevantoUser", kDelivered) != 0; }, *xvfb_, 30)) {
      throw Failure("the request did not reach BrevantoUser:\n" +
                    tail(home_ / ".local/state/Brevanto/logs/BrevantoApp.log"));
    }
    round.delivered = logs_.first("BrevantoUser", kDelivered) - started;
    opener.wait_for_end(30);
    // The launcher's last lines come after the delivery.
    wait_for([&] { return logs_.first("BrevantoApp", "Launcher exiting") != 0; }, *xvfb_, 30);
    for (const auto& [name, where] : kSteps) {
      const double at = logs_.first(where.first, where.second);
      if (at != 0) round.steps[name] = at - started;
    }
    return round;
  }

  // Ends every program of the install, as a machine's shutdown would.
  void stopProduct() {
    const auto pids = [&] {
      std::istringstream text(
          output_of({BREVANTO_PRODUCT_HOME, "pids", home_.string()}, work_ / "logs" / "pids"));
      std::vector<pid_t> found;
      for (pid_t pid; text >> pid;) found.push_back(pid);
      return found;
    };
    for (pid_t pid : pids()) ::kill(pid, SIGTERM);
    const double deadline = now() + 20;
    while (!pids().empty()) {
      throw_if_interrupted();
      if (now() > deadline) {
        for (pid_t pid : pids()) ::kill(pid, SIGKILL);
        throw Failure("the product did not end on SIGTERM within 20 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~Bench() {
    try {
      stopProduct();
    } catch (const std::exception&) {
    }
  }

 private:
  static std::string base64(const std::string& text) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
      const std::uint32_t chunk =
          (static_cast<unsigned char>(text[i]) << 16) |
          (i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) << 8 : 0) |
          (i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0);
      out += kAlphabet[(chunk >> 18) & 63];
      out += kAlphabet[(chunk >> 12) & 63];
      out += i + 1 < text.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
      out += i + 2 < text.size() ? kAlphabet[chunk & 63] : '=';
    }
    return out;
  }

  Options options_;
  fs::path work_, home_;
  Logs logs_;
  std::unique_ptr<Child> xvfb_, tray_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(const char* kind, const std::vector<Round>& rounds, double target) {
  std::vector<double> times;
  for (const Round& round : rounds) times.push_back(round.delivered);
  const double worst = *std::max_element(times.begin(), times.end());
  const double middle = median(times);
  std::printf(
      "%-17s median %.3f s (%.2f of the target), worst %.3f s (%.2f): target under %.0f ms %s\n",
      kind, middle, middle / target, worst, worst / target, target * 1000,
      worst < target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = read_options(
      argc, argv, kUsage, [&](const std::string& arg, const std::function<std::string()>& value) {
        if (arg == "--rounds") {
          options.rounds = static_cast<int>(number_option(arg, value(), 1, 1000));
        } else if (arg == "--build") {
          options.build = value();
        } else {
          return false;
        }
        return true;
      });
  if (status >= 0) return status;
  install_interrupt_handlers();
  TempFolder temp(fs::temp_directory_path());
  try {
    Bench bench(options, temp.path);
    bench.install();
    bench.startDisplay();
    const std::string before = load_average();
    int number = 0;
    const Round first = bench.open(++number);
    std::vector<Round> stopped, running;
    for (int i = 0; i < options.rounds; ++i) {
      bench.stopProduct();
      stopped.push_back(bench.open(++number));
      for (int j = 0; j < 2; ++j) running.push_back(bench.open(++number));
    }
    std::printf(
        "a brvclient: link until its request is in BrevantoUser, %d rounds stopped, %d running; "
        "load average %s at the start, %s at the end\n",
        options.rounds, 2 * options.rounds, before.c_str(), load_average().c_str());
    std::printf("%-17s %.3f s (the local link's certificates are made)\n", "first start",
                first.delivered);
    report("product running", running, kRunningTarget);
    report("product stopped", stopped, kStoppedTarget);
    std::printf("product stopped, median seconds from the link to each step:\n");
    for (const auto& [name, where] : kSteps) {
      std::vector<double> at;
      for (const Round& round : stopped) {
        const auto found = round.steps.find(name);
        if (found != round.steps.end()) at.push_back(found->second);
      }
      if (!at.empty()) std::printf("  %-30s %.3f\n", name.c_str(), median(at));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brevanto-bench-link-request: %s\n", e.what());
    return 1;
  }
  return 0;
}
