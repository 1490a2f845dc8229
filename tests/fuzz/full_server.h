// What the transfer server's fuzz targets stand on: a private folder with a
// server identity in it, and a process controller that has no room (no
// connection may be made), so a listener or endpoint driven against it ends
// every handshake in the full server's refusal; or one with a little room.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "server/address_limits.h"
#include "server/listen_address.h"
#include "server/next_stage.h"
#include "server/password_checks.h"
#include "server/process_controller.h"
#include "server/refusal_log.h"
#include "server/server_identity.h"
#include "server/server_settings.h"
#include "server/startups.h"
#include "server/user_folders.h"
#include "server/user_store.h"

namespace brevanto::server::fuzz {

// A fault of the target's own set-up or an invariant broken: the fuzzer stops.
inline void require(bool condition) {
  if (!condition) abort();
}

// A folder of its own (in memory where /dev/shm is), removed at the end, with
// a certificate and key for "localhost".
struct ServerFolder {
  std::filesystem::path folder;
  std::unique_ptr<ServerIdentity> identity;

  explicit ServerFolder(const std::string& name) {
    namespace fs = std::filesystem;
    std::string made = (fs::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/") + name + "-XXXXXX";
    require(mkdtemp(made.data()) != nullptr);
    folder = made;
    require(ServerIdentity::generate(folder / "cert.pem", folder / "key.pem", "localhost"));
    identity = std::make_unique<ServerIdentity>(folder / "cert.pem", folder / "key.pem");
  }
  ~ServerFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  ServerFolder(const ServerFolder&) = delete;
  ServerFolder& operator=(const ServerFolder&) = delete;
};

// The process controller of a server whose every place is taken, or that
// has room for `places` connections.
struct FullServer {
  ServerFolder files;
  ServerSettings settings;
  RefusalLog refusals;
  Startups startups{settings.startups_start, settings.startups_rate, settings.startups_full};
  PasswordChecks checks{1};
  AddressLimits limits{settings.max_connections_per_address, settings.max_failed_logons,
                       settings.failed_logon_window};
  ListenAddress self;
  std::unique_ptr<UserStore> users;
  std::unique_ptr<UserFolders> folders;
  std::unique_ptr<ProcessController> controller;

  // `next_stage` outlives this.
  FullServer(const std::string& name, NextStage& next_stage, int places = 0) : files(name) {
    settings.max_connections = places;
    users = std::make_unique<UserStore>(files.folder / "users");
    std::filesystem::create_directory(files.folder / "root");
    folders = std::make_unique<UserFolders>(files.folder / "root");
    controller = std::make_unique<ProcessController>(settings, *files.identity, *users, *folders,
                                                     next_stage, limits, self, checks, refusals);
  }
};

}  // namespace brevanto::server::fuzz
