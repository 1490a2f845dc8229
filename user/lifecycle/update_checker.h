#pragma once
// Update checking: IUpdateChecker fetches the update-info document from the
// update server ("https://" + update-url + "/brevanto_app/" + the info
// document's name), keeps its values and compares versions;
// UpdateFileDownloader runs one complete check and downloads the update.
//
// Nothing of an update is offered before it is verified. The download
// streams to a private temporary file in the "Updates" folder while its
// SHA-256 is taken; every write and the close are checked; the digest must
// equal the document's "sha256" (64 hex characters, either case) and the
// detached signature (file URL + ".sig") must verify under the release key
// (launcher/update_signature.h). Only then are the signature and the file
// renamed into place, and the update-ready callback runs. A file already in
// "Updates" is offered only when it verifies the same way. The file name
// must be "Brevanto_App_<latest version>.tar.gz" and the location a plain
// server path; otherwise the check fails and nothing is fetched.
//
// The document's values are guarded by a lock: a download reads a snapshot.
// One download at a time runs on a thread of the downloader; stop (or the
// destructor) cancels it and waits for it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/config/i_json_config.h"
#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "framework/process/app_environment.h"
#include "net/analytics/i_ga_reporter.h"
#include "net/httpclient/i_http_client_adapter.h"

namespace rest {
class http_request;
}

class IUpdateChecker {
 public:
  IUpdateChecker();
  virtual ~IUpdateChecker() = default;

  // Fetched and parsed; on false the values of the last document stay and
  // lastFailure says why.
  virtual bool requestUpdateInfo();
  // Why the last check could not be made or used, for the user (the update
  // server and what went wrong); empty after a check that succeeded.
  std::string lastFailure();
  virtual std::string getReleaseNotes();
  virtual std::string getMinimumVersionReason();
  virtual std::int32_t getExpiryDays();
  virtual std::string getExpiryMessage();
  virtual bool meetsMinimumVersion();
  // The document's update file lies verified in "Updates".
  virtual bool updateFileExists();
  virtual std::string getCurrentVersion();
  virtual std::shared_ptr<IJsonConfig> getJsonConfig() = 0;
  virtual std::shared_ptr<IHttpClientAdapter> getHttpClient() = 0;
  virtual void loadCurrentVersion();
  virtual std::shared_ptr<AppEnvironment> getAppEnvironment() = 0;

  void parseUpdateInfo(const std::string& document);
  bool isUpdateAvailable();
  // The file name and location are usable and the digest is one.
  bool updateInfoUsable();
  std::string getLatestVersion();

 protected:
  struct UpdateInfo {
    std::string fileName;
    std::string location;
    std::string latestVersion;
    std::string minimumVersion;
    std::string minimumVersionReason;
    std::string digest;
    std::string releaseNotes;
    std::int32_t expiryDays = 30;
    std::string expiryMessage;
  };
  UpdateInfo snapshot();
  // Verifies `name` in `folder` against its ".sig" beside it and `digest`.
  bool verifiedOnDisk(const std::string& folder, const std::string& name,
                      const std::string& digest);
  virtual const std::string& publicKey() const = 0;

  std::mutex infoMutex_;
  UpdateInfo info_;             // guarded by infoMutex_
  std::string currentVersion_;  // guarded by infoMutex_
  std::string lastFailure_;     // guarded by infoMutex_
  void setLastFailure(std::string failure);
  std::shared_ptr<logger::logger> logger_;
};

class UpdateFileDownloader : public IUpdateChecker {
 public:
  struct Options {
    // Empty: the release key built in.
    std::string publicKeyPem;
    // Empty: the version this build stamped in.
    std::string currentVersion;
    // Empty: the running installation's.
    std::shared_ptr<AppEnvironment> environment;
    // Seconds a download may wait on the network before it ends.
    std::uint32_t downloadTimeoutSeconds = 60;
    // Empty: a reporter for the configured analytics address.
    std::function<std::shared_ptr<IGAReporter>()> reporterFactory;
  };

  UpdateFileDownloader();
  explicit UpdateFileDownloader(Options options);
  ~UpdateFileDownloader() override;

  std::shared_ptr<IJsonConfig> getJsonConfig() override;
  std::shared_ptr<IHttpClientAdapter> getHttpClient() override;
  std::shared_ptr<AppEnvironment> getAppEnvironment() override;
  void loadCurrentVersion() override;

  // "fail", "latest" or "updateavailable"; a download it starts ends later.
  virtual std::string checkForUpdate(const int& eventCode);
  virtual void reportUpdateEvent(const int& eventCode, const std::string& version);
  virtual void download();
  virtual bool createUpdatesFolder();

  void setUpdateReadyCallback(std::function<void()> callback);
  void setErrorCallback(std::function<void(const std::string&)> callback);
  void clearUpdateReadyCallback();
  void clearErrorCallback();
  std::shared_ptr<IGAReporter> getReporter();

  // Cancels a download under way and waits for its thread; no callback runs
  // for it.
  void cancelDownload();
  bool downloading() const { return downloading_; }

 protected:
  const std::string& publicKey() const override { return publicKey_; }
  // Run the callbacks under their lock, when set.
  void notifyReady();
  void notifyError(const std::string& text);

 private:
  void runDownload(UpdateInfo info);
  // The outcome: empty on success, else the text for the user.
  std::string fetchAndVerify(const UpdateInfo& info, const std::string& folder);
  std::string fileUrl(const UpdateInfo& info);

  Options options_;
  std::string publicKey_;
  std::mutex callbackMutex_;
  std::function<void()> updateReady_;
  std::function<void(const std::string&)> error_;
  std::mutex reporterMutex_;
  std::shared_ptr<IGAReporter> reporter_;
  std::mutex downloadMutex_;
  std::thread downloadThread_;                   // guarded by downloadMutex_
  std::shared_ptr<rest::http_request> request_;  // the file's, guarded by downloadMutex_
  std::atomic<bool> downloading_{false};
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<logger::logger> downloadLogger_;
};
