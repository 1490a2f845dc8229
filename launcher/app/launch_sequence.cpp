#include "launcher/app/launch_sequence.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "foundation/module/process_names.h"
#include "framework/process/quit_marker.h"
#include "framework/process_control/auto_launch_registration.h"
#include "launcher/app/launcher_ga_reporter.h"
#include "launcher/app/protocol_handler_launcher.h"
#include "launcher/app/protocol_handler_msg_parser.h"
#include "launcher/update/launcher_http_client.h"
#include "requests/subscription/auto_delivery_exclusion_file_writer.h"

namespace {

// How long the reports of a launch may hold up its end.
constexpr std::chrono::seconds kReportBound{5};

}  // namespace

LaunchSequence::LaunchSequence(std::shared_ptr<JsonConfig> config,
                               std::shared_ptr<const LinuxAppEnvironment> environment,
                               std::shared_ptr<BrvAppLauncher> launcher)
    : config_(std::move(config)),
      environment_(std::move(environment)),
      launcher_(std::move(launcher)),
      logger_(logger::getLogger(process_names::kLauncherLog)) {}

void LaunchSequence::startSequence() {
  // A complete set is left alone; a partial one is ended first, since the
  // client and the user program read these folders.
  const unsigned int running = launcher_->countRunning();
  if (running < 3) {
    if (running > 0) launcher_->terminateAll();
    const AutoDeliveryExclusionFileWriter writer(AppEnvironment::create());
    writer.moveExclusionListsToExclusionFolder();
    writer.removeUploadExclusionLists();
  }
  enableLoginStart();
  launcher_->ensureRunning();
}

void LaunchSequence::enableLoginStart() {
  // Written and taken into use again on every such start, so a moved
  // install is followed; a failure is logged there and the start goes on.
  UserAgentRegistration(UserAgentRegistration::placesOf(*environment_))
      .enableAutoLaunch(config_->getAutoLaunchIntervalSec());
}

void LaunchSequence::setUpdateOptions(UpdateApplication::Options options) {
  updateOptions_ = std::move(options);
}

std::shared_ptr<IGAReporter> LaunchSequence::getGAReporter() {
  if (!reporter_) {
    try {
      reporter_ = std::make_shared<LauncherGAReporter>(config_->getAnalyticsUrl());
    } catch (const std::exception& e) {
      if (logger_->isEnabled(logger::WARN)) logger_->warn("No analytics reporter: ", e.what());
    }
  }
  return reporter_;
}

void LaunchSequence::applyUpdate() {
  if (!updatesAllowed_) {
    if (logger_->isEnabled(logger::WARN)) logger_->warn("No update is installed without the lock");
    return;
  }
  // Whatever happens to an update, the product is started afterwards.
  try {
    UpdateApplication::Options options = updateOptions_;
    if (!options.checkStarted) {
      // Judged by the new version's own programs: BrevantoClient at the
      // port it stored, its BrevantoUser session, and all three staying up.
      options.checkStarted = [config = config_, environment = environment_,
                              checkOptions = checkOptions_] {
        return StartedProductCheck(
                   environment, [config] { return config->getStoredApiPort(); }, checkOptions)
            .run();
      };
    }
    UpdateApplication update(
        config_, environment_,
        std::make_shared<LauncherHttpClient>("https://" + config_->getUpdateUrl()), launcher_,
        std::move(options));
    update.setReporter([this] { return getGAReporter(); });
    update.run();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Update failed: ", e.what());
  }
}

std::optional<std::string> LaunchSequence::takeLink(const std::string& url) {
  // The push-service hosts as BrevantoUser reads them from the same file.
  messaging::service_host_policy hosts;
  hosts.domains = config_->getMessagingServiceHosts();
  const ProtocolHandlerMsgParser parser(std::move(hosts));
  std::optional<std::string> payload = parser.parseBrowserInteractiveLaunchPayload(url);
  if (payload) return payload;
  // The link's text is the browser's; only its size is said.
  const std::string why =
      parser.whyRefused(url) + " (a link of " + std::to_string(url.size()) + " bytes)";
  std::fprintf(stderr, "%s: the link was not taken: %s\n", process_names::kLauncher, why.c_str());
  // The page's or the user's input, not a fault of the program.
  if (logger_->isEnabled(logger::WARN))
    logger_->warn("cannot parse incoming protocol handler command: ", why);
  return std::nullopt;
}

bool LaunchSequence::forward(const std::string& payload) {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("sending protocol handler msg to Client");
  ProtocolHandlerLauncher sender;
  sender.setAckTimeout(config_->getAckTimeout());
  auto config = config_;
  return sender.run([config] { return config->getStoredApiPort(); }, payload,
                    config_->getAnalyticsUrl()) == ProtocolHandlerLauncher::Outcome::Delivered;
}

void LaunchSequence::startedByTheUser() {
  const std::string error = QuitMarker(*environment_).clear();
  // The start goes on: the user asked for it. Its watchdog will end at once.
  if (!error.empty() && logger_->isEnabled(logger::ERROR))
    logger_->error("The user's earlier quit stays recorded: ", error);
}

int LaunchSequence::run(const LaunchRequest& request) {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Launcher started");
  // A link that carries no request starts nothing: it is no start of the
  // user's, and a quit stays.
  std::optional<std::string> linkRequest;
  if (request.mode == LaunchMode::Browser) {
    if (logger_->isEnabled(logger::INFO)) logger_->info("Launched from browser");
    linkRequest = takeLink(request.url.value_or(""));
    if (!linkRequest) {
      if (logger_->isEnabled(logger::INFO)) logger_->info("Launcher exiting");
      return 1;
    }
  }
  int status = 0;
  try {
    if (request.mode != LaunchMode::CheckRunning) startedByTheUser();
    switch (request.mode) {
      case LaunchMode::Browser:
        startSequence();
        if (!forward(*linkRequest)) status = 1;
        break;
      case LaunchMode::CheckRunning:
        if (logger_->isEnabled(logger::INFO))
          logger_->info("Got '", kCheckRunningOption, "' command");
        if (!launcher_->ensureRunningUnlessQuit() && logger_->isEnabled(logger::INFO)) {
          logger_->info(
              "Brevanto App was quit by the user: nothing is started until the user "
              "starts it again");
        }
        break;
      case LaunchMode::AutoRestart:
        if (logger_->isEnabled(logger::INFO)) {
          logger_->info("Got '", kAutoRestartOption,
                        "' command. Stopping all running Brevanto App processes");
        }
        launcher_->terminateAll();
        enableLoginStart();  // a quit hid it
        launcher_->ensureRunning();
        break;
      case LaunchMode::Plain:
        if (logger_->isEnabled(logger::INFO)) logger_->info("Launched from applications folder");
        applyUpdate();
        startSequence();
        break;
    }
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("Launch failed, shutting down. ", e.what());
    status = 1;
  }
  if (reporter_) {
    if (!reporter_->waitUntilSent(kReportBound) && logger_->isEnabled(logger::WARN))
      logger_->warn("Analytics reports not sent before the launcher ends are dropped");
    reporter_->cancelAllRequests();
  }
  if (logger_->isEnabled(logger::INFO)) logger_->info("Launcher exiting");
  return status;
}
