// brevanto-bench-hot-folder: files dropped into a watched upload folder, from
// their arrival to their upload's start: the hot folder generator (folder
// monitor, file event scheduler, file event generator) handing them to the
// upload subscription's transfer callback.
//
// The benchmark writes 10,000 files of 4 KiB into 100 new subfolders of a
// watched folder, as fast as it can (each subfolder made, then filled), and
// records when each file is handed to an upload. Printed: the time from the
// close of the last file written to its upload's start, and until every file's;
// the share of files handed over exactly once; the process's peak
// memory, and its growth over what it held before the chain started. A
// quiet period after the last release catches files released twice. Then
// the folder is looked through again twice, as after a network that came
// back or events the system dropped: once by the running chain (its monitor
// restarted) and once by a chain built anew (as after a restart of the
// subscription), which knows only the record of what went; neither may hand
// any file over again.
//
//   brevanto-bench-hot-folder                 10,000 files in 100 subfolders
//   brevanto-bench-hot-folder --files 1000    a short run

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/task_scheduler.h"
#include "user/autodelivery/delivered_files.h"
#include "user/autodelivery/hot_folder_generator.h"

namespace {

using namespace brevanto::bench;

struct Options {
  int files = 10000;
  int folders = 100;
  size_t fileBytes = 4096;
  std::uint32_t interval = 2;  // the scheduler's "min-event-interval"
  double bound = 300;          // seconds for every file to be released
  fs::path tempParent = fs::temp_directory_path();
};

const char kUsage[] =
    "Usage: brevanto-bench-hot-folder [options]\n"
    "Drops files into new subfolders of a watched folder and measures their\n"
    "upload's start through the hot folder generator.\n"
    "  --files N        number of files (default 10000)\n"
    "  --folders N      number of subfolders they are spread over (default 100)\n"
    "  --file-kib N     size of each file in KiB (default 4)\n"
    "  --interval S     the scheduler's interval in seconds (default 2)\n"
    "  --bound S        seconds for every file to be released (default 300)\n"
    "  --tmp DIR        where the temporary folder goes (default: TMPDIR or /tmp)\n";

Options parseOptions(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure(option + " needs a value");
      return argv[++i];
    };
    if (option == "--files") {
      options.files = static_cast<int>(number_option(option, value(), 1, 10000000));
    } else if (option == "--folders") {
      options.folders = static_cast<int>(number_option(option, value(), 1, 100000));
    } else if (option == "--file-kib") {
      options.fileBytes = static_cast<size_t>(number_option(option, value(), 0, 1 << 20)) * 1024;
    } else if (option == "--interval") {
      options.interval = static_cast<std::uint32_t>(number_option(option, value(), 1, 3600));
    } else if (option == "--bound") {
      options.bound = static_cast<double>(number_option(option, value(), 10, 86400));
    } else if (option == "--tmp") {
      options.tempParent = value();
    } else if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      throw Failure("unknown option " + option + "\n" + kUsage);
    }
  }
  return options;
}

// A figure of /proc/self/status in MB ("VmRSS", "VmHWM").
double statusMb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stod(line.substr(field.size() + 1)) * 1024 / kMB;
  }
  return 0;
}

// When each path's releases arrived.
class Releases {
 public:
  void record(const std::vector<fileops::FilePath>& files) {
    const double at = now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& file : files) times_[file.toString()].push_back(at);
    changed_.notify_all();
  }

  // Waits until `path` was released, at most until `deadline`.
  bool awaitPath(const std::string& path, double deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (times_.count(path) == 0) {
      throw_if_interrupted();
      if (now() >= deadline) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return true;
  }
  bool awaitCount(size_t paths, double deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (times_.size() < paths) {
      throw_if_interrupted();
      if (now() >= deadline) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return true;
  }
  std::map<std::string, std::vector<double>> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<double>> times_;
};

void writeFile(const fs::path& file, const std::string& content) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure("cannot write " + file.string());
  const bool whole =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!whole) throw Failure("cannot write " + file.string());
}

std::string yesNo(bool met) { return met ? "yes" : "NO"; }

