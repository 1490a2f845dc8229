// brevanto-bench-tunnel: uploads through the HTTP tunnel, straight to the
// server's tunnel endpoint and through real HTTP proxies (tinyproxy and
// squid), beside the same upload over direct TCP, on loopback and across an
// emulated link, in the same run. Across the link (needs root: network
// namespaces and TUN devices) the engine and the proxy run in brvlink-a and
// the server in brvlink-b, as a proxy sits beside its users.
//
//   brevanto-bench-tunnel                        1 GiB and 10,000 files of 4 KiB
//   brevanto-bench-tunnel --large-mib 16 --files 200

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using namespace brevanto::bench;

constexpr char kProgram[] = "brevanto-bench-tunnel";
constexpr char kUser[] = "bench";
// Doubles as the place name stored in results of the link run, and print_targets looks those
// results up by this same constant, so the two cannot drift apart.
constexpr char kLinkName[] = "1 Gbit/s, 20 ms";
// The delay applies to each direction, so 10 ms here gives the 20 ms round trip that kLinkName and
// the usage text announce; change them together.
const std::vector<std::string> kLinkSettings = {"--rate", "1gbit", "--delay", "10ms",
                                                "--queue", "2500000"};

enum class ProxyKind { none, tinyproxy, squid };

// One way for the upload to travel. The name is more than a label: print_table and print_targets
// find results by comparing it with literals such as "direct TCP".
struct Route {
  const char* name;
  const char* option;  // its name in --routes
  const char* transport;
  ProxyKind proxy;
  // Used both in the engine's destination, as "/up-tcp", and on disk, as storage/bench/up-tcp
  // below the work folder.
  const char* folder;  // on the server
};
// Options::routes holds indices into this table and its default lists 0 to 3, so adding or
// reordering rows means adjusting that default as well.
const Route kRoutes[] = {
    {"direct TCP", "tcp", "tcp", ProxyKind::none, "up-tcp"},
    {"HTTP tunnel", "http", "http", ProxyKind::none, "up-http"},
    {"HTTP tunnel via tinyproxy", "tinyproxy", "http", ProxyKind::tinyproxy, "up-tinyproxy"},
    {"HTTP tunnel via squid", "squid", "http", ProxyKind::squid, "up-squid"},
};
constexpr int kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

struct Options {
  // 2^30 is 1,073,741,824 bytes, which the reports show as 1073.7 MB because they count in units
  // of 10^6.
  uint64_t large_bytes = uint64_t{1} << 30;
  int files = 10000;
  size_t file_bytes = 4096;
  double bound = 600;
  bool loopback = true, link = true;
  std::vector<int> routes = {0, 1, 2, 3};  // of kRoutes
  fs::path trace;  // the engine's trace of each tunnel run: FILE.<place>.<set>.<route>
  fs::path server_bin = BREVANTO_SERVER_BIN;
  fs::path drive_bin = BREVANTO_DRIVE_BIN;
  fs::path emulator_bin = BREVANTO_EMULATOR_BIN;
  fs::path script = BREVANTO_LINK_SCRIPT;
  fs::path temp_parent = fs::temp_directory_path();
};

const char kUsage[] =
    "Usage: brevanto-bench-tunnel [options]   (as root for the emulated link)\n"
    "Uploads one large file and many small ones through the HTTP tunnel, direct\n"
    "and through tinyproxy and squid, beside direct TCP, on loopback and across an\n"
    "emulated 1 Gbit/s link with 20 ms round trip.\n"
    "  --large-mib N     size of the large file in MiB (default 1024)\n"
    "  --files N         number of small files (default 10000)\n"
    "  --file-kib N      size of each small file in KiB (default 4)\n"
    "  --bound N         seconds a transfer may take before it counts as failed (default 600)\n"
    "  --loopback-only, --link-only\n"
    "  --routes LIST     which routes, e.g. tinyproxy,squid (default tcp,http,tinyproxy,squid):\n"
    "                    tcp = direct TCP, http = the tunnel straight to the server\n"
    "  --trace FILE      the engine's trace of the tunnel runs (FILE.<place>.<set>.<route>),\n"
    "                    and from it the size of the requests each route carried\n"
    "  --link-name N     name of the namespace pair (default brvlink: N-a, N-b)\n"
    "  --tmp DIR         where the temporary folder goes (default: TMPDIR or /tmp)\n"
    "  --server-bin P, --drive-bin P, --emulator-bin P, --script P\n"
    "                    other builds of the programs and of scripts/link-emulator\n";

