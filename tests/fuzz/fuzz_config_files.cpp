// libFuzzer target for the files a user (or anything that can write them)
// hands the programs: the shared configuration with its exclusion list, the
// download folder whitelist, the transfer server's settings file and its
// users file. The input's first byte picks the file, the rest is its text.
// Reading never writes: files are in memory and the stores are held back.

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "foundation/config/json_config.h"
#include "foundation/config/path_whitelist_config.h"
#include "server/config_error.h"
#include "server/server_settings.h"
#include "server/user_store.h"

namespace {

using namespace brevanto::server;

void check(bool condition) {
  if (!condition) abort();
}

// One in-memory file, rewritten for every input.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("fuzz_config", 0)) { check(fd_ >= 0); }
  std::string write(const char* data, size_t size) const {
    check(ftruncate(fd_, 0) == 0);
    check(size == 0 || pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size));
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

class HeldConfig : public JsonConfig {
 public:
  HeldConfig() : JsonConfig(fileops::FilePath("/nonexistent/config.json")) {}
  using JsonConfig::parse;
  bool writeConfigFile(const std::string&) override { return true; }
};

class HeldWhitelist : public PathWhitelistConfig {
 public:
  HeldWhitelist() : PathWhitelistConfig(fileops::FilePath("/nonexistent/whitelist.json")) {}
  bool store() override { return true; }
};

void configuration(const std::string& text) {
  HeldConfig config;
  if (!config.parse(text)) return;
  for (const std::string& name : config.getAutomaticExclusionList()) check(!name.empty());
  config.getMessagingServiceHosts();
  config.getTrustedCertificateFiles();
  config.getApiPort();
  config.getUdpIpMtuSize();
  config.getLogLevel();
  config.getRestServer();
  config.getRestCallTimeout();
  config.getAdminUrl();
}

void whitelist(const std::string& text) {
  HeldWhitelist list;
  if (!list.parse(text)) return;
  list.validatePaths();
  const auto paths = list.getPaths();
  check(paths.size() <= PathWhitelistConfig::kMaxPaths);
  for (const std::string& path : paths) check(!path.empty() && path[0] == '/');
}

void server_settings(const std::string& file) {
  const char* argv[] = {"brevanto-transfer-server", "--config", file.c_str()};
  try {
    ServerSettings settings = ServerSettings::from_command_line(3, argv);
    check(settings.startups_start >= 0);
  } catch (const ConfigError&) {
  }
}

void users(const std::string& file) {
  // The one derivation of an unknown user, kept cheap; "" is never a user's name.
  UserStore store(file, 1);
  std::string problem;
  const auto verdict = store.verify("", "password", &problem);
  check(verdict == UserStore::Verdict::unknown_user || verdict == UserStore::Verdict::unavailable);
  check((verdict == UserStore::Verdict::unavailable) == !problem.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MemoryFile memory;
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data) + 1;
  const size_t length = size - 1;
  switch (data[0] % 4) {
    case 0: configuration(std::string(text, length)); break;
    case 1: whitelist(std::string(text, length)); break;
    case 2: server_settings(memory.write(text, length)); break;
    default: users(memory.write(text, length)); break;
  }
  return 0;
}
