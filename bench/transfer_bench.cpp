// brevanto-bench-transfer: end-to-end throughput, CPU time and peak memory of
// uploads and downloads over loopback in encryption mode "strong", set beside
// the limits the large file cannot beat (brevanto-bench-tls-ceiling: the same
// bytes as one TLS stream with large writes from memory to nowhere, and their
// durable write to the disk; the ceiling is the smaller), through openssl
// s_server/s_client and through rsync over ssh (what a user would run
// instead). The large file also goes with the storage on tmpfs on both sides,
// where the disk is no limit, beside the memory stream alone.
//
// Every side is a process of its own and is waited for with wait4, so the
// figures are the kernel's: user+system CPU and the largest resident set of
// the process and the children it waited for. Each server is started for one
// run and stopped after it, so its figures cover that run alone.
//
//   brevanto-bench-transfer            1 GiB, 10,000 files of 4 KiB, and
//                                      50,000 of them for the engine's and
//                                      the server's peak memory
//   brevanto-bench-transfer --quick    64 MiB, 1,000 and 5,000 files
//   brevanto-bench-transfer --counts-only   only the rows that grow with
//                                      the count of files: the many set,
//                                      repeated names and present files
//   brevanto-bench-transfer --crash 5  the small set uploaded while the server
//                                      is killed 5 times, then finished; then
//                                      a large tree whose walk the server's
//                                      death cuts short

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
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using namespace brevanto::bench;

constexpr char kProgram[] = "brevanto-bench-transfer";
constexpr char kUser[] = "bench";
constexpr char kSuite[] = "TLS_AES_256_GCM_SHA384";

struct Options {
  uint64_t large_bytes = uint64_t{1} << 30;
  int files = 10000;
  size_t file_bytes = 4096;
  int many_files = 50000;  // 0: no run of the many set
  int repeated_files = 50000;  // copies of one name, and the tree of repeated names
  int present_files = 50000;   // files downloaded twice, the second time all there
  bool counts_only = false;    // leave out the large and small sets
  fs::path server_bin = BREVANTO_SERVER_BIN;
  fs::path drive_bin = BREVANTO_DRIVE_BIN;
  fs::path transfer_drive_bin = BREVANTO_TRANSFER_DRIVE_BIN;
  int walk_files = 20000;  // files of the tree the crash check's walk round uploads
  fs::path ceiling_bin = BREVANTO_CEILING_BIN;
  fs::path temp_parent = fs::temp_directory_path();
  bool rsync = true;
  fs::path tmpfs = "/dev/shm";  // empty: no run with the storage on tmpfs
  int crash_kills = 0;  // > 0: the crash check instead of the rates
};