// Reads the arguments from left to right, so a later option overrides an earlier one. Unknown
// options and missing values throw Failure, which main turns into the usage text and exit code 2,
// while --help ends the process right here.
Options parse_options(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves the loop's own index past it, so a branch must call this
    // exactly once; a second call would swallow the following option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--large-mib") {
      // The cast to 64 bits has to come before the shift: the upper limit of 65536 MiB is 2^36
      // bytes, more than 32 bits can hold. For example, 16 becomes 16,777,216.
      options.large_bytes = static_cast<uint64_t>(number_option(arg, value(), 1, 65536)) << 20;
    } else if (arg == "--files") {
      options.files = static_cast<int>(number_option(arg, value(), 1, 1000000));
    } else if (arg == "--file-kib") {
      // KiB to bytes: 4 becomes 4096, and the limit of 1024 allows files of up to 1 MiB.
      options.file_bytes = static_cast<size_t>(number_option(arg, value(), 1, 1024)) << 10;
    } else if (arg == "--bound") {
      options.bound = static_cast<double>(number_option(arg, value(), 1, 36000));
    } else if (arg == "--loopback-only") {
      options.link = false;
    } else if (arg == "--link-only") {
      options.loopback = false;
    } else if (arg == "--routes") {
      // The list replaces the default routes instead of adding to them. Its order is the order of
      // the runs, so "squid,http" gives {3, 1}, and a route named twice runs twice.
      options.routes.clear();
      std::stringstream list(value());
      // An item between two commas is empty and matches no route, so "tcp,,http" is refused. A
      // trailing comma yields no further item, and an empty value yields none at all, which the
      // check after the loop catches.
      for (std::string item; std::getline(list, item, ',');) {
        int found = -1;
        for (int r = 0; r < kRouteCount; ++r)
          if (item == kRoutes[r].option) found = r;
        if (found < 0) throw Failure("--routes: no route " + item);
        options.routes.push_back(found);
      }
      if (options.routes.empty()) throw Failure("--routes needs at least one route");
    } else if (arg == "--trace") {
      options.trace = value();
    } else if (arg == "--link-name") {
      // This is static state of the link class, not a field of Options, so it is already in place
      // when main creates the link and asks for the command prefixes of its two ends.
      EmulatedLink::name = value();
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

// What one upload sends: for the large set the source is a single file, for the small set a folder
// holding the given number of files.
struct DataSet {
  std::string name;
  fs::path source;
  uint64_t bytes = 0;
  int files = 0;
};

// Where the programs run: loopback in our own namespace, or across the link.
struct Place {
  // More than a heading: results are looked up by it, and upload compares it with "loopback" to
  // choose the suffix of the trace file.
  std::string name;
  // Words put in front of a program's command line so that it starts in the right namespace; empty
  // on loopback, where the programs run directly.
  std::vector<std::string> client_wrap, server_wrap;
  std::string server_address;  // what the engine connects to; the server listens there
};

// Outcome of one upload. The data pointer refers to a DataSet inside TunnelBench and print_table
// follows it, so the bench must outlive the results.
struct Result {
  Result(std::string p, std::string s, std::string r, const DataSet* d)
      : place(std::move(p)), set(std::move(s)), route(std::move(r)), data(d) {}
  std::string place, set, route;
  const DataSet* data = nullptr;
  // Also true for a partial run, so code that must tell the two apart has to look at `partial`
  // too.
  bool ok = false;
  bool partial = false;  // the large file stopped at the bound: `moved` bytes arrived
  uint64_t moved = 0;
  double seconds = 0;
  double client_cpu = 0, server_cpu = 0;
  double client_mb = 0, server_mb = 0;
  std::string proxy_note;  // where the proxy's time went, when it tells
  std::string requests;    // the tunnel's requests as the engine's trace shows them
  // MB/s from the bytes that arrived. A failed run counts as 0 even though `moved` then holds the
  // full size, and the test on seconds avoids a division by zero. 500,000,000 bytes in 10 s give
  // 50.
  double rate() const { return ok && seconds > 0 ? static_cast<double>(moved) / kMB / seconds : 0; }
};

// A proxy on a free port of 127.0.0.1 in the client's namespace, with a
// configuration written here: tinyproxy, or squid with the access rules and
// buffer sizes of Debian's default configuration and no cache.
class Proxy {
 public:
  // Returns only once the proxy listens, so the engine can connect right after construction. The
  // configuration is written first because the proxy reads it at startup.
  Proxy(ProxyKind kind, const fs::path& work, const std::vector<std::string>& wrap)
      : kind_(kind), port_(free_port()) {
    const char* name = kind == ProxyKind::squid ? "squid" : "tinyproxy";
    fs::path dir = work / name;
    // Uploads through the same kind of proxy share this path, so what an earlier one left must go;
    // otherwise its access log could be counted in this run's summary.
    fs::remove_all(dir);
    if (kind == ProxyKind::squid && ::geteuid() == 0) {
      // Beside the work folder, which squid's user (nobody) cannot enter.
      std::string pattern = (work.parent_path() / "brevanto-bench-squid.XXXXXX").string();
      // mkdtemp writes the chosen name over the X characters in place, so afterwards `pattern`
      // holds the path of the real folder.
      if (::mkdtemp(pattern.data()) == nullptr) throw Failure("cannot make a folder for squid");
      dir = own_dir_ = pattern;
    }
    fs::create_directories(dir);
    dir_ = dir;
    fs::path config = dir / (std::string(name) + ".conf");
    fs::path log = dir / (std::string(name) + ".log");
    // The prefix comes first and the proxy's own command is appended, which places the proxy in
    // the same namespace as the engine.
    std::vector<std::string> argv = wrap;
    if (kind == ProxyKind::squid) {
      write_squid_config(config, dir);
      // Its own service name: squid names its shared memory after it.
      argv.insert(argv.end(), {"squid", "-N", "-n", "brevantobench" + std::to_string(::getpid()),
                               "-f", config.string()});
    } else {
      // The stream is a temporary that closes at the end of this statement, so the file is
      // complete before the proxy starts.
      std::ofstream(config) << "Port " << port_
                            << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nMaxClients 64\n"
                               "LogLevel Warning\nDisableViaHeader Yes\n";
      // Staying in the foreground (-d here, -N for squid) keeps the proxy a child of this program,
      // which child_ needs to watch and stop it.
      argv.insert(argv.end(), {"tinyproxy", "-d", "-c", config.string()});
    }
    child_ = std::make_unique<Child>(argv, null_in(), log_to(log), log_to(log));
    // The child is watched along with the port, and a failed start reports the end of the logs.
    // cache.log is where squid's configuration sends its own messages; tinyproxy is given no such
    // file.
    if (!wait_for([&] { return port_listening(port_, child_->pid()); }, *child_, 30))
      throw Failure(std::string(name) + " did not start:\n" + tail(log) + tail(dir / "cache.log"));
  }
  ~Proxy() {
    // The proxy has to stop before its folder is removed, since it may still write there. The
    // error code keeps a failed removal from throwing out of the destructor.
    child_->stop();
    std::error_code ignored;
    if (!own_dir_.empty()) fs::remove_all(own_dir_, ignored);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Where squid's time went, from its access log: the requests of each
  // method, their mean size and time, and over how many connections to the
  // server they went (a new one costs a handshake and a slow start across
  // the link). Empty for tinyproxy, which logs no such figures.
  std::string summary() const {
    // Reads the log from disk, so it must be called while the proxy object exists: the destructor
    // may remove the folder.
    if (kind_ != ProxyKind::squid) return "";
    struct Method {
      int count = 0;
      double ms = 0, bytes = 0;
    } post, get;
    std::set<std::string> ports;
    std::ifstream in(dir_ / "access.log");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      double ms = 0, bytes = 0;
      std::string method, port;
      // The fields follow the logformat in write_squid_config and must change with it. A line "12
      // POST 65536 40112" means 12 ms, 65,536 bytes and local port 40112; lines that do not fit
      // are skipped.
      if (!(fields >> ms >> method >> bytes >> port)) continue;
      // Whatever is not a POST is counted under GET.
      Method& m = method == "POST" ? post : get;
      ++m.count;
      m.ms += ms;
      m.bytes += bytes;
      // Requests that share a connection show the same local port, so the number of distinct ports
      // stands for the number of connections: ports 40112, 40112 and 40200 make two. A dash means
      // the request used no server connection.
      if (port != "-") ports.insert(port);
    }
    auto mean = [](const Method& m, const char* name) {
      char text[96];
      std::snprintf(text, sizeof text, "%d %s of %.0f KB in %.0f ms", m.count, name,
                    m.count ? m.bytes / m.count / 1e3 : 0.0, m.count ? m.ms / m.count : 0.0);
      return std::string(text);
    };
    return "squid: " + mean(post, "POST") + ", " + mean(get, "GET") + " (means), over " +
           std::to_string(ports.size()) + " connections to the server";
  }

 private:
  // Writes the configuration, and as root also hands the folder and the file to squid's user. The
  // tunnel's GET and POST requests must name a port in Safe_ports, so the server needs one of
  // those listed, such as any from 1025 up.
  void write_squid_config(const fs::path& config, const fs::path& dir) const {
    std::ofstream out(config);
    out << "http_port 127.0.0.1:" << port_ << "\n"
        << "acl SSL_ports port 443\n"
           "acl Safe_ports port 80 21 443 70 210 1025-65535 280 488 591 777\n"
           "http_access deny !Safe_ports\nhttp_access deny CONNECT !SSL_ports\n"
           "http_access allow localhost\nhttp_access deny all\ncache deny all\n"
        << "pid_filename " << (dir / "squid.pid").string() << "\n"
        << "cache_log " << (dir / "cache.log").string()
        << "\n"
        // Per request: its time, method, size from the client and the local
        // port of its connection to the server.
        << "logformat brevanto %tr %rm %>st %<lp\n"
        << "access_log stdio:" << (dir / "access.log").string() << " brevanto\n"
        << "coredump_dir " << dir.string() << "\n"
        << "netdb_filename none\npinger_enable off\nshutdown_lifetime 0 seconds\n";
    // Started as root, squid runs as nobody, which must reach its folder.
    if (::geteuid() == 0) {
      // The user named here and the numeric id 65534 in the chown calls must mean the same
      // account, or squid could not write its logs and pid file.
      out << "cache_effective_user nobody\n";
      out.close();
      if (::chown(dir.c_str(), 65534, 65534) != 0 || ::chown(config.c_str(), 65534, 65534) != 0)
        throw Failure("cannot hand " + dir.string() + " to nobody");
    }
  }

  ProxyKind kind_;
  int port_;
  // Holds the configuration and logs: a folder below the work folder, or the same path as own_dir_
  // when squid is started as root.
  fs::path dir_;
  fs::path own_dir_;  // removed with the proxy
  std::unique_ptr<Child> child_;
};

// The tunnel's requests in an engine trace: how many POSTs, their mean and
// largest content, and the same after a proxy cut one off, when one did (the
// tunnel then keeps its requests below the proxy's buffer).
std::string request_sizes(const fs::path& trace) {
  // Running totals for one phase. Two POSTs of 100,000 and 300,000 bytes read "2 POST of 200 KB
  // mean, 300 KB largest"; with no POST the mean is printed as 0 instead of dividing by zero.
  struct Sizes {
    int count = 0;
    double bytes = 0, largest = 0;
    void add(double n) {
      ++count;
      bytes += n;
      largest = std::max(largest, n);
    }
    std::string text() const {
      char out[96];
      std::snprintf(out, sizeof out, "%d POST of %.0f KB mean, %.0f KB largest", count,
                    count ? bytes / count / 1e3 : 0.0, largest / 1e3);
      return out;
    }
  } before, after;
  // The number of cuts also selects the phase: once it is above zero, further POSTs are added to
  // `after`.
  int gets = 0, cuts = 0;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    int header = 0, content = 0;
    // Parsing starts where the message begins, so whatever the trace puts before it on the line
    // does not matter. Both numbers must be read for the POST to count; the header length is only
    // parsed to get past it.
    size_t at = line.find("Generated an HTTP POST request:");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at,
                    "Generated an HTTP POST request: header_length=%d, content_length=%d", &header,
                    &content) == 2)
      (cuts > 0 ? after : before).add(content);
    else if (line.find("Generated an HTTP GET request") != std::string::npos)
      ++gets;
    else if (line.find("The proxy cut off a request") != std::string::npos)
      ++cuts;
  }
  // Also the answer when the trace cannot be opened, because the loop then reads no lines.
  if (before.count + after.count + gets == 0)
    return "engine trace: no requests in " + trace.string();
  std::string text = "engine's requests: " + before.text();
  if (cuts > 0) text += "; " + std::to_string(cuts) + " cut off, then " + after.text();
  return text + ", " + std::to_string(gets) + " GET";
}

