#pragma once
// The configuration store of every process: owns the JSON configuration file
// that the three programs share, keeps the parsed document in memory and hands
// out typed values with their defaults. The process controller creates it
// early and registers it as IJsonConfig; it applies the configured log levels
// when it is initialised.
//
// Each process holds its own copy of the document. A store takes a lock shared
// by the processes, reads the file again, puts this process's changes (the keys
// it set since its last load or store, and within "tokens" the ids it added or
// removed) on top of what it finds and replaces the file atomically, so no
// process's change is lost to another. A file that cannot be used is renamed
// aside, never overwritten. Calls from several threads of one process are
// serialised.
//
// The file holds the tokens: at initialisation a configuration folder or file
// that other users may reach is made private, with a warning; one this user
// does not own is only warned about.

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/config/i_json_config.h"
#include "foundation/config/json_config_obfuscator.h"
#include "foundation/config/token_sealer.h"
#include "foundation/fileops/file_path.h"
#include "foundation/format/json_value_helper.h"
#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "platform/os_config_interface.h"

class JsonConfig : public IJsonConfig, public IProcessModule {
 public:
  // Reads nothing yet. `os` names the machine for the conversion of the old
  // single token (this machine when null).
  explicit JsonConfig(const fileops::FilePath& configPath,
                      std::shared_ptr<const OSConfigInterface> os = nullptr);

  std::string getConfigPath() const override;
  bool load() override;
  bool store() override;
  void restoreLogLevelOverrides() override;
  void backupLogLevelOverrides() override;
  std::string getAdminUrl() const override;
  std::uint16_t getUdpIpMtuSize() const override;
  std::uint16_t getApiPort() const override;
  bool setApiPort(std::uint16_t port) override;
  std::uint16_t getStoredApiPort() override;
  std::string getLogLevel() const override;
  void setLogLevel(const std::string& level) override;
  std::string getRestVersion() const override;
  std::string getRestVersionV5() const override;
  std::string getRestServer() const override;
  std::uint32_t getRestCallTimeout() const override;
  std::string getUpdateUrl() const override;
  std::string getUpdateInfoFileName() const override;
  std::uint32_t getMinEventInterval() const override;
  std::string getAnalyticsUrl() const override;
  std::string getUploadKavlRestarts() const override;
  std::string getDownloadKavlRestarts() const override;
  std::string getUniqueIdSuffix() const override;
  std::string getUpdateChecked() const override;
  bool setUpdateCheckedNow() override;
  bool setUpdateCheckedFarFuture() override;
  std::uint32_t getAckTimeout() const override;
  std::uint32_t getFileDetectionRetry() const override;
  bool getSaveManifest() const override;
  std::uint32_t getRetryFrequency() const override;
  // Merged once per instance; a later load does not change it.
  std::vector<std::string> getAutomaticExclusionList() override;
  std::uint32_t getFileInjectionQueueSize() const override;
  std::string getRecordTransferEvents() const override;
  std::uint16_t getWsBrowserPort() const override;
  bool setWsBrowserPort(std::uint16_t port) override;
  Json::Value getWsBrowserSetting() const override;
  bool setWsBrowserSetting(const Json::Value& setting) override;
  std::uint16_t getStatisticPeriodSecs() const override;
  bool setStatisticPeriodSecs(std::uint16_t seconds) override;
  std::uint32_t getAutoRestartAfterSecs() const override;
  std::uint32_t getCheckAdConfigSec() const override;
  std::uint32_t getAutoLaunchIntervalSec() const override;
  std::uint32_t getLogPruneCheckSecs() const override;
  TokenStoreNotice checkTokenStore() override;
  bool addToken(const std::string& id, const std::string& token) override;
  std::string getToken(const std::string& id) override;
  void removeToken(const std::string& id) override;
  std::map<std::string, std::string> getTokens() override;
  bool hasStoredToken(const std::string& id) override;
  void removeKeptAside(const std::string& id) override;
  bool hasTokens() override;
  bool tokenExists(const std::string& token) override;
  void setTokens(const std::map<std::string, std::string>& tokens) override;
  std::string encryptToken(const std::string& text) override;
  std::string decryptToken(const std::string& text) override;
  std::string getLegacyToken() override;
  std::vector<unsigned char> getLocalCredentialKey() const override;
  std::vector<std::string> getTrustedCertificateFiles() const override;
  std::vector<std::string> getMessagingServiceHosts() const override;

