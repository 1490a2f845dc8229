#pragma once
// The launcher's plain start with a downloaded update in the "Updates"
// folder of the data folder (put there, verified, by BrevantoUser, which
// then starts the launcher with one empty argument).
//
// The update server's current update-info document decides whether the
// download is applicable: its "file" lies in the folder, its version is
// newer than the running one, and the file has the document's "sha256" and
// a valid signature. An update that is not applicable is removed with the
// folder; when the server cannot be reached the download is kept (it is
// still verified, and offered again by BrevantoUser) and nothing installs.
//
// An applicable update is staged beside the install folder while the
// product still runs; then the product's processes are ended, the staged
// tree is swapped in and the processes are started from it. The new version
// is kept only once it works as the product does (Options::checkStarted:
// its programs stay up and reach each other), not merely once its processes
// were spawned. When any of this fails the tree that ran before is put
// back, and the plain start that follows starts it again. The folder is
// removed afterwards either way: an update that failed once would fail
// again.

#include <functional>
#include <memory>
#include <string>

#include "foundation/config/i_json_config.h"
#include "foundation/logging/logger.h"
#include "framework/process/app_environment.h"
#include "framework/process_control/brv_app_launcher.h"
#include "launcher/update/update_installer.h"
#include "net/analytics/i_ga_reporter.h"
#include "net/httpclient/i_http_client_adapter.h"

class UpdateApplication {
 public:
  enum class Outcome { noUpdate, kept, removed, installed, rolledBack, failed };

  struct Options {
    UpdateInstaller::Options installer;
    // Empty: the version this build stamped in.
    std::string currentVersion;
    // Why the new version, started, does not work; empty when it works.
    // None: it counts as working once its three processes run.
    std::function<std::string()> checkStarted;
  };

  UpdateApplication(std::shared_ptr<IJsonConfig> config,
                    std::shared_ptr<const AppEnvironment> environment,
                    std::shared_ptr<IHttpClientAdapter> http,
                    std::shared_ptr<BrvAppLauncher> launcher, Options options);

  // Reports "install-start", then "install-success" or "install-fail", with
  // the update's version; a reporter is asked for only when an update is
  // installed.
  void setReporter(std::function<std::shared_ptr<IGAReporter>()> reporter);

  Outcome run();

 private:
  struct Offer {
    std::string fileName;
    std::string version;
    std::string digest;
  };
  bool requestUpdateInfo(Offer& offer);
  bool isUpdateApplicable(const Offer& offer, const std::string& folder);
  Outcome install(const Offer& offer, const std::string& folder);
  void removeUpdates();
  void report(std::int32_t event, const std::string& version);

  std::shared_ptr<IJsonConfig> config_;
  std::shared_ptr<const AppEnvironment> environment_;
  std::shared_ptr<IHttpClientAdapter> http_;
  std::shared_ptr<BrvAppLauncher> launcher_;
  Options options_;
  std::function<std::shared_ptr<IGAReporter>()> reporter_;
  std::shared_ptr<logger::logger> logger_;
};