// Runs the uploads for a place and collects their results. prepare must come first: it creates the
// data sets and the server account that the uploads rely on.
class TunnelBench {
 public:
  TunnelBench(Options options, fs::path work) : o_(std::move(options)), work_(std::move(work)) {}

  // The data is written once, so the routes are compared on identical bytes.
  void prepare() {
    fs::create_directories(work_ / "data");
    Filler filler;
    large_ = {"large", work_ / "data" / "large.bin", o_.large_bytes, 1};
    write_random_file(large_.source, o_.large_bytes, filler);
    // Total for the set: 10,000 files of 4096 bytes make 40,960,000 bytes.
    small_ = {"small", work_ / "data" / "small", static_cast<uint64_t>(o_.files) * o_.file_bytes,
              o_.files};
    write_small_files(small_.source, o_.files, o_.file_bytes, filler);
    add_server_user({o_.server_bin, work_, {}, "", {}}, kUser, password_);
  }

  // Goes through the chosen routes for the large set, then for the small one, so the figures
  // compared with each other come from runs close together in time.
  void run_place(const Place& place, std::vector<Result>& results) {
    std::printf("\n== %s (load average %s)\n", place.name.c_str(), load_average().c_str());
    std::fflush(stdout);
    for (const DataSet* set : {&large_, &small_}) {
      for (int index : o_.routes) {
        Result r = upload(place, *set, kRoutes[index]);
        // `ok` is tested before `partial` because a partial run has both set.
        std::printf("   %-6s %-26s %s %.2f s, %.1f MB/s\n", r.set.c_str(), r.route.c_str(),
                    !r.ok ? "FAILED after" : r.partial ? "stopped (partial) after" : "done in",
                    r.seconds, r.rate());
        if (!r.proxy_note.empty()) std::printf("          %s\n", r.proxy_note.c_str());
        if (!r.requests.empty()) std::printf("          %s\n", r.requests.c_str());
        std::fflush(stdout);
        results.push_back(r);
        // Asked between transfers, when upload has already stopped its server and proxy. An
        // exception here leaves through main's handler, so the tables are not printed.
        throw_if_interrupted();
      }
    }
  }