const char kUsage[] =
    "Usage: brevanto-bench-transfer [options]\n"
    "Uploads and downloads one large file and many small ones through a local\n"
    "brevanto-transfer-server, openssl s_server/s_client and rsync over ssh, and\n"
    "prints rate, CPU seconds and peak memory of both sides.\n"
    "  --large-mib N    size of the large file in MiB (default 1024)\n"
    "  --files N        number of small files (default 10000)\n"
    "  --file-kib N     size of each small file in KiB (default 4)\n"
    "  --many-files N   files of the many set, moved by brevanto alone for each\n"
    "                   side's peak memory (default 50000, 0 leaves it out)\n"
    "  --repeated-files N  files of the two sets of repeated names, each\n"
    "                   downloaded in the default mode and flat: N copies of one\n"
    "                   name in N folders, and N/100 folders holding the same 100\n"
    "                   names (default 50000, 0 leaves them out)\n"
    "  --present-files N  files downloaded twice, the second time onto copies\n"
    "                   already there (default 50000, 0 leaves it out)\n"
    "  --counts-only    only the many set, the repeated names and the present\n"
    "                   files: no large file, small set, ceilings or rsync\n"
    "  --quick          --large-mib 64 --files 1000 and 5000 files for the many\n"
    "                   set, the repeated names and the present files\n"
    "  --tmp DIR        where the temporary folder goes (default: TMPDIR or /tmp)\n"
    "  --no-rsync       leave out rsync over ssh\n"
    "  --tmpfs DIR      a tmpfs folder for the large file's storage on both sides\n"
    "                   (default /dev/shm)\n"
    "  --no-tmpfs       leave out the runs with the storage on tmpfs\n"
    "  --crash N        instead: upload the small files, kill the server (SIGKILL)\n"
    "                   N times at random points, check what the engine counted\n"
    "                   done, then finish the upload and compare; then upload a\n"
    "                   tree of --walk-files files through the transfer library,\n"
    "                   kill the server while the engine still walks it and start\n"
    "                   it again: the run must send the whole tree or fail\n"
    "  --walk-files N   files of that tree (default 20000)\n"
    "  --server-bin P   brevanto-transfer-server to run\n"
    "  --drive-bin P    brevanto-engine-drive to run\n"
    "  --transfer-drive-bin P  brevanto-transfer-drive to run\n"
    "  --ceiling-bin P  brevanto-bench-tls-ceiling to run\n";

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
    } else if (arg == "--many-files") {
      options.many_files = static_cast<int>(number_option(arg, value(), 0, 1000000));
    } else if (arg == "--quick") {
      options.large_bytes = uint64_t{64} << 20;
      options.files = 1000;
      options.many_files = 5000;
      options.repeated_files = 5000;
      options.present_files = 5000;
    } else if (arg == "--repeated-files") {
      options.repeated_files = static_cast<int>(number_option(arg, value(), 0, 1000000));
    } else if (arg == "--present-files") {
      options.present_files = static_cast<int>(number_option(arg, value(), 0, 1000000));
    } else if (arg == "--counts-only") {
      options.counts_only = true;
    } else if (arg == "--tmp") {
      options.temp_parent = value();
    } else if (arg == "--no-rsync") {
      options.rsync = false;
    } else if (arg == "--tmpfs") {
      options.tmpfs = value();
    } else if (arg == "--no-tmpfs") {
      options.tmpfs.clear();
    } else if (arg == "--crash") {
      options.crash_kills = static_cast<int>(number_option(arg, value(), 1, 1000));
    } else if (arg == "--server-bin") {
      options.server_bin = value();
    } else if (arg == "--drive-bin") {
      options.drive_bin = value();
    } else if (arg == "--transfer-drive-bin") {
      options.transfer_drive_bin = value();
    } else if (arg == "--walk-files") {
      options.walk_files = static_cast<int>(number_option(arg, value(), 100, 1000000));
    } else if (arg == "--ceiling-bin") {
      options.ceiling_bin = value();
    } else {
      throw Failure("unknown option " + arg);
    }
  }
  return options;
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
    return fs::is_directory(source) ? same_folder(source, copy, files) : same_file(source, copy);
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

// Where a run's files go: the server's storage and the engine's downloads.
struct Storage {
  std::string label;  // after the tool's name
  fs::path root, down;
};

