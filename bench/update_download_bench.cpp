// brevanto-bench-update: the update check, download and verification of a
// large update (200 MiB unless --mib says otherwise) from the stand-in's
// update server over TLS on 127.0.0.1, as the user program runs them: the
// throughput from the check to the update being offered, and the growth of
// this process's peak resident memory during it, beside the same for a file
// a tenth of the size (the target: memory independent of the file size).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/portal_process.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/update_signer.h"
#include "user/lifecycle/update_checker.h"

using namespace brevanto;

namespace {

// Peak resident memory of this process in kB (VmHWM), and its reset.
long peakKb() {
  // The value after "VmHWM:" (six characters) starts with blanks, which stol skips, and it stops
  // at the unit behind the number. Without such a line the result is -1.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
// Writing 5 makes Linux set the peak back to the present resident size; otherwise the peak of an
// earlier run would hide the growth of the next.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The outcome is "offered", the downloader's error text, or "no outcome" when neither callback
// came in time.
struct Run {
  double mib = 0;
  double seconds = 0;
  long peakGrowthKb = 0;
  long peakKb = 0;
  std::string outcome;
};

// Publishes a new release of the given size, then times one check until a callback reports. The
// version goes into the file's name, so each call needs its own.
Run measure(test::Standin& standin, const test::UpdateSigner& key,
            const std::filesystem::path& folder, const std::string& version, long mib) {
  const std::string name = "Brevanto_App_" + version + ".tar.gz";
  const auto file = folder / name;
  // Hashing goes along with the writing, so the archive is never held in memory as a whole.
  update_signature::Sha256Stream hash;
  {
    // The inner scope closes the stream, so the file is complete on disk before the server is told
    // its path.
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    // The fixed seed gives the same bytes in every run. It carries on from block to block, so the
    // blocks are not copies of each other.
    unsigned seed = 7;
    for (long i = 0; i < mib; ++i) {
      // Unsigned arithmetic wraps without harm, and the shift by 16 takes higher bits because the
      // lowest bits of such a generator repeat quickly.
      for (char& c : block) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      hash.update(block.data(), block.size());
    }
  }
  const std::string digest = update_signature::toHex(hash.finish());
  Json::Value info;
  // The location and file given here must match the path under which the archive is served below,
  // "releases/" and the name.
  info["document"] = "<version>" + version + "</version><file>" + name +
                     "</file><location>releases</location><sha256>" + digest + "</sha256>";
  standin.control("PUT", "/updates/info", info);
  Json::Value body;
  body["path"] = file.string();
  standin.control("PUT", "/updates/files/releases/" + name, body);
  const auto signature = folder / (name + ".sig");
  // The temporary stream closes at the end of this statement, so the signature is written out
  // before its path is handed over.
  std::ofstream(signature, std::ios::binary) << key.sign(name, digest);
  body["path"] = signature.string();
  standin.control("PUT", "/updates/files/releases/" + name + ".sig", body);

  UpdateFileDownloader::Options options;
  options.publicKeyPem = key.publicPem();
  // Lower than the versions main publishes (1.5, 2.0 and 3.0), so each of them counts as an
  // update.
  options.currentVersion = "1.0";
  options.reporterFactory = [] { return std::shared_ptr<IGAReporter>(); };
  UpdateFileDownloader downloader(options);
  std::mutex mutex;
  std::condition_variable done;
  std::string outcome;
  // Both callbacks set the outcome under the lock; an empty outcome means that the wait below goes
  // on.
  downloader.setUpdateReadyCallback([&] {
    std::lock_guard<std::mutex> lock(mutex);
    outcome = "offered";
    done.notify_all();
  });
  downloader.setErrorCallback([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    outcome = text;
    done.notify_all();
  });
  // Reset and baseline come after the archive was made, so the cost of making and hashing it stays
  // out of the growth.
  resetPeak();
  const long before = peakKb();
  const auto start = std::chrono::steady_clock::now();
  downloader.checkForUpdate(9);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a callback that came before the wait began, and wakeups without
    // cause.
    if (!done.wait_for(lock, std::chrono::minutes(10), [&] { return !outcome.empty(); }))
      outcome = "no outcome";
  }
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.mib = static_cast<double>(mib);
  run.peakKb = peakKb();
  run.peakGrowthKb = run.peakKb - before;
  run.outcome = outcome;
  std::filesystem::remove(file);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) {
      // The lower bound of 10 keeps the smaller size, mib / 10, at 1 MiB or more.
      mib = bench::number_option("--mib", argv[++i], 10, 100000);
    } else if (arg == "--quick") {
      mib = 20;
    } else {
      std::cerr << "usage: brevanto-bench-update [--mib N | --quick]\n";
      return 2;
    }
  }
  try {
    test::trusted_ca();
    test::StandinOptions standinOptions;
    standinOptions.other_names = {"updates.brevanto.example"};
    test::PortalProcess process(standinOptions);
    test::UpdateSigner key;
    test::TempDir published;
    std::printf("update download and verification (load %s)\n", bench::load_average().c_str());
    std::printf("%10s %10s %10s %10s %16s  %s\n", "MiB", "seconds", "MB/s", "peak MB",
                "peak growth MB", "outcome");
    // Connections, TLS and the HTTP client's pools set up once, unmeasured.
    measure(process.standin(), key, published.path(), "1.5", 1);
    // The two sizes are published as 2.0 and 3.0, both newer than the 1.5 of the unmeasured run.
    int version = 2;
    // With the default of 200 this measures 20 and then 200 MiB; a similar growth in both rows
    // shows that memory does not follow the file size.
    for (long size : {mib / 10, mib}) {
      const Run run =
          measure(process.standin(), key, published.path(), std::to_string(version++) + ".0", size);
      std::printf("%10.0f %10.2f %10.1f %10.1f %16.1f  %s\n", run.mib, run.seconds,
                  run.mib * 1048576.0 / bench::kMB / run.seconds,
                  static_cast<double>(run.peakKb) / 1000.0,
                  static_cast<double>(run.peakGrowthKb) / 1000.0, run.outcome.c_str());
    }
  } catch (const std::exception& error) {
    std::cerr << "brevanto-bench-update: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