  std::string describe(const DataSet& set) const {
    char text[96];
    if (set.files == 1)
      std::snprintf(text, sizeof text, "one file of %.1f MB", static_cast<double>(set.bytes) / kMB);
    else
      std::snprintf(text, sizeof text, "%d files of %zu bytes", set.files, o_.file_bytes);
    return text;
  }
  const DataSet& large() const { return large_; }
  const DataSet& small() const { return small_; }

 private:
  // Starts a fresh server, and a fresh proxy if the route has one, for a single transfer, so CPU
  // time and peak memory belong to this run alone. The server comes first because the engine needs
  // its port.
  Result upload(const Place& place, const DataSet& set, const Route& route) {
    Result r(place.name, set.name, route.name, &set);
    // Filled in by start_transfer_server and then passed to the engine.
    int port = 0;
    auto server = start_transfer_server(
        {o_.server_bin, work_, place.server_wrap, place.server_address, {}}, port);
    std::unique_ptr<Proxy> proxy;
    if (route.proxy != ProxyKind::none)
      proxy = std::make_unique<Proxy>(route.proxy, work_, place.client_wrap);
    std::string destination = "/" + std::string(route.folder);
    DriveJob job;
    job.bin = o_.drive_bin;
    job.wrap = place.client_wrap;
    job.host = place.server_address;
    job.port = port;
    job.ca = work_ / "server.pem";
    job.user = kUser;
    job.password = password_;
    job.transport = route.transport;
    if (proxy) job.proxy = proxy->address();
    job.direction = "upload";
    job.destination = destination;
    job.files = {set.source.string()};
    job.log = work_ / "drive.log";
    // Removed beforehand so that the tail printed after a failure comes from this run.
    fs::remove(job.log);
    fs::path trace;
    // Direct TCP makes no tunnel requests, so it gets no trace. The link's name contains a slash
    // and spaces, hence the plain suffix "link": FILE.link.small.squid, for example.
    if (!o_.trace.empty() && std::string(route.transport) == "http") {
      trace = o_.trace.string() + "." + (place.name == "loopback" ? "loopback" : "link") + "." +
              set.name + "." + route.option;
      job.settings.push_back("logging=finer");
      job.extra = {"--trace", trace.string()};
    }
    auto client = start_drive(job);
    // False means the client was still running at the bound; it is then killed before anything is
    // measured or compared.
    bool ended = client->wait_for_end(o_.bound);
    if (!ended) client->kill();
    server->stop();
    // Has to precede proxy.reset(), which may delete the access log the summary reads.
    if (proxy) r.proxy_note = proxy->summary();
    if (!trace.empty()) r.requests = request_sizes(trace);
    proxy.reset();
    r.seconds = ended ? client->wall() : now() - client->started();
    r.client_cpu = client->cpu();
    r.server_cpu = server->cpu();
    r.client_mb = client->peak_mb();
    r.server_mb = server->peak_mb();
    // The leading slash must be dropped: joining a path with an absolute one discards the left
    // side, so "/up-tcp" would point to the root of the file system, for the removal at the end of
    // this method too.
    fs::path folder = work_ / "storage" / kUser / destination.substr(1);
    fs::path copy = folder / set.source.filename();
    r.moved = set.bytes;
    // Success takes three things: the client ended in time, it reported success, and the server's
    // copy matches the source. The comparison comes last, so it is skipped for runs that have
    // already failed.
    r.ok = ended && client->succeeded() &&
           (set.files == 1 ? same_file(set.source, copy) : same_folder(set.source, copy, set.files));
    // Only a single file can count as partial; a set of small files that hits the bound stays
    // failed. With 750,000,000 bytes arrived in 600 s the rate is 1.25 MB/s.
    if (!ended && set.files == 1) {
      // Stopped at the bound: its rate is what arrived by then.
      r.ok = r.partial = true;
      r.moved = upload_arrived(folder, set.source.filename().string());
    }
    if (!r.ok) std::printf("   upload failed or delivered other bytes:\n%s", tail(job.log).c_str());
    // Both sets use the route's folder, so it is emptied after a run, failed or not; the next
    // upload then starts without old files and the disk holds one copy at a time.
    fs::remove_all(work_ / "storage" / kUser / destination.substr(1));
    return r;
  }