class Bench {
 public:
  Bench(Options options, fs::path work) : o_(std::move(options)), work_(std::move(work)) {
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr) throw Failure("who am I?");
    login_ = pw->pw_name;
  }

  void prepare() {
    fs::create_directories(work_ / "data");
    Filler filler;

    if (!o_.counts_only) {
      large_ = {"large", work_ / "data" / "large.bin", work_ / "data" / "large.bin",
                o_.large_bytes, 1};
      write_random_file(large_.source, o_.large_bytes, filler);

      // File by file: children start from this program's peak memory (see
      // print_table), so it stays small.
      small_ = {"small", work_ / "data" / "small", work_ / "data" / "small-stream.bin",
                static_cast<uint64_t>(o_.files) * o_.file_bytes, o_.files};
      write_small_files(small_.source, o_.files, o_.file_bytes, filler, small_.stream);
    }
    if (o_.many_files > 0) {
      many_ = {"many", work_ / "data" / "many", {},
               static_cast<uint64_t>(o_.many_files) * o_.file_bytes, o_.many_files};
      write_small_files(many_.source, o_.many_files, o_.file_bytes, filler);
    }
    add_server_user(server_spec(), kUser, password_);
  }

  std::vector<Result> run_all() {
    std::vector<Result> results;
    for (const DataSet* set : {&large_, &small_}) {
      if (o_.counts_only) break;
      std::printf("-- %s: %s\n", set->name.c_str(), describe(*set).c_str());
      std::fflush(stdout);
      auto add = [&](Result r) {
        results.push_back(std::move(r));
        if (interrupted) throw Failure("interrupted");
      };
      add(brevanto(*set, "upload", disk_));
      add(brevanto(*set, "download", disk_));
      fs::remove_all(work_ / "storage");
      if (set == &large_ && tmpfs_room()) {
        TempFolder shm(o_.tmpfs);
        Storage tmpfs{" tmpfs", shm.path / "storage", shm.path / "down"};
        add(brevanto(*set, "upload", tmpfs));
        add(brevanto(*set, "download", tmpfs));
      }
      add(stream_ceiling(*set));
      if (set == &large_) {
        add(disk_write(*set, false));
        add(disk_write(*set, true));
      }
      add(tls_ceiling(*set));
      if (o_.rsync) {
        add(rsync(*set, "upload"));
        add(rsync(*set, "download"));
      }
    }
    // What the engine and the server keep per file shows in their peak
    // memory only with many files: brevanto alone, both ways.
    if (o_.many_files > 0) {
      std::printf("-- %s: %s\n", many_.name.c_str(), describe(many_).c_str());
      std::fflush(stdout);
      for (const char* direction : {"upload", "download"}) {
        results.push_back(brevanto(many_, direction, disk_));
        if (interrupted) throw Failure("interrupted");
      }
      // Flat naming compares every name with those given before it.
      results.push_back(brevanto(many_, "download", disk_, true));
      if (interrupted) throw Failure("interrupted");
      fs::remove_all(work_ / "storage");
    }
    // Flat mode gathers the files of many folders into one, where names
    // repeat: each copy of a name is numbered, in both shapes.
    if (o_.repeated_files > 0) {
      const int copies = o_.repeated_files;
      const int folders = std::max(1, o_.repeated_files / kTreeNames);
      same_ = stored_set("same", copies, 1, "same.dat");
      tree_ = stored_set("tree", folders, kTreeNames, "");
      for (const DataSet* set : {&same_, &tree_}) {
        std::printf("-- %s: %s\n", set->name.c_str(), describe_stored(*set).c_str());
        std::fflush(stdout);
        for (bool flat : {false, true}) {
          results.push_back(download_stored(*set, flat, false));
          fs::remove_all(disk_.down);
          if (interrupted) throw Failure("interrupted");
        }
      }
      fs::remove_all(work_ / "storage");
    }
    // A download of files that are all there already answers each as
    // skipped: its cost must stay well under the first download's.
    if (o_.present_files > 0) {
      const int folders = (o_.present_files + kPresentPerFolder - 1) / kPresentPerFolder;
      present_ = stored_set("present", folders, kPresentPerFolder, "", o_.present_files);
      std::printf("-- %s: %s\n", present_.name.c_str(), describe_stored(present_).c_str());
      std::fflush(stdout);
      results.push_back(download_stored(present_, false, false));
      if (interrupted) throw Failure("interrupted");
      results.push_back(download_stored(present_, false, true));
      if (interrupted) throw Failure("interrupted");
      fs::remove_all(disk_.down);
      fs::remove_all(work_ / "storage");
    }
    return results;
  }

  // Uploads the small set while the server is killed at random points: after
  // each kill every stored file must be whole and at least as many as the
  // engine counted transferred or skipped; the last run finishes the set.
  // True when every check held.
  bool crash_run() {
    fs::create_directories(work_ / "data");
    Filler filler;
    small_ = {"small", work_ / "data" / "small", {}, static_cast<uint64_t>(o_.files) * o_.file_bytes,
              o_.files};
    write_small_files(small_.source, o_.files, o_.file_bytes, filler);
    add_server_user(server_spec(), kUser, password_);
    fs::path stored = work_ / "storage" / kUser / "bench" / "small";
    std::srand(static_cast<unsigned>(::getpid()));
    bool all = true;
    for (int round = 0; round <= o_.crash_kills; ++round) {
      bool last = round == o_.crash_kills;
      int port = 0;
      auto server = start_transfer_server(server_spec(), port);
      DriveJob job = drive_job(port, "upload");
      job.destination = "/bench";
      job.files = {small_.source.string()};
      job.log = work_ / ("crash-" + std::to_string(round) + ".log");
      auto drive = start_drive(job);
      int before = whole_files(stored).first;
      // Within the first half of what is left, so that every kill finds work.
      int at = before + 1 + std::rand() % std::max(1, (o_.files - before) / 2);
      if (!last) {
        wait_for([&] { return whole_files(stored).first >= at; }, *drive, 300);
        server->kill();
      }
      if (!drive->wait_for_end(300)) drive->kill();
      if (last) server->stop();
      auto [whole, partial] = whole_files(stored);
      int counted = counted_done(job.log);
      bool ok = partial == 0 && whole >= counted && (!last || small_.same(stored));
      std::printf("   %s: %d files stored whole before, %d after, %d not whole; the engine "
                  "counted %d done: %s\n",
                  last ? "finishing run" : ("kill " + std::to_string(round + 1)).c_str(), before,
                  whole, partial, counted, ok ? "ok" : "FAILED");
      std::fflush(stdout);
      all = all && ok;
    }
    return all;
  }

  // A tree uploaded through the transfer library (which waits before it tries
  // again) while the server is killed once it has stored a random number of
  // files within the first tenth, when the engine is still walking the tree,
  // and started again on its port.
  // The run may end in success only with the whole tree stored. True when
  // that held; `cut` tells whether the kill came before the manifest's end.
  bool walk_round(bool& cut) {
    fs::path tree = work_ / "data" / "walk";
    Filler filler;
    constexpr int kPerFolder = 100;
    for (int made = 0; made < o_.walk_files; made += kPerFolder) {
      char folder[16];
      std::snprintf(folder, sizeof folder, "d%04d", made / kPerFolder);
      write_small_files(tree / folder, std::min(kPerFolder, o_.walk_files - made), 512, filler);
    }
    fs::path stored = work_ / "storage" / kUser / "walk" / "walk";
    int port = 0;
    auto server = start_transfer_server(server_spec(), port);
    fs::path log = work_ / "crash-walk.log";
    std::vector<std::string> argv = {o_.transfer_drive_bin.string(),
                                     "--port",
                                     std::to_string(port),
                                     "--server",
                                     "localhost",
                                     "--ca",
                                     (work_ / "server.pem").string(),
                                     "--user",
                                     kUser,
                                     "--restarts",
                                     "3",
                                     "--no-progress",
                                     "upload",
                                     "/walk",
                                     tree.string()};
    Pipe in;
    Child drive(argv, Stream::descriptor(in.read_end), log_to(log), log_to(log));
    in.close_read();
    in.send(password_ + "\n");
    auto server_log = [&] {  // each server starts it afresh
      std::ifstream file(work_ / "server.log");
      std::stringstream text;
      text << file.rdbuf();
      return text.str();
    };
    // Within the first tenth of the tree: the walk is paced by the transfer.
    const int at = 1 + std::rand() % std::max(1, o_.walk_files / 10);
    auto stored_count = [&] {
      const std::string text = server_log();
      int count = 0;
      for (size_t p = text.find(": stored '"); p != std::string::npos;
           p = text.find(": stored '", p + 1))
        ++count;
      return count;
    };
    bool started = wait_for([&] { return stored_count() >= at; }, drive, 300);
    server->kill();
    cut = started && server_log().find("'s upload ended after") == std::string::npos;
    server.reset();
    server = start_transfer_server(server_spec(), port);
    bool ended = drive.wait_for_end(600);
    if (!ended) drive.kill();
    server->stop();
    int whole = 0, files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      if (same_file(entry.path(), stored / entry.path().lexically_relative(tree))) ++whole;
    }
    bool succeeded = ended && drive.succeeded();
    bool ok = ended && (!succeeded || whole == files);
    std::printf(
        "   walk round: %d files, killed at %d stored, %s; the run %s with %d of them "
        "stored whole: %s\n",
        files, at, cut ? "during the walk" : "after the walk (nothing to check)",
        !ended      ? "did not end"
        : succeeded ? "succeeded"
                    : "failed",
        whole, ok ? "ok" : "FAILED");
    if (!ok) std::printf("%s", tail(log).c_str());
    std::fflush(stdout);
    return ok;
  }

  // Stored files equal to their source, and the others (side files aside).
  std::pair<int, int> whole_files(const fs::path& folder) const {
    std::pair<int, int> counts{0, 0};
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      std::string leaf = entry.path().filename().string();
      if (leaf[0] == '#') continue;  // work and checkpoint files
      if (same_file(small_.source / leaf, entry.path()))
        ++counts.first;
      else
        ++counts.second;
    }
    return counts;
  }

  // Files the engine counted transferred or skipped in its summary line.
  static int counted_done(const fs::path& log) {
    std::ifstream in(log);
    int transferred = 0, skipped = 0;
    for (std::string line; std::getline(in, line);) {
      const std::string summary = "brevanto-engine-drive: files ";
      if (line.rfind(summary, 0) == 0)
        std::sscanf(line.c_str() + summary.size(), "%d transferred, %d skipped", &transferred,
                    &skipped);
    }
    return transferred + skipped;
  }

  static constexpr int kTreeNames = 100;
  static constexpr int kPresentPerFolder = 1000;

  // A set written straight into the server's storage, as it would be after
  // an upload: `folders` folders d00000... under bench/<name>, each holding
  // `per_folder` files (`leaf`, or f00000.dat... when empty), `total` files
  // at most (0: all of them).
  DataSet stored_set(const std::string& name, int folders, int per_folder, const std::string& leaf,
                     int total = 0) {
    DataSet set{name, disk_.root / kUser / "bench" / name, {}, 0, 0};
    Filler filler;
    std::vector<char> buffer(o_.file_bytes);
    for (int f = 0; f < folders; ++f) {
      char folder[16];
      std::snprintf(folder, sizeof folder, "d%05d", f);
      fs::create_directories(set.source / folder);
      for (int i = 0; i < per_folder && (total == 0 || set.files < total); ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "f%05d.dat", i);
        filler.fill(buffer.data(), buffer.size());
        Output(set.source / folder / (leaf.empty() ? std::string(file) : leaf))
            .write(buffer.data(), buffer.size());
        set.files++;
        set.bytes += buffer.size();
      }
    }
    fs::permissions(disk_.root / kUser, fs::perms::owner_all);
    return set;
  }

  std::string describe_stored(const DataSet& set) const {
    int folders = static_cast<int>(
        std::distance(fs::directory_iterator(set.source), fs::directory_iterator()));
    char text[128];
    std::snprintf(text, sizeof text, "%d files of %zu bytes in %d folders", set.files,
                  o_.file_bytes, folders);
    return text;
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

  // A brevanto-transfer-server on a free port of 127.0.0.1, with the storage
  // kept between its runs and the certificate it made on its first start.
  ServerSpec server_spec(const Storage& storage) const {
    return {o_.server_bin, work_, {}, "", storage.root};
  }
  ServerSpec server_spec() const { return server_spec(disk_); }

  // Whether the tmpfs folder can take the large file twice (stored and
  // downloaded), with room to spare; says why not when it cannot.
  bool tmpfs_room() const {
    if (o_.tmpfs.empty()) return false;
    std::error_code error;
    fs::space_info space = fs::space(o_.tmpfs, error);
    if (!error && space.available > 2 * large_.bytes + (uint64_t{256} << 20)) return true;
    std::printf("   no runs on tmpfs: %s %s\n", o_.tmpfs.c_str(),
                error ? error.message().c_str() : "has too little room for the large file twice");
    return false;
  }

  // brevanto-engine-drive for our user against the server on `port`.
  DriveJob drive_job(int port, const std::string& direction) const {
    DriveJob job;
    job.bin = o_.drive_bin;
    job.port = port;
    job.ca = work_ / "server.pem";
    job.user = kUser;
    job.password = password_;
    job.direction = direction;
    return job;
  }

  // flat: a download with dir_handling_mode "flat", every file straight in
  // the download folder and no folder made.
  Result brevanto(const DataSet& set, const std::string& direction, const Storage& storage,
                  bool flat = false) {
    Result r{set.name, "brevanto (strong)" + storage.label + (flat ? " flat" : ""), direction,
             &set};
    int port = 0;
    auto server = start_transfer_server(server_spec(storage), port);
    const fs::path& down = storage.down;
    DriveJob job = drive_job(port, direction);
    if (direction == "upload") {
      job.destination = "/bench";
      job.files = {set.source.string()};
    } else {
      fs::create_directories(down);
      job.destination = down.string();
      job.files = {"bench/" + set.source.filename().string()};
      if (flat) job.settings = {"dir_handling_mode=flat"};
    }
    fs::path log = job.log =
        work_ / ("drive-" + set.name + "-" + direction + (flat ? "-flat" : "") + ".log");
    auto drive = start_drive(job);
    Child& client = *drive;
    client.wait();
    server->stop();
    r.wall = client.wall();
    take_figures(r, client, *server);
    fs::path copy = direction == "upload" ? storage.root / kUser / "bench" / set.source.filename()
                    : flat                ? down
                                          : down / "bench" / set.source.filename();
    r.ok = client.succeeded() && set.same(copy);
    if (!r.ok)
      std::printf("   brevanto %s failed or delivered other bytes (%s):\n%s", direction.c_str(),
                  copy.c_str(), tail(log).c_str());
    if (direction == "download") fs::remove_all(down);
    progress(r);
    return r;
  }

  // A download of a set in the server's storage. Flat: every file straight
  // in the download folder, the k-th copy of a name as "name (k).ext" in the
  // order the server lists them (sorted). Again: onto the copies the last
  // download left, each then answered skipped; the copies stay for it.
  Result download_stored(const DataSet& set, bool flat, bool again) {
    Result r{set.name, std::string("brevanto (strong)") + (flat ? " flat" : "") + (again ? " present" : ""),
             "download", &set};
    int port = 0;
    auto server = start_transfer_server(server_spec(), port);
    const fs::path& down = disk_.down;
    fs::create_directories(down);
    DriveJob job = drive_job(port, "download");
    job.destination = down.string();
    job.files = {"bench/" + set.name};
    if (flat) job.settings = {"dir_handling_mode=flat"};
    fs::path log = job.log = work_ / ("drive-" + set.name + (flat ? "-flat" : "") +
                                      (again ? "-present" : "") + ".log");
    auto drive = start_drive(job);
    drive->wait();
    server->stop();
    r.wall = drive->wall();
    take_figures(r, *drive, *server);
    bool same = flat ? same_flat(set.source, down, set.files)
                     : same_tree(set.source, down / "bench" / set.name, set.files);
    r.ok = drive->succeeded() && same;
    if (!r.ok)
      std::printf("   brevanto download of %s failed or delivered other files:\n%s",
                  set.name.c_str(), tail(log).c_str());
    progress(r);
    return r;
  }

  // Every file below `source` at the same place below `copy`, with the same
  // bytes, and nothing else there.
  static bool same_tree(const fs::path& source, const fs::path& copy, int files) {
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (!entry.is_regular_file()) continue;
      if (!same_file(entry.path(), copy / entry.path().lexically_relative(source))) return false;
      ++count;
    }
    int copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(copy))
      if (entry.is_regular_file()) ++copies;
    return count == files && copies == files;
  }

  // The files of the folders below `source`, taken in sorted order, in the
  // one folder `copy`: the first of a name under it, the k-th after it as
  // "base (k).ext".
  static bool same_flat(const fs::path& source, const fs::path& copy, int files) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(source)) folders.push_back(entry.path());
    std::sort(folders.begin(), folders.end());
    std::map<std::string, int> given;
    int count = 0;
    for (const fs::path& folder : folders) {
      std::vector<fs::path> names;
      for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path());
      std::sort(names.begin(), names.end());
      for (const fs::path& file : names) {
        std::string leaf = file.filename().string();
        int k = given[leaf]++;
        std::string name = leaf;
        if (k > 0) {
          std::string stem = file.stem().string(), extension = file.extension().string();
          name = stem + " (" + std::to_string(k) + ")" + extension;
        }
        if (!same_file(file, copy / name)) return false;
        ++count;
      }
    }
    int copies = static_cast<int>(
        std::distance(fs::directory_iterator(copy), fs::directory_iterator()));
    return count == files && copies == files;
  }

  // The same bytes as one TLS stream with 1 MiB writes and a large read-ahead,
  // from memory to nowhere: the network and cipher path, no disk.
  Result stream_ceiling(const DataSet& set) {
    Result r{set.name, "TLS stream memory", "upload", &set};
    int port = free_port();
    fs::path log = work_ / ("ceiling-" + set.name + ".log");
    Child server({o_.ceiling_bin.string(), "receive", "--port", std::to_string(port), "--cert",
                  (work_ / "server.pem").string(), "--key", (work_ / "server.key").string()},
                 null_in(), log_to(log), log_to(log));
    if (!wait_for([&] { return port_listening(port); }, server, 30))
      throw Failure("brevanto-bench-tls-ceiling did not start:\n" + tail(log));
    Child client({o_.ceiling_bin.string(), "send", "--port", std::to_string(port), "--bytes",
                  std::to_string(set.bytes)},
                 null_in(), log_to(log), log_to(log));
    client.wait();
    server.wait_for_end(30);
    r.wall = client.wall();
    take_figures(r, client, server);
    r.ok = client.succeeded() && server.succeeded();
    if (!r.ok) std::printf("   TLS stream failed:\n%s", tail(log).c_str());
    progress(r);
    return r;
  }

  // The same number of bytes written to a new file beside the storage and
  // flushed before the end, as `dd conv=fdatasync` does, or with the flush
  // overlapping the writes: what a transfer that flushes what it stores
  // cannot beat on this disk.
  Result disk_write(const DataSet& set, bool overlap) {
    Result r{set.name, overlap ? "disk write, flush overlaps" : "disk write, flush at end", "write",
             &set};
    fs::path log = work_ / ("disk-" + set.name + ".log");
    fs::path copy = work_ / "disk-copy.bin";
    std::vector<std::string> argv = {o_.ceiling_bin.string(), "write",   "--out",
                                     copy.string(),           "--bytes", std::to_string(set.bytes)};
    if (overlap) argv.push_back("--overlap");
    Child writer(argv, null_in(), log_to(log), log_to(log));
    writer.wait();
    fs::remove(copy);
    r.wall = writer.wall();
    r.client_cpu = writer.cpu();
    r.client_mb = writer.peak_mb();
    r.ok = writer.succeeded();
    if (!r.ok) std::printf("   disk write failed:\n%s", tail(log).c_str());
    progress(r);
    return r;
  }

  // The same bytes from s_client to s_server, which hands them to a pipe we
  // count: the rate of openssl's tools, 16 KiB a read and write.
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
  DataSet large_, small_, many_, same_, tree_, present_;
  Storage disk_{"", work_ / "storage", work_ / "down-brevanto"};
  bool ssh_ready_ = false;
  fs::path sshd_;
};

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
                   const std::string& tool, const std::string& direction) {
  for (const Result& r : results)
    if (r.set == set && r.tool == tool && r.direction == direction) return &r;
  return nullptr;
}

