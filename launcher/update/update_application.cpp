/*
 * Decides what becomes of a downloaded update and sees it through to a running product. run()
 * fetches an Offer from the update server, checks it against the file on disk and the running
 * version, then passes it to install(), which drives an UpdateInstaller and the product's
 * processes in turn. The Offer is the only thing handed from step to step; its fields are plain
 * server text until isUpdateApplicable has passed them. The updates folder stays when the request
 * fails, and is removed once an answer has led to an outcome.
 */
#include "launcher/update/update_application.h"

#include <sys/stat.h>

#include <exception>

#include "foundation/fileops/file_path.h"
#include "framework/process_control/update_info_parser.h"
#include "framework/process_control/update_signature.h"
#include "net/rest/retry/retry_policy.h"
#include "platform/version_checker_linux.h"

namespace {

constexpr std::int32_t kInstallStart = 4;
constexpr std::int32_t kInstallFail = 5;
constexpr std::int32_t kInstallSuccess = 7;

}  // namespace

UpdateApplication::UpdateApplication(std::shared_ptr<IJsonConfig> config,
                                     std::shared_ptr<const AppEnvironment> environment,
                                     std::shared_ptr<IHttpClientAdapter> http,
                                     std::shared_ptr<BrvAppLauncher> launcher, Options options)
    : config_(std::move(config)),
      environment_(std::move(environment)),
      http_(std::move(http)),
      launcher_(std::move(launcher)),
      options_(std::move(options)),
      logger_(logger::getLogger("UpdateFileValidator")) {
  if (options_.currentVersion.empty())
    options_.currentVersion = VersionCheckerLinux().getCurrentVersion();
  // The offer's version goes through the same function, so isNewerVersion compares two strings of
  // one form.
  options_.currentVersion = UpdateInfoParser::normalizeVersion(options_.currentVersion);
}

void UpdateApplication::setReporter(std::function<std::shared_ptr<IGAReporter>()> reporter) {
  reporter_ = std::move(reporter);
}

void UpdateApplication::report(std::int32_t event, const std::string& version) {
  if (!reporter_) return;
  // The factory is called inside the try too, so failing to get a reporter is logged like a failed
  // send. A null reporter is skipped without a word.
  try {
    if (std::shared_ptr<IGAReporter> reporter = reporter_())
      reporter->sendUpdateEvent(event, version);
  } catch (const std::exception& e) {
    // A report never stands in the update's way.
    if (logger_->isEnabled(logger::WARN)) logger_->warn("Cannot report the update: ", e.what());
  }
}

void UpdateApplication::removeUpdates() { environment_->getUpdatesFolder().remove(); }

// Returns false, with the offer untouched, on an exception, a null response or a status other than
// 200. True means only that a document came; what it says is judged in isUpdateApplicable.
bool UpdateApplication::requestUpdateInfo(Offer& offer) {
  RestCallInfo info;
  info.callType = RestCallType::getLatestVersion;
  info.url =
      "https://" + config_->getUpdateUrl() + "/brevanto_app/" + config_->getUpdateInfoFileName();
  // One attempt: the user waits for the product to come back.
  info.customRetryPolicy = std::make_shared<rest::no_retry_policy>();
  std::shared_ptr<RestResponse> response;
  try {
    response = http_->sendGetMsg(info);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::WARN)) logger_->warn("Update info request failed: ", e.what());
  }
  if (!response || response->getStatusCode() != 200) return false;
  const std::string document = response->getBody();
  offer.version = UpdateInfoParser::normalizeVersion(UpdateInfoParser::getVersion(document));
  offer.fileName = UpdateInfoParser::extractTag(document, "file");
  offer.digest = UpdateInfoParser::extractTag(document, "sha256");
  return true;
}

bool UpdateApplication::isUpdateApplicable(const Offer& offer, const std::string& folder) {
  // The name is server text and becomes part of a path below, so it is checked before the file
  // system is asked about it.
  if (!UpdateInfoParser::isUpdateFileName(offer.fileName, offer.version)) {
    logger_->warn("The update info names an update file that is refused: \"", offer.fileName, "\"");
    return false;
  }
  struct stat status {};
  const std::string path = folder + "/" + offer.fileName;
  // lstat looks at the name itself, so a link to a regular file is refused as well. If the folder
  // holds the file of 2.1 while the server already names that of 2.2, the lookup fails here and
  // run() removes the folder.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("The update file ", offer.fileName, " is not in the updates folder");
    return false;
  }
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info("Current version is ", options_.currentVersion, ", the update version is ",
                  offer.version);
  }
  if (!UpdateInfoParser::isNewerVersion(offer.version, options_.currentVersion)) {
    logger_->warn("Update version is lower than current version. Will not apply update");
    return false;
  }
  // Only the form of the digest is tested here; the file is hashed and compared in
  // UpdateInstaller::stage.
  if (!update_signature::isDigestText(offer.digest)) {
    logger_->error("The update info's digest is not 64 hexadecimal characters");
    return false;
  }
  return true;
}