  Options o_;
  fs::path work_;
  // Made once per bench, so the account added in prepare and the jobs built in upload use the same
  // password.
  std::string password_ = "bench-" + std::to_string(::getpid());
  // Results keep pointers to these two members, so they must not be replaced after the first
  // upload.
  DataSet large_, small_;
};

// Returns the first match, or null when that combination was not run, for example because --routes
// left it out. The pointer refers into the vector and becomes invalid if the vector grows.
const Result* find(const std::vector<Result>& results, const std::string& place, const std::string& set,
                   const std::string& route) {
  for (const Result& r : results)
    if (r.place == place && r.set == set && r.route == route) return &r;
  return nullptr;
}

void print_table(const std::vector<Result>& results) {
  std::printf("\n%-16s %-6s %-26s %8s %8s %8s %8s %10s %10s %10s %10s\n", "place", "set", "route",
              "seconds", "MB/s", "files/s", "% TCP", "client CPU", "server CPU", "client MB",
              "server MB");
  for (const Result& r : results) {
    if (!r.ok) {
      std::printf("%-16s %-6s %-26s   FAILED\n", r.place.c_str(), r.set.c_str(), r.route.c_str());
      continue;
    }
    // The baseline is direct TCP for the same place and set, so loopback is never measured against
    // the link. Without a usable baseline the column keeps its dash; 45 MB/s against 90 shows 50,
    // and the TCP row itself shows 100.
    const Result* tcp = find(results, r.place, r.set, "direct TCP");
    char share[16] = "-";
    if (tcp != nullptr && tcp->ok && tcp->rate() > 0)
      std::snprintf(share, sizeof share, "%.0f", 100 * r.rate() / tcp->rate());
    char files[16] = "-";
    // A run of many files that gets this far has delivered the whole set, so the full count
    // applies: 10,000 files in 8 s are 1250 files/s.
    if (r.data->files > 1) std::snprintf(files, sizeof files, "%.0f", r.data->files / r.seconds);
    std::printf("%-16s %-6s %-26s %8.2f %8.1f %8s %8s %10.2f %10.2f %10.1f %10.1f%s\n", r.place.c_str(),
                r.set.c_str(), r.route.c_str(), r.seconds, r.rate(), files, share, r.client_cpu,
                r.server_cpu, r.client_mb, r.server_mb, r.partial ? "  partial" : "");
  }
}

