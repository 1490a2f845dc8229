#pragma once
// The configuration as every subsystem reads it: typed values of the shared
// configuration file, each with its default. Getters never fail: a missing
// value gives its default silently, a value of the wrong kind or out of range
// gives its default and a WARN line. Setters change the document in memory;
// those that say so also store it.
//
// Registered in the module registry under "11IJsonConfig".

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IJsonConfig {
 public:
  virtual ~IJsonConfig() = default;

  virtual std::string getConfigPath() const = 0;
  // Reads and parses the file; false when it is missing, empty or no JSON
  // object (the document then stays as it was).
  virtual bool load() = 0;
  // Writes this process's changes to the file; false when they could not be
  // written.
  virtual bool store() = 0;
  // Move "log-level-overrides" to "log-level-overrides-backup" and back
  // (debug mode parks the per-category levels there); neither stores.
  virtual void restoreLogLevelOverrides() = 0;
  virtual void backupLogLevelOverrides() = 0;

  virtual std::string getAdminUrl() const = 0;
  virtual std::uint16_t getUdpIpMtuSize() const = 0;
  // The local link's port, where the transfer client listens: 1 to 65535;
  // anything else gives 10001 with a warning.
  virtual std::uint16_t getApiPort() const = 0;
  // Stores the link's port: the transfer client moves it when another user's
  // program holds the one configured.
  virtual bool setApiPort(std::uint16_t port) = 0;
  // "api-port" as the file holds it now, for the programs that connect to the
  // link: the transfer client may have moved it since this copy was loaded.
  // The copy takes the file's value over unless it has changed the key
  // itself; when the file cannot be read the copy's value stands.
  virtual std::uint16_t getStoredApiPort() = 0;
  // One of "error", "warning", "info", "debug", "trace" (lower-cased);
  // anything else gives "info" with a warning.
  virtual std::string getLogLevel() const = 0;
  // Takes only those five names, exactly; any other is ignored. Does not store.
  virtual void setLogLevel(const std::string& level) = 0;

  virtual std::string getRestVersion() const = 0;
  virtual std::string getRestVersionV5() const = 0;
  virtual std::string getRestServer() const = 0;
  // Seconds, at least 30.
  virtual std::uint32_t getRestCallTimeout() const = 0;
  virtual std::string getUpdateUrl() const = 0;
  virtual std::string getUpdateInfoFileName() const = 0;
  virtual std::uint32_t getMinEventInterval() const = 0;
  virtual std::string getAnalyticsUrl() const = 0;
  // Unsigned numbers written in decimal.
  virtual std::string getUploadKavlRestarts() const = 0;
  virtual std::string getDownloadKavlRestarts() const = 0;
  // "-" + "unique-id", or empty when there is none.
  virtual std::string getUniqueIdSuffix() const = 0;
  // The stored UTC date and time of the last update check, or empty when it
  // does not look like a date.
  virtual std::string getUpdateChecked() const = 0;
  virtual bool setUpdateCheckedNow() = 0;
  virtual bool setUpdateCheckedFarFuture() = 0;
  virtual std::uint32_t getAckTimeout() const = 0;
  virtual std::uint32_t getFileDetectionRetry() const = 0;
  virtual bool getSaveManifest() const = 0;
  virtual std::uint32_t getRetryFrequency() const = 0;
  // The built-in names of files never transferred automatically, then the
  // configured ones, all lower case.
  virtual std::vector<std::string> getAutomaticExclusionList() = 0;
  virtual std::uint32_t getFileInjectionQueueSize() const = 0;
  // "off", "info" or "trace".
  virtual std::string getRecordTransferEvents() const = 0;
  virtual std::uint16_t getWsBrowserPort() const = 0;
  virtual bool setWsBrowserPort(std::uint16_t port) = 0;
  virtual Json::Value getWsBrowserSetting() const = 0;
  virtual bool setWsBrowserSetting(const Json::Value& setting) = 0;
  virtual std::uint16_t getStatisticPeriodSecs() const = 0;
  virtual bool setStatisticPeriodSecs(std::uint16_t seconds) = 0;
  // Configured in hours (at least 0.1), returned in seconds.
  virtual std::uint32_t getAutoRestartAfterSecs() const = 0;
  virtual std::uint32_t getCheckAdConfigSec() const = 0;
  // Seconds, at least 60.
  virtual std::uint32_t getAutoLaunchIntervalSec() const = 0;
  virtual std::uint32_t getLogPruneCheckSecs() const = 0;

  // The auto-delivery tokens, one per subscription id, stored encrypted under
  // "tokens" (the only values the file holds encrypted); they cross this
  // interface in plain text. Nothing stored is lost to a key that cannot
  // open it: while the key is refused the sealed tokens stay where they are
  // and are not read; a sealed token that does not open under a usable key
  // is moved under "tokens-kept-aside" (several of one id kept as an array),
  // and taken back by a later check under a key that opens it, unless a
  // token was stored for its id since. Adding and removing store only the
  // token of that id: a token another process stored in the meantime stays.
  // What the user is told of the store, for the menu: a short line and the
  // whole of it; both empty when all is well.
  struct TokenStoreNotice {
    std::string line;
    std::string detail;
  };
  // Checks the key and the stored tokens once, keeping aside what does not
  // open and taking back what was kept aside and opens now (logged); tells
  // of what stays aside every time.
  virtual TokenStoreNotice checkTokenStore() = 0;
  // False for an empty id or token, or one that cannot be sealed; otherwise
  // the store's result.
  virtual bool addToken(const std::string& id, const std::string& token) = 0;
  // Empty when there is none.
  virtual std::string getToken(const std::string& id) = 0;
  // Removes "tokens" altogether with its last member; stores.
  virtual void removeToken(const std::string& id) = 0;
  virtual std::map<std::string, std::string> getTokens() = 0;
  // Whether a token is stored for `id` in any form: one that opens, one
  // that does not open under the key at hand (refused or missing), or one
  // kept aside. A key that cannot be read now is still the one the
  // subscription was set up with: every rule that asks whether one is
  // stored asks this, not getToken.
  virtual bool hasStoredToken(const std::string& id) = 0;
  // Forgets the tokens kept aside for `id` (its subscription ended); stores.
  virtual void removeKeptAside(const std::string& id) = 0;
  virtual bool hasTokens() = 0;
  virtual bool tokenExists(const std::string& token) = 0;
  // Replaces all tokens (an empty map leaves "tokens" null); stores.
  virtual void setTokens(const std::map<std::string, std::string>& tokens) = 0;
  // The stored form of a token and back; empty (logged) on failure.
  virtual std::string encryptToken(const std::string& text) = 0;
  virtual std::string decryptToken(const std::string& text) = 0;
  // The token of files written before tokens were kept per subscription.
  virtual std::string getLegacyToken() = 0;

  // The 32-byte key of the local link's credential files
  // ("local-credential-key", 64 hex digits).
  virtual std::vector<unsigned char> getLocalCredentialKey() const = 0;

  // "trusted-certificates": PEM files whose certificates the process's TLS
  // clients trust beside the system bundle; empty when none is configured.
  virtual std::vector<std::string> getTrustedCertificateFiles() const = 0;

  // "messaging-service-hosts": the domains whose push-service hosts a page
  // may name; by default the portal's domain.
  virtual std::vector<std::string> getMessagingServiceHosts() const { return {getRestServer()}; }
};
