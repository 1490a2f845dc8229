// brevanto-bench-user-start: BrevantoUser from its start to "session begun"
// on the local link to a running BrevantoClient, and its resident memory once
// idle, with the Qt item shown (a private Xvfb display with a tray host,
// trayer) and without a display.
//
// Each run starts BrevantoUser afresh in a temporary home shared with one
// BrevantoClient (already listening), waits for the line "Session established
// with BrevantoClient" in its log, lets it idle, reads its resident set and
// stops it with SIGTERM.
//
//   brevanto-bench-user-start              5 runs on the display, 5 headless
//   brevanto-bench-user-start --runs 10

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using namespace brevanto::bench;

const char kUsage[] =
    "Usage: brevanto-bench-user-start [options]\n"
    "Times BrevantoUser from its start to its session with BrevantoClient, and\n"
    "reads its resident memory once idle, with the Qt item shown and headless.\n"
    "  --runs N         runs of each kind (default 5)\n"
    "  --idle S         seconds it idles before its memory is read (default 3)\n"
    "  --user-bin P     the BrevantoUser program (default: this build's)\n"
    "  --client-bin P   the BrevantoClient program (default: this build's)\n";

// The program paths default to the binaries the build defines, so the options are needed only to
// time others.
struct Options {
  int runs = 5;
  int idleSeconds = 3;
  std::string userBin = BREVANTO_USER_BIN;
  std::string clientBin = BREVANTO_CLIENT_BIN;
};

// A file that cannot be opened gives an empty string, so a log not yet created simply reads as one
// without the awaited line.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Resident set in MB from /proc, 0 when it cannot be read.
double residentMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives the figure in units of 1024 bytes, so 81920 becomes 80.0; strtod skips the
    // blanks before the number and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

struct Run {
  double startSeconds = 0;
  double residentMb = 0;
  bool trayShown = false;
};

// One complete life of the user program: start, session, idling, measurement, stop. It throws when
// the session or the end does not come, which ends the whole benchmark.
Run runUser(const Options& options, const fs::path& home, const fs::path& logFile,
            const fs::path& logs) {
  std::error_code ignored;
  // The log of the previous run holds the awaited line already and would end the wait at once. The
  // error code keeps a missing file, as on the first run, from throwing.
  fs::remove(logFile, ignored);
  Run run;
  // Taken before the process is created, so creating it counts as part of the start.
  const double started = now();
  Child user({options.userBin}, null_in(), log_to(logs / "user.out"), log_to(logs / "user.out"));
  Child& alive = user;
  if (!wait_for(
          [&] {
            return readFile(logFile).find("Session established with BrevantoClient") !=
                   std::string::npos;
          },
          alive, 30)) {
    throw std::runtime_error("BrevantoUser began no session:\n" + tail(logFile));
  }
  // Taken before the idling, which must not count as start time.
  run.startSeconds = now() - started;
  std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));  // idle, then measured
  // Must be read before the signal: once the process is gone its status file is too, and the
  // result would be 0.
  run.residentMb = residentMb(user.pid());
  // Concluded from the absence of the message, so the log is read again after the idling, when the
  // program has had time to write it.
  run.trayShown = readFile(logFile).find("the desktop has no tray") == std::string::npos;
  ::kill(user.pid(), SIGTERM);
  // The next run uses the same home and log file, so this process has to be gone before the
  // function returns.
  if (!user.wait_for_end(20)) throw std::runtime_error("BrevantoUser did not stop on SIGTERM");
  return run;
}