// The tunnel, direct and through each proxy, at least half of direct TCP
// across the link, for both sets.
bool print_targets(const std::vector<Result>& results) {
  std::printf("\n%-72s %-30s %s\n", "target", "measured", "met");
  // Becomes the program's verdict: a missed target or a failed upload clears it, a target that was
  // not measured does not.
  bool all = true;
  for (const char* set : {"large", "small"}) {
    // Looks at link results only, so a run with --loopback-only lists its targets as "not
    // measured".
    const Result* tcp = find(results, kLinkName, set, "direct TCP");
    for (const char* route :
         {"HTTP tunnel", "HTTP tunnel via tinyproxy", "HTTP tunnel via squid"}) {
      const Result* tunnel = find(results, kLinkName, set, route);
      std::string target = std::string(set) + ", " + route + " across the link: >= 50 % of direct TCP";
      // Partial runs pass this test because they have `ok` set, and are judged by the rate they
      // reached.
      if (tcp == nullptr || tunnel == nullptr || !tcp->ok || !tunnel->ok) {
        std::printf("%-72s %-30s %s\n", target.c_str(), "not measured", "n/a");
        continue;
      }
      // 48 MB/s against 100 gives 0.48, which prints NO and clears the verdict; exactly 0.5 still
      // meets the target.
      double share = tunnel->rate() / tcp->rate();
      std::string measured = mb(tunnel->rate()) + " of " + mb(tcp->rate()) + " MB/s = " + mb(100 * share) + " %";
      std::printf("%-72s %-30s %s\n", target.c_str(), measured.c_str(),
                  share >= 0.5 ? "yes" : "NO");
      if (share < 0.5) all = false;
    }
  }
  // Failed uploads on loopback count here as well, although no target covers that place.
  for (const Result& r : results)
    if (!r.ok) all = false;
  return all;
}

}  // namespace