int run(const Options& options) {
  install_interrupt_handlers();
  TempFolder temp(options.tempParent);
  const fs::path watched = temp.path / "watched";
  fs::create_directory(watched);
  std::printf("load average at the start: %s\n", load_average().c_str());
  const double baseMb = statusMb("VmRSS");

  // The modules the chain finds in the registry.
  auto config = std::make_shared<JsonConfig>((temp.path / "BrevantoClient.json").string());
  {
    std::ofstream((temp.path / "BrevantoClient.json").string())
        << "{\"min-event-interval\": " << options.interval << "}\n";
  }
  if (!config->load()) throw Failure("cannot load the configuration");
  ioc::Container::add<IJsonConfig>(config);
  auto tasks = std::make_shared<TaskScheduler>();
  tasks->start();
  ioc::Container::add<TaskScheduler>(tasks);

  // The upload subscription's side: a transfer callback that takes every
  // batch, so its call is the upload's start.
  // Each batch it takes is recorded as delivered, as a completed upload's.
  Releases releases;
  auto delivered = std::make_shared<DeliveredFiles>(fileops::FilePath(std::string()));
  auto takeEveryBatch = [&releases, delivered](const std::vector<fileops::FilePath>& batch, bool) {
    releases.record(batch);
    std::vector<std::string> paths;
    for (const auto& file : batch) paths.push_back(file.toString());
    delivered->delivered(delivered->take(paths));
    return true;
  };
  auto hotFolder = std::make_shared<HotFolderGenerator>();
  hotFolder->setDelivered(delivered);
  hotFolder->setTransferCallback(takeEveryBatch);
  hotFolder->startMonitor(watched.string());

  // A first file, released, shows the watch is in place. The monitor starts
  // watching on its own thread, so the probe is written again (a new
  // version) until one is seen.
  const fs::path probe = watched / "probe.txt";
  const double probeDeadline = now() + 60;
  for (int version = 0;; ++version) {
    writeFile(probe, "probe " + std::to_string(version));
    if (releases.awaitPath(probe.string(), std::min(now() + 1, probeDeadline))) break;
    if (now() >= probeDeadline) throw Failure("the probe file was not released within 60 s");
  }
  const double chainMb = statusMb("VmRSS");

  const std::string content(options.fileBytes, 'b');
  std::vector<std::string> written;
  written.reserve(static_cast<size_t>(options.files));
  const double started = now();
  double lastClose = started;
  for (int i = 0; i < options.files; ++i) {
    const int folder = i * options.folders / options.files;
    const fs::path sub = watched / ("folder" + std::to_string(folder));
    if (i == 0 || folder != (i - 1) * options.folders / options.files) fs::create_directory(sub);
    char name[32];
    std::snprintf(name, sizeof name, "f%06d.dat", i);
    writeFile(sub / name, content);
    lastClose = now();
    written.push_back((sub / name).string());
  }
  std::printf("wrote %d files of %zu bytes into %d subfolders in %.2f s\n", options.files,
              options.fileBytes, options.folders, lastClose - started);

  const double deadline = lastClose + options.bound;
  const bool lastReleased = releases.awaitPath(written.back(), deadline);
  const bool allReleased = releases.awaitCount(written.size() + 1, deadline);
  const double allAt = now();
  // Quiet: anything released a second time would come within a batch and a check.
  const double quiet = options.interval + 5.0;
  while (now() < allAt + quiet) {
    throw_if_interrupted();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double peakMb = statusMb("VmHWM");

  // The forced rescans, each followed by a quiet period in which nothing
  // may be handed over again.
  const auto quietAfter = [&](const char* what) {
    const double from = now();
    // A look through the whole folder goes through the scheduler's batch
    // and the checks of every file: far longer than one file's release.
    while (now() < from + 2 * quiet + 10) {
      throw_if_interrupted();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("%s: looked through, quiet for %.0f s\n", what, now() - from);
  };
  hotFolder->rescan();
  quietAfter("rescan of the running chain");
  hotFolder->stop();
  auto rebuilt = std::make_shared<HotFolderGenerator>();
  rebuilt->setDelivered(delivered);
  rebuilt->setTransferCallback(takeEveryBatch);
  rebuilt->startMonitor(watched.string());
  quietAfter("rescan by a chain built anew");

  rebuilt->stop();
  tasks->stop();
  ioc::Container::clear();

  const auto released = releases.all();
  int once = 0;
  int twice = 0;
  double lastRelease = 0;
  for (const auto& path : written) {
    auto found = released.find(path);
    if (found == released.end()) continue;
    once += found->second.size() == 1;
    twice += found->second.size() > 1;
    lastRelease = std::max(lastRelease, found->second.front());
  }
  const double lastFileLatency =
      lastReleased ? released.at(written.back()).front() - lastClose : -1;
  const double allLatency = allReleased ? lastRelease - lastClose : -1;
  const double share = 100.0 * once / options.files;
  const double growthMb = peakMb - baseMb;

  std::printf("\n%-46s %s\n", "figure", "value");
  std::printf("%-46s %.2f s\n", "last file's close to its upload's start", lastFileLatency);
  std::printf("%-46s %.2f s\n", "last file's close to the last upload's start", allLatency);
  std::printf("%-46s %d of %d (%.2f %%)\n", "files handed to an upload exactly once", once,
              options.files, share);
  std::printf("%-46s %d\n", "files handed over more than once", twice);
  std::printf("%-46s %d\n", "files never handed over", options.files - once - twice);
  std::printf("%-46s %s MB (before the chain %s, chain started %s)\n", "process peak memory",
              mb(peakMb).c_str(), mb(baseMb).c_str(), mb(chainMb).c_str());
  std::printf("load average at the end: %s\n", load_average().c_str());

  const double latencyTarget = options.interval + 5.0;
  const bool latencyMet = lastReleased && allReleased && allLatency < latencyTarget;
  const bool onceMet = once == options.files;
  const bool memoryMet = growthMb < 50;
  std::printf("\ntargets\n");
  std::printf(
      "  every file handed to an upload within %.0f s of the last close (interval + 5 s): %s (%.2f s)\n",
      latencyTarget, yesNo(latencyMet).c_str(), allLatency);
  std::printf("  every file handed to an upload exactly once: %s (%.2f %%)\n",
              yesNo(onceMet).c_str(), share);
  std::printf("  memory of the chain under 50 MB: %s (%s MB over the process's own)\n",
              yesNo(memoryMet).c_str(), mb(growthMb).c_str());
  return latencyMet && onceMet && memoryMet ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  try {
    return run(parseOptions(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brevanto-bench-hot-folder: %s\n", e.what());
    return 2;
  }
}