// Prints each target with the figures it is judged on; false when one is missed.
bool print_targets(const std::vector<Result>& results) {
  std::printf("\n%-72s %-44s %s\n", "target", "measured", "met");
  bool all = true;
  auto line = [&](const std::string& target, const std::string& measured, std::optional<bool> met) {
    std::printf("%-72s %-44s %s\n", target.c_str(), measured.c_str(),
                !met   ? "n/a"
                : *met ? "yes"
                       : "NO");
    if (met && !*met) all = false;
  };
  auto usable = [](const Result* r) { return r != nullptr && r->ok; };
  auto ratio = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::string(text);
  };
  // The ceiling of the large file: the smaller of the memory stream (the
  // network and cipher path) and the faster durable write of its bytes.
  const Result* memory = find(results, "large", "TLS stream memory", "upload");
  const Result* disk = nullptr;
  for (const Result& r : results)
    if (r.set == "large" && r.direction == "write" && usable(&r) &&
        (disk == nullptr || r.rate() > disk->rate()))
      disk = &r;
  for (const char* direction : {"upload", "download"}) {
    const Result* ours = find(results, "large", "brevanto (strong)", direction);
    std::string target = std::string("large ") + direction +
                         ": >= 0.90 of the ceiling (min of memory stream, disk write)";
    if (!usable(ours) || !usable(memory) || disk == nullptr) {
      line(target, "not measured", std::nullopt);
      continue;
    }
    double ceiling = std::min(memory->rate(), disk->rate());
    double share = ours->rate() / ceiling;
    line(target,
         mb(ours->rate()) + "/" + mb(ceiling) + " = " + ratio(share) + " (memory " +
             ratio(ours->rate() / memory->rate()) + ", disk " + ratio(ours->rate() / disk->rate()) +
             ")",
         share >= 0.9);
  }
  for (const char* direction : {"upload", "download"}) {
    const Result* ours = find(results, "large", "brevanto (strong) tmpfs", direction);
    std::string target =
        std::string("large ") + direction + " on tmpfs: >= 0.70 of the memory stream";
    if (!usable(ours) || !usable(memory)) {
      line(target, "not measured", std::nullopt);
      continue;
    }
    double share = ours->rate() / memory->rate();
    line(target, mb(ours->rate()) + "/" + mb(memory->rate()) + " = " + ratio(share), share >= 0.7);
  }
  // Many small files, every one flushed before it counts, against rsync
  // (which flushes none): at least 1.25 times its rate, the goal twice.
  for (const char* direction : {"upload", "download"}) {
    const Result* ours = find(results, "small", "brevanto (strong)", direction);
    const Result* theirs = find(results, "small", "rsync over ssh", direction);
    std::string target = std::string("small ") + direction + ": >= 1.25 x rsync's files/s (goal 2)";
    if (!usable(ours) || !usable(theirs)) {
      line(target, "not measured", std::nullopt);
      continue;
    }
    double times = theirs->wall / ours->wall;
    line(target, ratio(times) + " x rsync's rate", times >= 1.25);
  }
  {
    const char* set = "large";
    for (const char* direction : {"upload", "download"}) {
      const Result* ours = find(results, set, "brevanto (strong)", direction);
      const Result* theirs = find(results, set, "rsync over ssh", direction);
      std::string target = std::string(set) + " " + direction + ": faster than rsync over ssh";
      if (!usable(ours) || !usable(theirs)) {
        line(target, "not measured", std::nullopt);
        continue;
      }
      line(target, ratio(theirs->wall / ours->wall) + " of rsync's rate", ours->wall < theirs->wall);
    }
  }
  // CPU per GB of the large file and per 1,000 small files, each side.
  for (const char* set : {"large", "small"}) {
    for (const char* direction : {"upload", "download"}) {
      const Result* ours = find(results, set, "brevanto (strong)", direction);
      const Result* theirs = find(results, set, "rsync over ssh", direction);
      bool large = std::string(set) == "large";
      std::string target = std::string(set) + " " + direction +
                           (large ? ": CPU s per GB" : ": CPU s per 1,000 files") +
                           " client/server < rsync";
      if (!usable(ours) || !usable(theirs)) {
        line(target, "not measured", std::nullopt);
        continue;
      }
      double unit = large ? static_cast<double>(ours->data->bytes) / 1e9 : ours->data->files / 1e3;
      char text[96];
      std::snprintf(text, sizeof text, "%.2f/%.2f against %.2f/%.2f", ours->client_cpu / unit,
                    ours->server_cpu / unit, theirs->client_cpu / unit, theirs->server_cpu / unit);
      line(target, text,
           ours->client_cpu < theirs->client_cpu && ours->server_cpu < theirs->server_cpu);
    }
  }
  // The 100 MB bound is set for the many set's 50,000 files; a larger run
  // (--present-files 200000, say) is shown per file instead: a download keeps
  // each finished file for a later attempt, so its memory grows with them.
  constexpr int kMemoryBoundFiles = 50000;
  double client = 0, server = 0;
  bool measured = false;
  for (const Result& r : results) {
    if (r.tool.rfind("brevanto", 0) != 0 || !r.ok) continue;
    if (r.data->files > kMemoryBoundFiles) {
      char text[96];
      std::snprintf(text, sizeof text, "client %.1f MB (%.2f KB a file), server %.1f MB",
                    r.client_mb, r.client_mb * 1e3 / r.data->files, r.server_mb);
      line(r.set + " " + r.direction + " (" + r.tool + ", " + std::to_string(r.data->files) +
               " files): peak memory, beyond the 100 MB bound's 50,000 files",
           text, std::nullopt);
      continue;
    }
    measured = true;
    client = std::max(client, r.client_mb);
    server = std::max(server, r.server_mb);
  }
  // The many set alone, each side and direction: a figure that grows with
  // the files shows here first.
  for (const char* direction : {"upload", "download"}) {
    const Result* ours = find(results, "many", "brevanto (strong)", direction);
    std::string target = std::string("many ") + direction + ": peak memory under 100 MB per side";
    if (!usable(ours)) {
      line(target, "not measured", std::nullopt);
      continue;
    }
    line(target,
         "client " + mb(ours->client_mb) + " MB, server " + mb(ours->server_mb) + " MB (" +
             std::to_string(ours->data->files) + " files)",
         ours->client_mb < 100 && ours->server_mb < 100);
  }
  {
    const Result* flat = find(results, "many", "brevanto (strong) flat", "download");
    if (!usable(flat)) {
      line("many download, flat: peak memory under 100 MB per side", "not measured", std::nullopt);
    } else {
      line("many download, flat: peak memory under 100 MB per side",
           "client " + mb(flat->client_mb) + " MB, server " + mb(flat->server_mb) + " MB",
           flat->client_mb < 100 && flat->server_mb < 100);
    }
  }
  // Flat naming against the default mode: distinct names, then copies of
  // one name and folders of the same names.
  for (const char* set : {"many", "same", "tree"}) {
    const Result* flat = find(results, set, "brevanto (strong) flat", "download");
    const Result* plain = find(results, set, "brevanto (strong)", "download");
    std::string target = std::string(set) + " download, flat: within twice the default mode's time";
    if (!usable(flat) || !usable(plain))
      line(target, "not measured", std::nullopt);
    else
      line(target,
           ratio(flat->wall / plain->wall) + " x (" + ratio(flat->wall) + " s against " +
               ratio(plain->wall) + " s)",
           flat->wall <= 2 * plain->wall);
  }
  {
    const Result* again = find(results, "present", "brevanto (strong) present", "download");
    const Result* first = find(results, "present", "brevanto (strong)", "download");
    std::string target = "present files: re-download under half the first download's time";
    if (!usable(again) || !usable(first))
      line(target, "not measured", std::nullopt);
    else
      line(target,
           ratio(again->wall / first->wall) + " x (" + ratio(again->wall) + " s against " +
               ratio(first->wall) + " s, " + std::to_string(first->data->files) + " files)",
           again->wall < 0.5 * first->wall);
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
  install_interrupt_handlers();
  try {
    TempFolder work(options.temp_parent);
    Bench bench(options, work.path);
    std::printf("%s: loopback, encryption mode \"strong\", TLS ceiling %s; MB = 10^6 bytes\n",
                kProgram, kSuite);
    std::printf("load average at start: %s (%u processors)\n", load_average().c_str(),
                std::thread::hardware_concurrency());
    std::printf("making the data in %s\n", work.path.c_str());
    std::fflush(stdout);
    if (options.crash_kills > 0) {
      std::printf("crash check: %d files of %zu bytes, %d kills\n", options.files,
                  options.file_bytes, options.crash_kills);
      bool held = bench.crash_run();
      bool cut = false;
      held = bench.walk_round(cut) && held;
      std::printf("crash check %s\n", held ? "held" : "FAILED");
      return held ? 0 : 1;
    }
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