// Takes the runs by value because it sorts them. There must be at least one, which the lower bound
// of --runs ensures.
void report(const char* kind, std::vector<Run> runs) {
  // Ascending order puts the slowest start last and the median at size / 2: the third of five
  // runs, and of ten the sixth, the upper of the two middle ones.
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.startSeconds < b.startSeconds; });
  double worstRss = 0;
  bool tray = true;
  for (const Run& run : runs) {
    worstRss = std::max(worstRss, run.residentMb);
    // A single run without a tray is enough to mark the whole row.
    tray = tray && run.trayShown;
  }
  std::printf("%-22s start to session: median %.3f s, worst %.3f s; idle resident: worst %s MB%s\n",
              kind, runs[runs.size() / 2].startSeconds, runs.back().startSeconds,
              mb(worstRss).c_str(), tray ? "" : " (no tray host: item not shown)");
  // The targets are judged by the worst run, not the median, and the limits themselves count as
  // missed: exactly 80.0 is not under 80.
  std::printf("%-22s targets: start under 1 s %s, resident under 80 MB %s\n", "",
              runs.back().startSeconds < 1.0 ? "met" : "MISSED",
              worstRss < 80.0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // A negative status means that the options were read and the program goes on; any other is its
  // exit status.
  const int status = read_options(
      argc, argv, kUsage, [&](const std::string& arg, const std::function<std::string()>& value) {
        if (arg == "--runs") {
          options.runs = static_cast<int>(number_option(arg, value(), 1, 1000));
        } else if (arg == "--idle") {
          options.idleSeconds = static_cast<int>(number_option(arg, value(), 0, 600));
        } else if (arg == "--user-bin") {
          options.userBin = value();
        } else if (arg == "--client-bin") {
          options.clientBin = value();
        } else {
          return false;
        }
        return true;
      });
  if (status >= 0) return status;
  install_interrupt_handlers();
  // Stands outside the try block so that it outlives the child processes, whose home and logs lie
  // in it.
  TempFolder temp(fs::temp_directory_path());
  try {
    const fs::path home = temp.path / "home";
    const fs::path logs = temp.path / "logs";
    fs::create_directories(home / ".config" / "Brevanto");
    fs::create_directories(logs);
    // The environment is set before the first child starts, because a process takes over its
    // environment when it is created.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / ".local" / "state").c_str(), 1);
    // Analytics hits go nowhere.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_port());
    setenv("https_proxy", nowhere.c_str(), 1);
    setenv("http_proxy", nowhere.c_str(), 1);
    const int port = free_port();
    // The port written here is the one polled below. The temporary stream closes with the
    // statement, so the client finds the complete file.
    std::ofstream(home / ".config" / "Brevanto" / "BrevantoClient.json")
        << "{\"api-port\": " << port
        << ", \"rest-server\": \"127.0.0.1\", \"log-level\": \"info\"}";
    // Has to lie under the XDG_STATE_HOME set above; runUser looks for the session line here and
    // nowhere else.
    const fs::path logFile = home / ".local" / "state" / "Brevanto" / "logs" / "BrevantoUser.log";

    Child client({options.clientBin}, null_in(), log_to(logs / "client.out"),
                 log_to(logs / "client.out"));
    // Waiting for the port keeps the client's own start out of the first measured run.
    if (!wait_for([&] { return port_listening(port); }, client, 30)) {
      throw std::runtime_error("BrevantoClient does not listen:\n" + tail(logs / "client.out"));
    }

    // The display: a private Xvfb with a tray host.
    const std::string display = ":" + std::to_string(90 + getpid() % 100);
    Child xvfb({"Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, null_in(),
               log_to(logs / "xvfb.out"), log_to(logs / "xvfb.out"));
    // Dropping the colon turns ":135" into X135, the socket the X server creates; its appearance
    // tells that the server is up.
    const fs::path socket = "/tmp/.X11-unix/X" + display.substr(1);
    if (!wait_for([&] { return fs::exists(socket); }, xvfb, 20))
      throw std::runtime_error("Xvfb did not start");
    setenv("DISPLAY", display.c_str(), 1);
    // With these two gone, Qt chooses by DISPLAY and shows its item on the private server rather
    // than on the desktop of whoever runs this. They stay unset for the headless runs.
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    std::unique_ptr<Child> tray;
    // The tray host is optional: without it the runs still take place and the report says that the
    // item was not shown.
    if (::access("/usr/bin/trayer", X_OK) == 0) {
      tray = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right"},
          null_in(), log_to(logs / "tray.out"), log_to(logs / "tray.out"));
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the tray host takes its selection
    }
    std::vector<Run> shown;
    for (int i = 0; i < options.runs; ++i) shown.push_back(runUser(options, home, logFile, logs));
    // The tray host goes before the display is taken from the environment; the headless runs have
    // no use for it.
    tray.reset();

    // Xvfb still runs, but nothing in the environment points the user program to it any more.
    unsetenv("DISPLAY");
    std::vector<Run> headless;
    for (int i = 0; i < options.runs; ++i)
      headless.push_back(runUser(options, home, logFile, logs));

    std::printf("BrevantoUser, %d runs each, load average %s\n", options.runs,
                load_average().c_str());
    report("Qt item on Xvfb", shown);
    report("headless", headless);
    client.stop();
    xvfb.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brevanto-bench-user-start: %s\n", e.what());
    return 1;
  }
  return 0;
}