  std::string getName() const override { return "JsonConfig"; }
  // Makes the folder and file private where other users may reach them,
  // loads the file, or resets it to the defaults when it cannot be used, then
  // sets the process-wide log level and the per-category overrides. Later
  // level changes take effect at the next initialise.
  void initialize() override;
  void start() override {}
  void stop() override {}
  void cleanup() override {}

  // Makes `text` the document when it is a JSON object (or null), collects
  // its log-level overrides and moves an old single token under "tokens",
  // named after the machine; otherwise logs and returns false.
  virtual bool parse(const std::string& text);
  // The file's text; empty when it cannot be read.
  virtual std::string readConfigFile();
  // Replaces the file with `text`; false (logged) when it could not.
  virtual bool writeConfigFile(const std::string& text);
  // document[key] = value; does not store.
  virtual void setValue(const std::string& key, const Json::Value& value);
  // Makes the document the five default keys and writes it, keeping an
  // unusable file aside first. When another process has written a usable
  // file in the meantime, that file is taken instead and nothing is written.
  virtual bool resetToDefaults();

 private:
  struct LevelOverride {
    std::string category;
    logger::level level;
  };
  enum class FileState { Missing, Usable, Unusable };

  void makePrivate() const;
  void applyLogLevels();
  std::uint16_t apiPortLocked() const;
  void recordTokenChange(const std::string& id);
  void mergeTokens(Json::Value& merged) const;
  // The tokens of `ids` that open, by id. Sealed ones that do not open under
  // a usable key are kept aside; while the key is refused sealed ones are
  // skipped and `refused` says why (logged once per call).
  std::map<std::string, std::string> openTokens(const Json::Value& tokens,
                                                const std::vector<std::string>& ids,
                                                std::string* refused = nullptr);
  // Moves those tokens from "tokens" under "tokens-kept-aside"; stores.
  void keepTokensAside(const std::vector<std::string>& ids);
  // Moves back under "tokens" those kept aside that open under the key at
  // hand, unless a token is stored for their id; stores. How many stay aside.
  std::size_t takeBackKeptAside();
  void collectOverrides(const Json::Value& root);
  void setLocked(const std::string& key, const Json::Value& value);
  bool setAndStore(const std::string& key, const Json::Value& value);
  // `finish`, when given, changes the document to be written last, on what
  // the file holds under its lock.
  bool storeLocked(const std::function<void(Json::Value&)>& finish = nullptr);
  // `why` (when given) says what makes an unusable file so.
  FileState readCurrentFile(Json::Value& document, std::string* why = nullptr) const;
  // Renames the unusable file aside and says so in the log and on standard
  // error (the terminal of whoever ran the program): `why` it is unusable,
  // `instead` what takes its place.
  bool keepAside(const std::string& why, const char* instead) const;
  std::uint32_t minimumSeconds(const char* key, std::uint32_t defaultValue,
                               std::uint32_t minimum) const;
  std::uint32_t hoursAsSeconds(const char* key, int defaultHours) const;
  std::vector<unsigned char> hexSetting(const char* key, const char* defaultHex,
                                        std::size_t size) const;
  // Reads values stored by earlier builds (under the fixed or configured key).
  JsonConfigObfuscator tokenObfuscator() const;
  Json::Value tokenObject() const;
  void convertLegacyToken();
  // Seals again, once, the tokens stored by earlier builds; stores.
  void resealOldTokens();

  mutable std::mutex mutex_;
  Json::Value document_;
  std::vector<LevelOverride> overrides_;
  std::vector<std::string> exclusionList_;
  std::set<std::string> changedKeys_;  // set since the last load or store
  // Ids within "tokens" added or removed since then, while "tokens" as a
  // whole is not among changedKeys_.
  std::set<std::string> changedTokens_;
  // Tokens this process put under "tokens-kept-aside" since then, in its
  // form.
  Json::Value keptAside_;
  std::shared_ptr<logger::logger> logger_;
  const fileops::FilePath configPath_;
  const std::shared_ptr<const OSConfigInterface> os_;
  TokenSealer sealer_;  // its key beside the configuration file
  // The key's refusal told at ERROR: once, not again at each look-up.
  std::mutex refusalMutex_;
  std::string toldRefusal_;
  // True when `why` was not yet told (and counts as told now).
  bool firstTold(const std::string& why);
  JsonValueHelper values_;
};