UpdateApplication::Outcome UpdateApplication::run() {
  const fileops::FilePath folder = environment_->getUpdatesFolder();
  if (folder.isEmpty()) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Updates folder is empty.");
    return Outcome::noUpdate;
  }
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Updates folder is not empty. validating...");
  Offer offer;
  if (!requestUpdateInfo(offer)) {
    logger_->warn("Failed to get latest application version from Cloud.");
    if (logger_->isEnabled(logger::INFO))
      logger_->info("The downloaded update is kept until the update server answers");
    return Outcome::kept;
  }
  if (!isUpdateApplicable(offer, folder.toString())) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("removing update since it is invalid or out of date");
    removeUpdates();
    return Outcome::removed;
  }
  const Outcome outcome = install(offer, folder.toString());
  removeUpdates();
  return outcome;
}

// What a failure has to undo depends on how far the work got: nothing up to stage(), which cleans
// up after itself; the staged tree until swapIn() has succeeded; the swap itself after that.
UpdateApplication::Outcome UpdateApplication::install(const Offer& offer,
                                                      const std::string& folder) {
  const std::filesystem::path installFolder = environment_->getLauncherBundlePath().toString();
  UpdateInstaller installer(installFolder, options_.installer);
  // Sent ahead of the first check, so a failure reported below follows a start.
  report(kInstallStart, offer.version);
  std::string why;
  // The folder is replaced as a whole and its former content deleted later. A shared prefix, say
  // one with lib beside bin, must therefore be refused before anything is touched.
  if (!UpdateInstaller::isProductTree(installFolder, why)) {
    logger_->error("Will not apply update: ", installFolder.string(),
                   " is not the product's own install folder (", why, ")");
    report(kInstallFail, offer.version);
    return Outcome::failed;
  }
  if (logger_->isEnabled(logger::INFO)) logger_->info("Installing update ", offer.fileName);
  std::string error = installer.stage(std::filesystem::path(folder) / offer.fileName, offer.digest);
  if (!error.empty()) {
    logger_->error("Will not apply update: ", error);
    report(kInstallFail, offer.version);
    return Outcome::failed;
  }
  try {
    launcher_->terminateAll();
  } catch (const std::exception& e) {
    // A process that does not end would run on from the tree put aside.
    error = std::string("the running version did not end: ") + e.what();
  }
  // Skipped when terminateAll threw, as error then already holds the reason.
  if (error.empty()) error = installer.swapIn();
  if (!error.empty()) {
    logger_->error("Will not apply update: ", error);
    // Needed after a failed terminateAll and after the first two checks of swapIn, which return
    // with the staged tree in place. Where swapIn has removed it, there is nothing left to do.
    installer.discard();
    report(kInstallFail, offer.version);
    return Outcome::failed;
  }
  try {
    launcher_->ensureRunning();
    // The count must be exactly 3, and checkStarted is asked only then. An exception from any of
    // these calls fills error and leads to the same way back.
    if (launcher_->countRunning() != 3) {
      error = "not every process of the new version runs";
    } else if (options_.checkStarted) {
      error = options_.checkStarted();
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty()) {
    // Deletes the previous tree, after which rollBack() has nothing to return to, so it has to
    // wait for the checks above.
    installer.finish();
    if (logger_->isEnabled(logger::INFO))
      logger_->info("Update to version ", offer.version, " installed");
    report(kInstallSuccess, offer.version);
    return Outcome::installed;
  }
  logger_->error("The new version did not start (", error, "); going back to version ",
                 options_.currentVersion);
  report(kInstallFail, offer.version);
  // Unlike before the swap, a failure to end the processes is only logged and the rollback goes
  // on: Linux can rename a folder while programs run from it.
  try {
    launcher_->terminateAll();
  } catch (const std::exception& e) {
    logger_->error("Cannot end the new version's processes: ", e.what());
  }
  error = installer.rollBack();
  if (!error.empty()) {
    logger_->error("Cannot go back to the previous version: ", error);
    return Outcome::failed;
  }
  // The start sequence that follows starts it.
  return Outcome::rolledBack;
}
