/*
 * Runs a squid process for as long as a Squid object lives. Construction writes a configuration,
 * launches the program and watches its cache log until squid accepts connections, with up to five
 * attempts. Afterwards requests() and log() only read the files squid writes into the folder, so
 * they need no connection to it.
 */
#include "tests/support/squid.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/transfer_server_fixture.h"
#include "tests/support/unprivileged.h"
#include "tests/support/wait.h"

namespace brevanto::test {

namespace {

// The access rules of Debian's squid.conf; the buffers keep their defaults.
constexpr char kDefaultRules[] =
    "acl SSL_ports port 443\n"
    "acl Safe_ports port 80 21 443 70 210 1025-65535 280 488 591 777\n"
    "http_access deny !Safe_ports\n"
    "http_access deny CONNECT !SSL_ports\n"
    "http_access allow localhost\n"
    "http_access deny all\n";

}  // namespace

Squid::Squid() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start()) return;
  }
  throw std::runtime_error("squid did not start:\n" + log());
}

Squid::~Squid() {
  program_.stop();
  // A squid that had to be killed leaves its shared memory behind.
  std::error_code ignored;
  // The name must match up to the dash, so service "brevantoab1" leaves the files of
  // "brevantoab12" alone. With the error code, a missing /dev/shm gives an empty loop, not an
  // exception from a destructor.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored))
    if (entry.path().filename().string().rfind(service_ + "-", 0) == 0)
      std::filesystem::remove(entry.path(), ignored);
}

bool Squid::start() {
  ReservedPort reserved;
  port_ = reserved.port();
  const std::string dir = dir_.str();
  std::ostringstream config;
  // The log format puts method, size and outcome in the order in which requests() extracts them.
  config << "http_port 127.0.0.1:" << port_ << "\n"
         << kDefaultRules << "cache deny all\n"
         << "pid_filename " << dir << "/squid.pid\n"
         << "cache_log " << dir << "/cache.log\n"
         << "logformat brevanto %rm %>st %Ss/%03>Hs\n"
         << "access_log stdio:" << dir << "/access.log brevanto\n"
         << "coredump_dir " << dir << "\n"
         << "netdb_filename none\npinger_enable off\nshutdown_lifetime 0 seconds\n";
  // Started as root, squid runs as this user, which must reach its folder.
  if (geteuid() == 0) config << "cache_effective_user nobody\n";
  const std::string config_file = dir_.write("squid.conf", config.str()).string();
  if (geteuid() == 0) {
    if (chown(dir.c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0 ||
        chown(config_file.c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0)
      throw std::runtime_error("cannot hand squid's folder to the unprivileged user");
  }
  // The log of a failed attempt could already hold the line awaited below and make the new squid
  // look ready.
  std::filesystem::remove(dir_ / "cache.log");
  // A service name of its own: squid names its shared memory after it, and
  // other squids may run at the same time.
  service_ = "brevanto";
  for (char c : dir_.path().filename().string())
    if (std::isalnum(static_cast<unsigned char>(c))) service_ += c;
  // With -N squid stays in the foreground, so program_ watches squid itself and not a parent that
  // exits early.
  program_.start({BREVANTO_SQUID_PROGRAM, "-N", "-n", service_, "-f", config_file},
                 dir_ / "squid.out");
  bool gone = false;
  const bool ready = wait_until([&] {
    // An exit also ends the wait with true, and gone tells it from readiness.
    if (program_.exited()) {
      gone = true;
      return true;
    }
    return TempDir::read(dir_ / "cache.log").find("Accepting HTTP Socket connections") !=
           std::string::npos;
  });
  if (ready && !gone) return true;
  program_.stop();
  return false;
}

std::vector<SquidRequest> Squid::requests() const {
  std::vector<SquidRequest> requests;
  std::istringstream lines(TempDir::read(dir_ / "access.log"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    SquidRequest request;
    // "POST 5120 TCP_MISS/200" gives three fields; a line cut off before its third is skipped.
    if (fields >> request.method >> request.bytes >> request.outcome) requests.push_back(request);
  }
  return requests;
}

std::string Squid::log() const {
  return TempDir::read(dir_ / "squid.out") + TempDir::read(dir_ / "cache.log") +
         TempDir::read(dir_ / "access.log");
}

}  // namespace brevanto::test
