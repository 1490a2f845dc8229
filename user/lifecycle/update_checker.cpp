/*
 * Fetches the published update info, compares versions, and downloads and verifies the update file
 * when one is needed. checkForUpdate drives it: the document is parsed into info_, its names are
 * vetted, and either a verified file on disk is reported at once or a background thread fetches
 * one. Files reach their final names only after digest and signature match. Separate mutexes guard
 * the info, the download's thread and request, the callbacks and the reporter; work takes copies
 * of the info, so a later check cannot change it midway.
 */
#include "user/lifecycle/update_checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "foundation/fileops/write_all.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/random_uuid.h"
#include "framework/process_control/update_info_parser.h"
#include "framework/process_control/update_signature.h"
#include "net/analytics/ga_reporter_impl.h"
#include "net/httpclient/http_client.h"
#include "net/httpclient/rest_call_types.h"
#include "net/rest/http_client.h"
#include "net/rest/retry/retry_policy.h"
#include "platform/version_checker_linux.h"
#include "user/ui/gui_texts.h"

namespace {

using update_signature::kSignatureSize;
using update_signature::kSignatureSuffix;

// Changes A to F alone, which is enough for hexadecimal text: "3FA9" becomes "3fa9". A digest
// published in capitals thus still matches.
std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  // A negative descriptor means there is none, so the result of a failed open can be wrapped
  // directly and tested with get.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The close's own result: a write may fail only there.
  bool close() {
    // The member is cleared before the close, so the destructor cannot close the same number again
    // after it may have been given to another file.
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Runs the given action on every way out of the scope, exceptions included. The action must not
// throw, since it runs in a destructor.
template <typename F>
struct ScopeExit {
  F run;
  ~ScopeExit() { run(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;  // spelled out for compilers without aggregate deduction

}  // namespace

// ---- IUpdateChecker ----

IUpdateChecker::IUpdateChecker() : logger_(logger::getLogger("UpdateChecker")) {}

// Returns true once a document has arrived and been parsed; whether its content can be used is
// decided later by updateInfoUsable. On failure the earlier info stays and lastFailure gets a text
// for the user, such as "it answered with status 503".
bool IUpdateChecker::requestUpdateInfo() {
  std::shared_ptr<IJsonConfig> config = getJsonConfig();
  RestCallInfo info;
  info.callType = RestCallType::getLatestVersion;
  info.url =
      "https://" + config->getUpdateUrl() + "/brevanto_app/" + config->getUpdateInfoFileName();
  std::shared_ptr<RestResponse> response = getHttpClient()->sendGetMsg(info);
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Requesting latest version info from ", info.url);
  // A missing response is folded into -1, so past the test for 200 the response is known to exist.
  const std::int32_t status = response ? response->getStatusCode() : -1;
  if (status != 200) {
    logger_->warn("Could not retrieve Brevanto App update info. Status code: ", status);
    // For status -1 the body says why no answer came.
    const std::string why =
        status == -1 ? (response && !response->getBody().empty() ? response->getBody()
                                                                 : std::string("no answer"))
                     : "it answered with status " + std::to_string(status);
    setLastFailure("The update server " + config->getUpdateUrl() + ": " + why);
    return false;
  }
  // Cleared on success, so that a cause from an earlier check is not shown with a later one.
  setLastFailure({});
  parseUpdateInfo(response->getBody());
  return true;
}

std::string IUpdateChecker::lastFailure() {
  std::lock_guard<std::mutex> lock(infoMutex_);
  return lastFailure_;
}

void IUpdateChecker::setLastFailure(std::string failure) {
  std::lock_guard<std::mutex> lock(infoMutex_);
  lastFailure_ = std::move(failure);
}

// Fills a local UpdateInfo and moves it in under the lock at the end, so readers see either the
// whole old document or the whole new one. Versions are normalized here, as the running version
// is, to make them comparable.
void IUpdateChecker::parseUpdateInfo(const std::string& document) {
  UpdateInfo info;
  info.latestVersion = UpdateInfoParser::normalizeVersion(UpdateInfoParser::getVersion(document));
  info.minimumVersion =
      UpdateInfoParser::normalizeVersion(UpdateInfoParser::getMinimumVersion(document));
  info.fileName = UpdateInfoParser::extractTag(document, "file");
  info.location = UpdateInfoParser::extractTag(document, "location");
  info.minimumVersionReason = UpdateInfoParser::extractTag(document, "minimum-version-reason");
  info.digest = UpdateInfoParser::extractTag(document, "sha256");
  info.releaseNotes = UpdateInfoParser::extractTag(document, "release-notes");
  info.expiryMessage = UpdateInfoParser::extractTag(document, "expiry-msg");
  info.expiryDays = UpdateInfoParser::getIntTag(document, "expiry-days");
  // -1 marks a missing or unreadable number; 30 days then serves as the threshold for the expiry
  // warning.
  if (info.expiryDays == -1) {
    logger_->warn("Failed to obtain or decode expiry days key from xml, using default value");
    info.expiryDays = 30;
  }
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("latest version: ", document);
  std::lock_guard<std::mutex> lock(infoMutex_);
  info_ = std::move(info);
}

// Gives out a copy, so callers work without the lock. Fields that must belong together should come
// from one snapshot, because a new document may arrive between two calls.
IUpdateChecker::UpdateInfo IUpdateChecker::snapshot() {
  std::lock_guard<std::mutex> lock(infoMutex_);
  return info_;
}

std::string IUpdateChecker::getReleaseNotes() { return snapshot().releaseNotes; }
std::string IUpdateChecker::getMinimumVersionReason() { return snapshot().minimumVersionReason; }
std::int32_t IUpdateChecker::getExpiryDays() { return snapshot().expiryDays; }
std::string IUpdateChecker::getExpiryMessage() { return snapshot().expiryMessage; }
std::string IUpdateChecker::getLatestVersion() { return snapshot().latestVersion; }

// Loads the version on first use. The lock is released around loadCurrentVersion, which takes the
// same non-recursive mutex itself; two callers may both load, and the later result stands. An
// empty version is not remembered as loaded and is read again next time.
std::string IUpdateChecker::getCurrentVersion() {
  {
    std::lock_guard<std::mutex> lock(infoMutex_);
    if (!currentVersion_.empty()) return currentVersion_;
  }
  loadCurrentVersion();
  std::lock_guard<std::mutex> lock(infoMutex_);
  return currentVersion_;
}

void IUpdateChecker::loadCurrentVersion() {
  const std::string version = VersionCheckerLinux().getCurrentVersion();
  std::lock_guard<std::mutex> lock(infoMutex_);
  currentVersion_ = UpdateInfoParser::normalizeVersion(version);
}

bool IUpdateChecker::isUpdateAvailable() {
  return UpdateInfoParser::isNewerVersion(getLatestVersion(), getCurrentVersion());
}

// Holds unless the published minimum is newer than the running version: with 5.2 running, a
// minimum of 5.3 fails.
bool IUpdateChecker::meetsMinimumVersion() {
  return !UpdateInfoParser::isNewerVersion(snapshot().minimumVersion, getCurrentVersion());
}

// Has to pass before anything is fetched, since these strings become part of a URL and the name of
// a file in the updates folder. The user gets the same text for each refusal; the log says which
// field caused it.
bool IUpdateChecker::updateInfoUsable() {
  const UpdateInfo info = snapshot();
  if (!UpdateInfoParser::isUpdateFileName(info.fileName, info.latestVersion)) {
    logger_->error("The update info names an update file that is refused: \"", info.fileName, "\"");
    setLastFailure("The update server offers an update file that is refused.");
    return false;
  }
  if (!UpdateInfoParser::isSafeLocation(info.location)) {
    logger_->error("The update info names a location that is refused: \"", info.location, "\"");
    setLastFailure("The update server offers an update file that is refused.");
    return false;
  }
  // 64 hexadecimal characters are the 32 bytes of a SHA-256 digest.
  if (!update_signature::isDigestText(info.digest)) {
    logger_->error("The update info's digest is not 64 hexadecimal characters");
    setLastFailure("The update server offers an update file that is refused.");
    return false;
  }
  return true;
}

// Repeats for a stored file the checks a download goes through, and answers false for anything
// missing, unreadable or mismatched. The file and its signature are opened relative to one
// directory descriptor, so both come from the same folder even if the path is replaced meanwhile.
// O_NOFOLLOW refuses a symbolic link as the folder or the file.
bool IUpdateChecker::verifiedOnDisk(const std::string& folder, const std::string& name,
                                    const std::string& digest) {
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return false;
  Fd file(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  // fstat looks at the opened file itself, the same one that is hashed below, rather than at
  // whatever the name refers to by then.
  if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  std::string signature;
  update_signature::Sha256 actual{};
  update_signature::Sha256 expected{};
  if (!update_signature::readSmallFile(dir.get(), name + kSignatureSuffix, kSignatureSize,
                                      signature) ||
      !update_signature::parseDigest(digest, expected) ||
      !update_signature::digestOfFile(file.get(), actual)) {
    return false;
  }
  // A leftover of the same name with other content ends here, and the caller downloads the
  // published file anew.
  if (actual != expected) {
    logger_->warn("The update file ", name, " on disk does not have the published digest");
    return false;
  }
  // The signature is checked against the name as well as the digest, so a signed file stored under
  // another name is not accepted.
  if (!update_signature::verify(publicKey(), name, actual, signature)) {
    logger_->warn("The update file ", name, " on disk does not carry a valid signature");
    return false;
  }
  return true;
}

bool IUpdateChecker::updateFileExists() {
  const UpdateInfo info = snapshot();
  bool exists = false;
  // The name is tested here too, so that a refused one never reaches the file system, whoever
  // calls. Otherwise the whole file is hashed on each call, on the caller's thread.
  if (UpdateInfoParser::isUpdateFileName(info.fileName, info.latestVersion)) {
    exists = verifiedOnDisk(getAppEnvironment()->getUpdatesFolder().toString(), info.fileName,
                            info.digest);
  }
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("Checking if update file ", info.fileName,
                   " exists on disk: ", exists ? "Yes" : "No");
  }
  return exists;
}

// ---- UpdateFileDownloader ----

UpdateFileDownloader::UpdateFileDownloader() : UpdateFileDownloader(Options()) {}

UpdateFileDownloader::UpdateFileDownloader(Options options)
    : options_(std::move(options)),
      publicKey_(options_.publicKeyPem.empty() ? update_signature::builtInPublicKey()
                                               : options_.publicKeyPem),
      downloadLogger_(logger::getLogger("UpdateFileDownloader")) {}

// Waits for the download thread, which uses this object's members; a std::thread destroyed while
// still joinable would end the process.
UpdateFileDownloader::~UpdateFileDownloader() { cancelDownload(); }

std::shared_ptr<IJsonConfig> UpdateFileDownloader::getJsonConfig() {
  return ioc::Container::get<IJsonConfig>();
}

std::shared_ptr<IHttpClientAdapter> UpdateFileDownloader::getHttpClient() {
  return ioc::Container::get<IHttpClientAdapter>();
}

std::shared_ptr<AppEnvironment> UpdateFileDownloader::getAppEnvironment() {
  return options_.environment ? options_.environment : AppEnvironment::create();
}

// A version given in the options replaces the installed one; it is normalized in the same way, so
// comparisons do not differ.
void UpdateFileDownloader::loadCurrentVersion() {
  if (options_.currentVersion.empty()) return IUpdateChecker::loadCurrentVersion();
  std::lock_guard<std::mutex> lock(infoMutex_);
  currentVersion_ = UpdateInfoParser::normalizeVersion(options_.currentVersion);
}

// The result tells how the check ended, not the download: kUpdateAvailable is returned as soon as
// the background thread has been started, and the file's fate follows through the callbacks. Each
// kFail leaves its cause in lastFailure.
std::string UpdateFileDownloader::checkForUpdate(const int& eventCode) {
  if (!requestUpdateInfo()) return gui_texts::kFail;
  // Stored as soon as the server has answered. A failed fetch therefore leaves the old date and
  // the automatic check stays due, while an answer that is refused below still counts as a check.
  getJsonConfig()->setUpdateCheckedNow();
  const std::string current = getCurrentVersion();
  const std::string latest = getLatestVersion();
  if (!isUpdateAvailable()) {
    downloadLogger_->info("Running v", current, ", latest available version");
    return gui_texts::kLatest;
  }
  downloadLogger_->info("Running v", current, ", v", latest, " available");
  if (!updateInfoUsable()) return gui_texts::kFail;  // nothing of it is fetched or offered
  // Here the ready callback runs on the caller's thread, before this method returns.
  if (updateFileExists()) {
    notifyReady();
  } else if (downloading_) {
    // The running download will report its own end; starting over would also send the update event
    // twice.
    downloadLogger_->debug("The update is being downloaded already");
  } else {
    reportUpdateEvent(eventCode, latest);
    download();
  }
  return gui_texts::kUpdateAvailable;
}

std::shared_ptr<IGAReporter> UpdateFileDownloader::getReporter() {
  std::lock_guard<std::mutex> lock(reporterMutex_);
  if (!reporter_) {
    reporter_ = options_.reporterFactory
                    ? options_.reporterFactory()
                    : std::make_shared<GAReporterImpl>(getJsonConfig()->getAnalyticsUrl());
  }
  return reporter_;
}

void UpdateFileDownloader::reportUpdateEvent(const int& eventCode, const std::string& version) {
  if (std::shared_ptr<IGAReporter> reporter = getReporter())
    reporter->sendUpdateEvent(eventCode, version);
}

// The error code of create_directories is not looked at, because the lstat below settles whether a
// usable folder is there, whether new or old.
bool UpdateFileDownloader::createUpdatesFolder() {
  try {
    const std::string folder = getAppEnvironment()->getUpdatesFolder().toString();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    struct stat status {};
    // lstat does not follow a link, so a symbolic link in the folder's place is refused, as is a
    // folder owned by another user.
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid()) {
      downloadLogger_->error("cannot create \"Updates\" folder to download update");
      return false;
    }
    // 077 selects the rights of group and others: 0755 & 077 gives 055, so the mode is cut to
    // 0700, while 0700 gives 0 and is left alone.
    if ((status.st_mode & 077) != 0) chmod(folder.c_str(), 0700);
    return true;
  } catch (const std::exception& error) {
    downloadLogger_->error("cannot create \"Updates\" folder to download update: ", error.what());
    return false;
  }
}

// Starts at most one download at a time; the flag is tested again under the lock, as two checks
// may get here together.
void UpdateFileDownloader::download() {
  std::lock_guard<std::mutex> lock(downloadMutex_);
  if (downloading_) return;
  // A thread object that has finished but was not joined cannot be assigned over: std::thread
  // would terminate the process.
  if (downloadThread_.joinable()) downloadThread_.join();  // the last one ended
  downloading_ = true;
  cancelled_ = false;
  // The thread gets its own copy of the info, so name, location and digest stay those of one
  // document even if another check replaces info_.
  downloadThread_ = std::thread([this, info = snapshot()] { runDownload(info); });
}

// Sets the flag and takes the request and the thread out under the lock, but cancels and joins
// after releasing it, because the download thread needs the same mutex to finish. It must not be
// called from a callback running on the download thread, which cannot join itself. Without a
// download it does little more than set the flag.
void UpdateFileDownloader::cancelDownload() {
  std::shared_ptr<rest::http_request> request;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(downloadMutex_);
    cancelled_ = true;
    request = request_;
    thread = std::move(downloadThread_);
  }
  if (request) request->cancel();
  if (thread.joinable()) thread.join();
}

std::string UpdateFileDownloader::fileUrl(const UpdateInfo& info) {
  std::string url = "https://" + getJsonConfig()->getUpdateUrl() + "/";
  // An empty location adds nothing, which avoids a double slash before the file name.
  if (!info.location.empty()) url += info.location + "/";
  return url + info.fileName;
}

// Body of the download thread. An exception becomes an error text here, since one that left the
// thread function would end the process.
void UpdateFileDownloader::runDownload(UpdateInfo info) {
  std::string failure;
  try {
    if (!createUpdatesFolder()) {
      failure =
          std::string(gui_texts::kCouldNotDownload) + " The update folder could not be created.";
    } else {
      failure = fetchAndVerify(info, getAppEnvironment()->getUpdatesFolder().toString());
    }
  } catch (const std::exception& error) {
    downloadLogger_->error("the update download failed: ", error.what());
    failure = gui_texts::kCouldNotConnect;
  }
  {
    std::lock_guard<std::mutex> lock(downloadMutex_);
    request_.reset();
  }
  // Tested before the failure text, because a cancelled fetch returns an empty text just like a
  // successful one. Neither callback runs then.
  const bool cancelled = cancelled_;
  // Cleared before the callbacks, so a check made in answer to them is not turned away as already
  // downloading.
  downloading_ = false;
  if (cancelled) {
    downloadLogger_->info("update download cancelled");
  } else if (failure.empty()) {
    notifyReady();
  } else {
    notifyError(failure);
  }
}

// Returns an empty text on success or cancellation, otherwise the text for the user. The signature
// comes first, being small: without it the large file need not be fetched. The file is then
// written under a temporary name, checked, and renamed into place with its signature.
std::string UpdateFileDownloader::fetchAndVerify(const UpdateInfo& info,
                                                 const std::string& folder) {
  const std::string url = fileUrl(info);

  RestCallInfo signatureCall;
  signatureCall.url = url + kSignatureSuffix;
  signatureCall.customRetryPolicy = std::make_shared<rest::no_retry_policy>();
  std::shared_ptr<RestResponse> signatureAnswer = getHttpClient()->sendGetMsg(signatureCall);
  if (!signatureAnswer || signatureAnswer->getStatusCode() != 200) {
    downloadLogger_->warn(gui_texts::kCouldNotConnect,
                          " Status code: ", signatureAnswer ? signatureAnswer->getStatusCode() : -1,
                          " (signature)");
    return gui_texts::kCouldNotConnect;
  }
  const std::string signature = signatureAnswer->getBody();
  if (signature.size() != kSignatureSize) {
    downloadLogger_->error("the update's signature is not ", kSignatureSize, " bytes long");
    return std::string(gui_texts::kCouldNotDownload) + " The update could not be verified.";
  }

  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0)
    return std::string(gui_texts::kCouldNotDownload) + " The update folder could not be created.";
  // The temporary file lies in the target folder itself, so the final step is a rename within one
  // directory. The random part keeps attempts apart, and O_EXCL below makes an existing file an
  // error instead of overwriting it.
  const std::string temporary = ".download-" + randomUuid();
  const std::string temporarySignature = temporary + kSignatureSuffix;
  Fd file(openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  const std::string writeFailure =
      std::string(gui_texts::kCouldNotDownload) + " The update file could not be written to disk.";
  if (file.get() < 0) {
    downloadLogger_->error("cannot write update to file: ", std::strerror(errno));
    return writeFailure;
  }
  // Whatever happens below, no partial or unverified file stays behind.
  struct Leftovers {
    int dir;
    std::string file, signature;
    bool keep = false;
    // Uses the directory descriptor without owning it; dir is declared earlier and so is still
    // open when this runs. Removing a signature file that was never created merely fails.
    ~Leftovers() {
      if (keep) return;
      unlinkat(dir, file.c_str(), 0);
      unlinkat(dir, signature.c_str(), 0);
    }
  } leftovers{dir.get(), temporary, temporarySignature};

  rest::http_client client;
  // The client's requests are released before the client goes.
  ScopeExit forgetRequest{[this] {
    std::lock_guard<std::mutex> lock(downloadMutex_);
    request_.reset();
  }};
  std::shared_ptr<rest::http_proxy> proxy;
  // The proxy is known to the HttpClient implementation alone. With another adapter, or when the
  // lookup throws, proxy stays null and the download is tried without one.
  if (auto module = std::dynamic_pointer_cast<HttpClient>(getHttpClient())) {
    try {
      proxy = module->getProxyUrl();
    } catch (const std::exception& error) {
      downloadLogger_->warn("no proxy for the update download: ", error.what());
    }
  }
  std::shared_ptr<rest::http_request> request = client.get(rest::url(url), proxy);
  request->set_retry_policy(std::make_shared<rest::no_retry_policy>());
  request->set_timeout(options_.downloadTimeoutSeconds);
  {
    std::lock_guard<std::mutex> lock(downloadMutex_);
    // Flag and request are handled under one lock: either cancelDownload came first and is noticed
    // here, or it finds the request stored and can cancel it.
    if (cancelled_) return {};
    request_ = request;
  }
  if (downloadLogger_->isEnabled(logger::DEBUG))
    downloadLogger_->debug("Downloading the update from ", url);

  std::string outcome;
  update_signature::Sha256 digest{};
  // The lambda refers to locals of this function, and outcome and digest are read right after the
  // call, so the code relies on the response having been handled by the time send_async returns.
  request->send_async([&](std::shared_ptr<rest::http_response> response) {
    if (!response || response->status_code() != 200) {
      const std::int32_t status =
          response ? static_cast<std::int32_t>(response->status_code()) : -1;
      downloadLogger_->warn(gui_texts::kCouldNotConnect, " Status code: ", status);
      outcome = gui_texts::kCouldNotConnect;
      return;
    }
    update_signature::Sha256Stream hash;
    std::vector<char> buffer(1 << 16);
    try {
      // Reads up to 65536 bytes at a time until 0 comes back: a file of 150000 bytes takes at
      // least three reads, for instance 65536, 65536 and 18928. Hashing along the way saves
      // reading the file a second time.
      while (std::size_t got = response->read(buffer.data(), buffer.size())) {
        hash.update(buffer.data(), got);
        if (fileops::writeAll(file.get(), std::string_view(buffer.data(), got)) != got) {
          downloadLogger_->error("cannot write update to file: ", std::strerror(errno));
          outcome = writeFailure;
          return;
        }
      }
    } catch (const std::exception& error) {
      downloadLogger_->warn(gui_texts::kCouldNotConnect, " The download broke off: ", error.what());
      outcome = gui_texts::kCouldNotConnect;
      return;
    }
    // A read of 0 can also mean that the connection ended early, so the end of the loop alone does
    // not prove the file complete.
    if (!response->body_complete()) {
      outcome = gui_texts::kCouldNotConnect;
      return;
    }
    digest = hash.finish();
  });
  request.reset();
  // On cancellation outcome may be empty; runDownload looks at the flag before it takes an empty
  // text for success.
  if (cancelled_ || !outcome.empty()) return outcome;

  // The data must be on disk before the file gets its final name, or a power failure could leave
  // that name on incomplete content. The close counts as well, because a write error may show up
  // only there.
  if (fsync(file.get()) != 0 || !file.close()) {
    downloadLogger_->error("cannot write update to file: ", std::strerror(errno));
    return writeFailure;
  }
  // The digest ties the file to the published info; the signature below ties it to the release
  // key, which the info document alone cannot do.
  if (update_signature::toHex(digest) != lowerCase(info.digest)) {
    downloadLogger_->error("The downloaded update ", info.fileName,
                           " does not have the published digest");
    return std::string(gui_texts::kCouldNotDownload) + " The update could not be verified.";
  }
  if (!update_signature::verify(publicKey_, info.fileName, digest, signature)) {
    downloadLogger_->error("The downloaded update ", info.fileName,
                           " does not carry a valid signature");
    return std::string(gui_texts::kCouldNotDownload) + " The update could not be verified.";
  }

  // The signature is kept beside the file so that verifiedOnDisk can repeat the check later
  // without the network.
  Fd signatureFile(openat(dir.get(), temporarySignature.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (signatureFile.get() < 0 ||
      fileops::writeAll(signatureFile.get(), signature) != signature.size() ||
      fsync(signatureFile.get()) != 0 || !signatureFile.close()) {
    downloadLogger_->error("cannot write the update's signature to file: ", std::strerror(errno));
    return writeFailure;
  }
  const std::string signatureName = info.fileName + kSignatureSuffix;
  // The signature moves first, so the update never appears under its final name before its
  // signature is there. If the second rename does not happen, the next check judges whatever lies
  // on disk and downloads again if it does not verify.
  if (renameat(dir.get(), temporarySignature.c_str(), dir.get(), signatureName.c_str()) != 0 ||
      renameat(dir.get(), temporary.c_str(), dir.get(), info.fileName.c_str()) != 0) {
    downloadLogger_->error("cannot move the update into place: ", std::strerror(errno));
    return writeFailure;
  }
  leftovers.keep = true;
  // Syncing the directory makes the two renames themselves last through a power failure; syncing
  // the files covered their contents alone.
  fsync(dir.get());
  downloadLogger_->debug("update downloaded");
  return {};
}

// Waits while a callback is running, since notifyReady and notifyError hold the same mutex. After
// it returns, the previous callback is not in use any more.
void UpdateFileDownloader::setUpdateReadyCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  updateReady_ = std::move(callback);
}

void UpdateFileDownloader::setErrorCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  error_ = std::move(callback);
}

void UpdateFileDownloader::clearUpdateReadyCallback() { setUpdateReadyCallback({}); }
void UpdateFileDownloader::clearErrorCallback() { setErrorCallback({}); }

// Calls with the mutex held, which lets clearing wait for a running callback. The callback must
// therefore not set or clear callbacks itself, as the mutex is not recursive.
void UpdateFileDownloader::notifyReady() {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (updateReady_) updateReady_();
}

// Shares the mutex with notifyReady, so the two callbacks never overlap; with none set, the text
// is dropped.
void UpdateFileDownloader::notifyError(const std::string& text) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (error_) error_(text);
}