// Exit codes: 0 when the targets measured were met and no upload failed, 1 when one was missed or
// an upload failed, 2 for wrong usage or an error that stopped the run. SIGPIPE is ignored so that
// writing to a closed pipe returns an error instead of ending the process.
int main(int argc, char* argv[]) {
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, failure.what(), kUsage);
    return 2;
  }
  // Checked after parsing because the link is on by default, and before any data is written.
  if (options.link && ::geteuid() != 0) {
    std::fprintf(stderr, "%s: the emulated link needs root (or use --loopback-only)\n", kProgram);
    return 2;
  }
  install_interrupt_handlers();
  try {
    // Declared before the bench and the results, so it is destroyed after them, when no upload
    // uses the folder any more.
    TempFolder work(options.temp_parent);
    TunnelBench bench(options, work.path);
    std::printf("%s: uploads in encryption mode \"strong\"; MB = 10^6 bytes\n", kProgram);
    std::printf("load average at start: %s (%u processors)\n", load_average().c_str(),
                std::thread::hardware_concurrency());
    std::fflush(stdout);
    // Must precede the next print, which describes the data sets this call fills in.
    bench.prepare();
    std::printf("large: %s; small: %s\n", bench.describe(bench.large()).c_str(),
                bench.describe(bench.small()).c_str());
    std::vector<Result> results;
    if (options.loopback) bench.run_place({"loopback", {}, {}, "127.0.0.1"}, results);
    if (options.link) {
      std::vector<std::string> settings = kLinkSettings;
      // Lives only in this block, so the link exists for its own uploads and is gone before the
      // tables are printed.
      EmulatedLink link(options.script, options.emulator_bin, settings, work.path / "emulator.log");
      std::printf("\nemulated link: %s each way\n", [&] {
        std::string text;
        for (const std::string& s : settings) text += s + " ";
        return text;
      }().c_str());
      // The engine and the proxy get the prefix for one end, the server the prefix for the other,
      // so the traffic between them has to cross the link.
      bench.run_place({kLinkName, EmulatedLink::in_a(), EmulatedLink::in_b(), EmulatedLink::kAddressB},
                      results);
    }
    std::printf("\nload average at end: %s\n", load_average().c_str());
    print_table(results);
    return print_targets(results) ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", kProgram, failure.what());
    return 2;
  }
}
