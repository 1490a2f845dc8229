#pragma once
// The vocabulary of the configuration file shared by the three programs: every
// key JsonConfig reads or writes, its default, and the fixed values the
// configuration hands out without a key. Keys are matched exactly, letter case
// included.

#include <cstdint>

namespace config_keys {

// clang-format off
inline constexpr char kApiPort[]                 = "api-port";
inline constexpr char kLogLevel[]                = "log-level";
inline constexpr char kLogLevelOverrides[]       = "log-level-overrides";
inline constexpr char kLogLevelOverridesBackup[] = "log-level-overrides-backup";
inline constexpr char kLogPruneCheckHrs[]        = "log-prune-check-hrs";
inline constexpr char kAutoRestartAfterHrs[]     = "auto-restart-after-hrs";
inline constexpr char kUpdateUrl[]               = "update-url";
inline constexpr char kUpdateChecked[]           = "update-checked";
inline constexpr char kSaveManifest[]            = "save-manifest";
inline constexpr char kRetryFrequency[]          = "retry-frequency";
inline constexpr char kAutomaticExclusionList[]  = "automatic-exclusion-list";
inline constexpr char kUniqueId[]                = "unique-id";
inline constexpr char kRestVersion[]             = "rest-version";
inline constexpr char kRestServer[]              = "rest-server";
inline constexpr char kUploadKavlRestarts[]      = "upload-kavl-restarts";
inline constexpr char kDownloadKavlRestarts[]    = "download-kavl-restarts";
inline constexpr char kMinEventInterval[]        = "min-event-interval";
inline constexpr char kFileDetectionRetry[]      = "file-detection-retry";
inline constexpr char kAdminUrl[]                = "admin-url";
inline constexpr char kUdpIpMtuSize[]            = "udp-ip-mtu-size";
inline constexpr char kRestCallTimeout[]         = "rest-call-timeout";
inline constexpr char kAckTimeout[]              = "ack-timeout";
inline constexpr char kFileInjectionQueueSize[]  = "file-injection-queue-size";
inline constexpr char kRecordTransferEvents[]    = "record-transfer-events";
inline constexpr char kStatisticPeriodSecs[]     = "statistic-period-secs";
inline constexpr char kWsBrowserPort[]           = "wsbrowser-port";
inline constexpr char kWsBrowserSetting[]        = "wsbrowser-setting";
inline constexpr char kCheckAdConfigSec[]        = "check-ad-config-sec";
inline constexpr char kAutoLaunchIntervalSec[]   = "auto-launch-interval-sec";
inline constexpr char kTokens[]                  = "tokens";
inline constexpr char kTokensKeptAside[]         = "tokens-kept-aside";
inline constexpr char kLegacyToken[]             = "token";
inline constexpr char kTokenEncryptionKey[]      = "token-encryption-key";
inline constexpr char kTokenEncryptionIv[]       = "token-encryption-iv";
inline constexpr char kLocalCredentialKey[]      = "local-credential-key";
inline constexpr char kTrustedCertificates[]     = "trusted-certificates";
inline constexpr char kMessagingServiceHosts[]   = "messaging-service-hosts";

// Members of one "log-level-overrides" entry.
inline constexpr char kOverrideCategory[] = "category";
inline constexpr char kOverrideLevel[]    = "level";
// clang-format on

}  // namespace config_keys

namespace config_defaults {

// Endpoints of the maker's services.
inline constexpr char kPortalDomain[] = "dovrane.example";          // "rest-server"
inline constexpr char kPortalHostLabel[] = "api";                   // before the domain in the analytics URL
inline constexpr char kUpdateServer[] = "updates.brevanto.example";  // "update-url"
inline constexpr char kAdminUrl[] = "https://developer.dovrane.example/REST/v1.0";
// Where the analytics reporter posts until the configuration gives it an address.
inline constexpr char kAnalyticsEndpoint[] = "https://api.dovrane.example/REST/v3.0/analytics";

inline constexpr char kRestVersion[] = "/REST/v4.0/";
inline constexpr char kRestVersionV5[] = "/REST/v5.0/";
inline constexpr char kUpdateInfoFileName[] = "brevanto-app-info-linux.xml";
inline constexpr char kLogLevel[] = "info";
inline constexpr char kRecordTransferEvents[] = "off";

inline constexpr std::uint16_t kApiPort = 10001;
inline constexpr std::uint32_t kRetryFrequency = 120;
inline constexpr std::uint32_t kUploadKavlRestarts = 2147483646;
inline constexpr std::uint32_t kDownloadKavlRestarts = 0;
inline constexpr std::uint32_t kMinEventInterval = 2;
inline constexpr std::uint32_t kFileDetectionRetry = 90;
inline constexpr std::uint16_t kUdpIpMtuSize = 0;
inline constexpr std::uint32_t kRestCallTimeout = 30;
inline constexpr std::uint32_t kAckTimeout = 15000;
inline constexpr std::uint32_t kFileInjectionQueueSize = 100;
inline constexpr std::uint16_t kStatisticPeriodSecs = 3;
inline constexpr std::uint16_t kWsBrowserPort = 0;
inline constexpr std::uint32_t kCheckAdConfigSec = 300;
inline constexpr std::uint32_t kAutoLaunchIntervalSec = 900;
inline constexpr bool kSaveManifest = false;
inline constexpr int kAutoRestartAfterHrs = 6;
inline constexpr int kLogPruneCheckHrs = 24;

// Keys and IVs in hex, the same in all three programs, which read each
// other's files. The auto-delivery tokens in the configuration file are
// encrypted under the first two (AES-256-CTR), the local link's credential
// files under the third (AES-256-GCM).
inline constexpr char kTokenEncryptionKey[] =
    "34a5862a5f8b491644bb6a69cf3722dba4838814058c917bc28bb6206d6b9b79";
inline constexpr char kTokenEncryptionIv[] = "c2c1e400bb4c8b258dd04644f2388740";
inline constexpr char kLocalCredentialKey[] =
    "a95d5fe17976917b8dcc734bdda7db7687648bdbfe6a31e88bbc69059c8faa3b";

// Smallest accepted values.
inline constexpr std::uint32_t kMinimumSeconds = 30;
inline constexpr std::uint32_t kMinimumAutoLaunchIntervalSec = 60;

}  // namespace config_defaults
