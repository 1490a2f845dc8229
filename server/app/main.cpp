// brevanto-transfer-server: the transfer server every engine connection talks
// to. Reads its settings, optionally adds a user or makes its key, then serves
// until SIGINT or SIGTERM; SIGHUP is logged and changes nothing.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "foundation/logging/logger.h"
#include "platform/password_prompt.h"
#include "platform/version_checker_linux.h"
#include "server/agent_stage.h"
#include "server/config_error.h"
#include "server/log_output.h"
#include "server/server_identity.h"
#include "server/server_settings.h"
#include "server/transfer_server.h"
#include "server/user_folders.h"
#include "server/user_store.h"

namespace {

using namespace brevanto::server;

constexpr char kProgram[] = "brevanto-transfer-server";
// A certificate that expires sooner is warned of at every start.
constexpr int kExpiryWarningDays = 30;

void start_logging(const std::string& level) {
  logger::level highest = logger::getLevelFromName(level);
  logger::initialize(highest, kProgram, std::to_string(::getpid()));
  // Loggers format every line they are asked for; the level is kept here.
  static LogOutput output(stderr, highest);
  logger::setLogDelegate(
      [](logger::level line_level, const std::string& line) { output.write(line_level, line); });
}

int add_user(const ServerSettings& settings) {
  // Without echo on a terminal, which gets it back even when a signal ends the prompt.
  std::optional<std::string> password =
      platform::readPassword("Password for " + settings.add_user_name + ": ");
  if (!password) throw ConfigError("no password on standard input");
  UserStore::add_user(settings.users_file, settings.add_user_name, *password, settings.iterations);
  std::printf("user %s written to %s\n", settings.add_user_name.c_str(),
              settings.users_file.c_str());
  return 0;
}

int serve(const ServerSettings& settings) {
  // Held from the start and taken by one thread only: a signal during the start
  // (a key takes a while to make) waits for it, and none ends the process
  // unlogged.
  sigset_t signals_taken;
  sigemptyset(&signals_taken);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_taken, signal);
  pthread_sigmask(SIG_BLOCK, &signals_taken, nullptr);

  if (settings.generate_key &&
      ServerIdentity::generate(settings.cert_file, settings.key_file, settings.server_name)) {
    logger::getLogger("main")->info("made a new key ", settings.key_file.string(),
                                    " and certificate ", settings.cert_file.string());
  }
  ServerIdentity identity(settings.cert_file, settings.key_file);
  if (identity.days_left() < kExpiryWarningDays) {
    logger::getLogger("main")->warn(
        "the certificate in ", settings.cert_file.string(), " expires on ", identity.expiry(),
        ", in ", identity.days_left(), " days; peers refuse it from then on: renew it");
  }
  UserStore users(settings.users_file, settings.iterations);
  users.check();
  UserFolders folders(settings.storage_root);
  // After the checks that stop the start: a setting or file that is wrong
  // is told alone. Peers check the name they connect to; a certificate for another name
  // fails every transfer with "certificate was rejected", so say it here.
  if (!identity.names(settings.server_name)) {
    logger::getLogger("main")->warn(
        "the certificate in ", settings.cert_file.string(), " names ", identity.names_text(),
        ", not the server-name '", settings.server_name,
        "': peers that connect to that name refuse it; set server-name to the name colleagues "
        "use, or give the server a certificate for it");
  }
  AgentStage next_stage(identity, settings.idle_timeout, settings.broker_commands_file,
                        settings.connect_timeout);
  next_stage.set_udp_send_bounds(settings.udp_send_bounds);

  TransferServer server(settings, identity, users, folders, next_stage);
  server.listen();
  next_stage.set_udp_port(server.port());
  std::printf("%s listening on %s:%u\n", kProgram, settings.listen_address.c_str(),
              static_cast<unsigned>(server.port()));
  // For colleagues to compare with the certificate their machines are asked to trust.
  std::printf("%s certificate SHA-256 fingerprint %s\n", kProgram, identity.fingerprint().c_str());
  std::fflush(stdout);

  std::thread signals([&] {
    int signal = 0;
    // The users file is read at every logon; everything else takes a restart.
    while (sigwait(&signals_taken, &signal) == 0 && signal == SIGHUP) {
      logger::getLogger("main")->info(
          "SIGHUP: nothing to reload (the users file is read at every logon; other settings take "
          "a restart)");
    }
    logger::getLogger("main")->info("signal ", signal, ": stopping");
    server.stop();
  });
  server.run();
  // run() only ends after stop(); should it end otherwise, wake the signal thread.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    ServerSettings settings = ServerSettings::from_command_line(argc, argv);
    switch (settings.command) {
      case ServerSettings::Command::help:
        std::cout << settings.help_text;
        return 0;
      case ServerSettings::Command::version:
        std::cout << kProgram << ' ' << VersionCheckerLinux().getCurrentVersion() << '\n';
        return 0;
      case ServerSettings::Command::add_user:
        return add_user(settings);
      case ServerSettings::Command::serve:
        start_logging(settings.log_level);
        return serve(settings);
    }
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
  return 1;
}
