/*
 * Collects a transfer's settings and hands them to the engine. Setters write text into a map, or
 * files, servers and names into members, under one mutex; those that take an origin turn away what
 * a page may not decide. The code relies on the order copyToVariableTable, pushTransferSettings,
 * validateProperties: the second takes the CA certificate from the table the first filled, and the
 * third judges the table and not the map. The proxy is an exception, as setProxy writes it to the
 * table directly.
 */
#include "transferlib/transfer_properties.h"

#include <json/json.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/crypto/aes_iv.h"
#include "foundation/crypto/evp_crypto_filter.h"
#include "foundation/crypto/security_key.h"
#include "foundation/format/json_forms.h"
#include "transferlib/engine/transfer_variable_table.h"
#include "transferlib/file_crypt_config.h"
#include "transferlib/server_certificate.h"
#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {
namespace {

namespace fs = std::filesystem;

const std::string kUser = TransferProperties::fullName("user");
const std::string kPassword = TransferProperties::fullName("password");
const std::string kServiceData = TransferProperties::fullName("service_data");
const std::string kStorageConfig = TransferProperties::fullName("storage.config");
const std::string kStripTargetPrefix = TransferProperties::fullName("strip_target_prefix");
const std::string kFileCryptConfig = TransferProperties::fullName("file_crypt_config");
const std::string kCaCertificate = TransferProperties::fullName("ca_certificate");
const std::string kCertificateValidate = TransferProperties::fullName("certificatevalidate");
const std::string kHiddenNames = TransferProperties::fullName("hidden_names");
const std::string kDestinationDir = TransferProperties::fullName("destination_dir");
const std::string kRestarts = TransferProperties::fullName("restarts");
const std::string kBandwidthThrottle = TransferProperties::fullName("bandwidth_throttle");
const std::string kBandwidthCeiling = TransferProperties::fullName("udp.ceiling");
const std::string kBandwidthFloor = TransferProperties::fullName("udp.floor");
const std::string kProbeLoadBalancer = TransferProperties::fullName("probelb");
const std::string kUseUdpPortRange = TransferProperties::fullName("udp.use_portrange");
const std::string kServerSideEncryption = TransferProperties::fullName("server_side_encryption");
const std::string kGenerateManifest = TransferProperties::fullName("generate_manifest");
const std::string kLogging = TransferProperties::fullName("logging");
const std::string kLoggingPath = TransferProperties::fullName("logging.path");
const std::string kProxyHost = TransferProperties::fullName("http.proxy_host");
const std::string kProxyPort = TransferProperties::fullName("http.proxy_port");
const std::string kSubfolder = TransferProperties::fullName("subfolder");
const std::string kTargetFileName = TransferProperties::fullName("target_file_name");
const std::string kFiles = TransferProperties::fullName("files");
const std::string kServers = TransferProperties::fullName("servers");
const std::string kUrlList = TransferProperties::fullName("url_list");

constexpr int kDefaultRestarts = 4;
constexpr uint32_t kDefaultHttpPort = 8080;

// Text from outside on one log line: control characters (a line break would
// forge a line of its own) and the backslash become escapes.
std::string escapedForLog(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  // Read as unsigned, so a UTF-8 byte such as 0xc3 does not look negative and fall below 0x20; it
  // is copied as it is. A line feed becomes the four characters \x0a, and since a real backslash
  // is doubled, text that already spells \x0a stays distinguishable.
  for (const unsigned char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      escaped += hex;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

std::string notInList(const std::string& name) {
  return "Object '" + name + "' not in property list.";
}

// Decimal digits after leading blanks and an optional sign; 0 without digits.
// Saturates instead of overflowing.
long long parseDecimal(const std::string& text, bool allowMinus, long long max) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  // A refused sign yields 0, not the digits behind it: "-5" is 0 for a bandwidth and -5 for the
  // restarts.
  if (negative && !allowMinus) return 0;
  long long value = 0;
  // Stops at the first character that is no digit, so " 12x" gives 12 and "x12" gives 0.
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    const int digit = text[at] - '0';
    // The test runs before the multiplication, so nothing overflows. With max 2147483647, a value
    // of 214748364 takes a further 7, as (max - 7) / 10 is 214748364, but for a further 8 the
    // limit is 214748363 and the result sticks at max.
    value = value > (max - digit) / 10 ? max : value * 10 + digit;
  }
  return negative ? -value : value;
}

// A CA certificate inside a servers JSON is a transfer-supplied CA as well.
bool serversCarryCertificate(const std::string& text) {
  Json::Value root;
  if (!json_forms::parse(text, root, {.failIfExtra = true})) return false;
  auto carries = [](const Json::Value& entry) {
    if (!entry.isObject() || !entry.isMember("caCert")) return false;
    const Json::Value& cert = entry["caCert"];
    // An entry with caCert null or "" counts as having none; any other value, such as the number
    // 5, counts as a certificate.
    return !cert.isNull() && !(cert.isString() && cert.asString().empty());
  };
  if (!root.isArray()) return carries(root);
  return std::any_of(root.begin(), root.end(), carries);
}

// Names are judged in lower case, so Hidden_Names is treated like hidden_names; that requires the
// constants to be lower case too. For some properties the value decides: certificatevalidate "YES"
// passes and "no" is refused, whereas hidden_names must be exactly "refuse". The CA certificate
// and the proxy are refused whatever the value.
bool weakensSecurity(const std::string& name, const std::string& value) {
  const std::string lowered = boost::algorithm::to_lower_copy(name);
  if (lowered == kCertificateValidate) return !boost::algorithm::iequals(value, "yes");
  if (lowered == kHiddenNames) return value != "refuse";
  if (lowered == kCaCertificate || lowered == kProxyHost || lowered == kProxyPort) return true;
  if (lowered == kServers) return serversCarryCertificate(value);
  return false;
}

// Without a trailing separator, so "/a/b/" and "/a/b" compare equal.
fs::path withoutTrailingSeparator(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // The root "/" has no filename either, but also no relative part, so it is kept.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::string TransferProperties::fullName(const std::string& shortName) {
  return VariableTable::kEnginePrefix + shortName;
}

TransferProperties::TransferProperties(std::string transferId,
                                       std::shared_ptr<TransferVariableTable> table,
                                       std::shared_ptr<KavlLogger> logger,
                                       std::filesystem::path logFolder)
    : transferId_(std::move(transferId)),
      table_(std::move(table)),
      logger_(std::move(logger)),
      logFolder_(std::move(logFolder)) {}

void TransferProperties::setDefaultProperties() {
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"udp.aggressiveness", "2"},
      // The engine follows links only at "yes": a link inside a sent folder
      // is never followed to what it points at.
      {"follow_symlinks", "no"},
      // A download writes no name with a hidden part below its destination.
      {"hidden_names", "refuse"},
      {"allow_udp", "yes"},
      {"allow_http", "yes"},
      {"certificatevalidate", "yes"},
      {"encrypt", "STRONG"},
      {"streams", "2"},
      {"logging", "fine"},
      {"probelb", "no"},
      {"user", "-"},
      {"password", "-"},
  };
  // Overwrites what is already stored under these names, so it has to run before the caller's own
  // settings. store applies no origin check.
  for (const auto& [name, value] : kDefaults) store(fullName(name), value);
  store(fullName("transfer_id"), transferId_);
}

// Returns a copy made under the lock, so the caller holds no reference into a map that another
// thread may change.
std::optional<std::string> TransferProperties::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = properties_.find(name);
  if (found == properties_.end()) return std::nullopt;
  return found->second;
}

void TransferProperties::store(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  properties_[name] = value;
}

// Does not return; callers use it as a guard in front of their write, so a refused setting leaves
// the old value.
void TransferProperties::refuseFromPage(const std::string& name) const {
  throw ValidationException(
      name,
      "Property " + name + " may only be set by the program's own configuration, not by a page");
}

void TransferProperties::setProperty(const std::string& name, const std::string& value,
                                     PropertyOrigin origin) {
  if (name.empty()) throw std::invalid_argument("Missing key");
  if (origin == PropertyOrigin::page && weakensSecurity(name, value)) refuseFromPage(name);
  store(name, value);
}

// Throws for a property not set, so getUser, getPassword and the other plain text getters throw as
// well until a default or a setter has supplied a value; an empty stored text counts as set.
std::string TransferProperties::getProperty(const std::string& name) const {
  if (name.empty()) throw ValidationException("Missing key");
  std::optional<std::string> value = find(name);
  if (!value) throw ValidationException(name, notInList(name));
  return *value;
}

std::map<std::string, std::string> TransferProperties::getProperties() const {
  std::lock_guard lock(mutex_);
  return properties_;
}

void TransferProperties::setUser(const std::string& user) { store(kUser, user); }
std::string TransferProperties::getUser() const { return getProperty(kUser); }
void TransferProperties::setPassword(const std::string& password) { store(kPassword, password); }
std::string TransferProperties::getPassword() const { return getProperty(kPassword); }
void TransferProperties::setServiceData(const std::string& data) { store(kServiceData, data); }
std::string TransferProperties::getServiceData() const { return getProperty(kServiceData); }
void TransferProperties::setStorageConfig(const std::string& config) {
  store(kStorageConfig, config);
}
std::string TransferProperties::getStorageConfig() const { return getProperty(kStorageConfig); }
void TransferProperties::setStripTargetPrefix(const std::string& prefix) {
  store(kStripTargetPrefix, prefix);
}

void TransferProperties::setFileCryptConfig(const std::string& config) {
  if (!config.empty()) store(kFileCryptConfig, config);
}

std::string TransferProperties::getFileCryptConfig() const { return getProperty(kFileCryptConfig); }

void TransferProperties::setCaCertificate(const std::string& pem, PropertyOrigin origin) {
  if (origin == PropertyOrigin::page) refuseFromPage(kCaCertificate);
  if (pem.empty()) throw ValidationException("Empty server certificate");
  // The normalised form is stored, so getCaCertificate need not return the exact text given.
  store(kCaCertificate, normalizeCertificate(pem));
}

std::string TransferProperties::getCaCertificate() const { return getProperty(kCaCertificate); }

void TransferProperties::setDestinationDirectory(const std::string& directory) {
  store(kDestinationDir, directory);
}

void TransferProperties::setRestarts(int restarts) { store(kRestarts, std::to_string(restarts)); }

// Negative numbers survive, so setRestarts(-1) reads back as -1. Without a stored value the answer
// is 4, but a stored text without digits gives 0.
int TransferProperties::getRestarts() const {
  std::optional<std::string> value = find(kRestarts);
  if (!value) return kDefaultRestarts;
  return static_cast<int>(parseDecimal(*value, true, INT_MAX));
}

// The request is first converted to the byte rate engineBytesPerSecond gives, and that result is
// both stored and returned, so the caller learns what was really set. setAppliedBandwidthThrottle
// below skips the conversion.
Bandwidth TransferProperties::setBandwidthThrottle(Bandwidth throttle) {
  const Bandwidth stored =
      Bandwidth::fromBytesPerSecond(static_cast<uint64_t>(throttle.engineBytesPerSecond()));
  store(kBandwidthThrottle, stored.bytesText());
  return stored;
}

void TransferProperties::setAppliedBandwidthThrottle(Bandwidth applied) {
  store(kBandwidthThrottle, applied.bytesText());
}

// An unset property gives a default Bandwidth, one with a minus sign 0, and digits beyond
// LLONG_MAX stop at that limit. The result of parseDecimal is therefore not negative, and the cast
// to uint64_t keeps it.
Bandwidth TransferProperties::getBandwidth(const std::string& name) const {
  std::optional<std::string> value = find(name);
  if (!value) return {};
  return Bandwidth::fromBytesPerSecond(
      static_cast<uint64_t>(parseDecimal(*value, false, LLONG_MAX)));
}

Bandwidth TransferProperties::getBandwidthThrottle() const {
  return getBandwidth(kBandwidthThrottle);
}

void TransferProperties::setBandwidthCeiling(Bandwidth ceiling) {
  store(kBandwidthCeiling, ceiling.bytesText());
}

Bandwidth TransferProperties::getBandwidthCeiling() const {
  return getBandwidth(kBandwidthCeiling);
}

void TransferProperties::setBandwidthFloor(Bandwidth floor) {
  store(kBandwidthFloor, floor.bytesText());
}

Bandwidth TransferProperties::getBandwidthFloor() const { return getBandwidth(kBandwidthFloor); }

// Unset counts as no, and case is ignored. The getters for the manifest and server-side encryption
// compare exactly instead: "Yes" is true here but false for isServerSideEncryption.
bool TransferProperties::isYes(const std::string& name) const {
  std::optional<std::string> value = find(name);
  return value && boost::algorithm::iequals(*value, "yes");
}

void TransferProperties::setProbeLoadBalancer(bool probe) {
  store(kProbeLoadBalancer, probe ? "yes" : "no");
}

bool TransferProperties::isProbeLoadBalancer() const { return isYes(kProbeLoadBalancer); }

void TransferProperties::setUseUdpPortRange(bool use) {
  store(kUseUdpPortRange, use ? "yes" : "no");
}

bool TransferProperties::isUseUdpPortRange() const { return isYes(kUseUdpPortRange); }

void TransferProperties::setServerSideEncryption(bool encrypt) {
  store(kServerSideEncryption, encrypt ? "yes" : "no");
}

bool TransferProperties::isServerSideEncryption() const {
  return find(kServerSideEncryption) == "yes";
}

bool TransferProperties::isGenerateManifest() const { return find(kGenerateManifest) == "true"; }

void TransferProperties::setLogLevel(int level) {
  logger_->setLevel(level);
  // Any level but 0, a negative one too, becomes "finer". getLogLevel asks the logger, so the
  // exact number is kept there while this call writes one of two texts.
  store(kLogging, level != 0 ? "finer" : "info");
}

int TransferProperties::getLogLevel() const { return logger_->getLevel(); }

void TransferProperties::setProxy(const std::string& host, const std::string& port,
                                  PropertyOrigin origin) {
  if (origin == PropertyOrigin::page) refuseFromPage(kProxyHost);
  // Written straight to the table, so a proxy set here does not appear in getProperties.
  table_->set(kProxyHost, host);
  table_->set(kProxyPort, port);
}

std::string TransferProperties::getProxy() const {
  const std::string host = table_->get(kProxyHost);
  if (host.empty()) return {};
  return host + ":" + table_->get(kProxyPort);
}

void TransferProperties::setSubfolder(const std::string& subfolder) {
  std::lock_guard lock(mutex_);
  subfolder_ = subfolder;
}

void TransferProperties::setTargetFileName(const std::string& name) {
  std::lock_guard lock(mutex_);
  targetFileName_ = name;
}

void TransferProperties::setFiles(const std::vector<std::string>& files) {
  std::lock_guard lock(mutex_);
  files_.clear();
  // Drops empty paths: "a", "", "b" leaves "a" and "b". Order and duplicates stay.
  std::copy_if(files.begin(), files.end(), std::back_inserter(files_),
               [](const std::string& path) { return !path.empty(); });
}

void TransferProperties::addFile(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(mutex_);
  files_.push_back(path);
}

void TransferProperties::removeFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Removes each equal entry: with a, b, a in the list, removing a leaves b.
  std::erase(files_, path);
}

std::vector<std::string> TransferProperties::getFiles() const {
  std::lock_guard lock(mutex_);
  return files_;
}

void TransferProperties::setServers(const std::string& host) {
  if (!host.empty()) setServerAddresses({host});
}

// Appends to the servers already there; replacing them takes clearServerAddresses first. The new
// entries are built before the lock is taken, so if one throws, none is added. Each host gets udp
// and tcp with port 0 and http with port 8080.
void TransferProperties::setServerAddresses(const std::vector<std::string>& hosts) {
  std::vector<Server> added;
  for (const std::string& host : hosts) {
    Server server;
    server.setTarget(host);
    server.addProtocol(ServerProtocol(ServerProtocol::udp, 0));
    server.addProtocol(ServerProtocol(ServerProtocol::tcp, 0));
    server.addProtocol(ServerProtocol(ServerProtocol::http, kDefaultHttpPort));
    added.push_back(std::move(server));
  }
  std::lock_guard lock(mutex_);
  servers_.insert(servers_.end(), added.begin(), added.end());
}

void TransferProperties::addServerAddress(const Server& server, PropertyOrigin origin) {
  // A certificate inside the entry would bring in a CA by another way, so it is refused just as
  // weakensSecurity refuses one in the servers property.
  if (origin == PropertyOrigin::page && !server.getCaCert().empty()) refuseFromPage(kServers);
  std::lock_guard lock(mutex_);
  servers_.push_back(server);
}

void TransferProperties::clearServerAddresses() {
  std::lock_guard lock(mutex_);
  servers_.clear();
}

std::vector<Server> TransferProperties::getServerAddresses() const {
  std::lock_guard lock(mutex_);
  return servers_;
}

void TransferProperties::copyToVariableTable() {
  const std::map<std::string, std::string> properties = getProperties();
  // A property emptied since an earlier start must not keep its old value.
  for (const auto& [name, value] : properties)
    if (value.empty()) table_->remove(name);
  table_->setAll(properties);
}

void TransferProperties::pushTransferSettings(uint32_t direction) {
  table_->setMode(direction == 1);
  std::string serversJson;
  std::string subfolder;
  std::string targetFileName;
  {
    // Released before getServerAddresses and inheritCaCertificate, which lock mutex_ themselves.
    // The two names are copied out for writing afterwards.
    std::lock_guard lock(mutex_);
    table_->setFiles(files_);
    subfolder = subfolder_;
    targetFileName = targetFileName_;
  }
  if (!getServerAddresses().empty()) {
    // Has to come before serversToJson, or the transfer's CA would be missing from entries without
    // one of their own.
    inheritCaCertificate();
    serversJson = serversToJson(getServerAddresses());
  }
  table_->setServers(serversJson);
  table_->set(kSubfolder, subfolder);
  table_->set(kTargetFileName, targetFileName);
}

// Fills gaps only: a server with its own certificate keeps it. The copy goes into servers_ itself,
// so getServerAddresses returns it from then on, and a later change of the transfer's certificate
// no longer reaches these entries.
void TransferProperties::inheritCaCertificate() {
  if (!table_->has(kCaCertificate)) return;
  const std::string pem = table_->get(kCaCertificate);
  std::lock_guard lock(mutex_);
  for (Server& server : servers_)
    if (server.getCaCert().empty()) server.setCaCert(pem);
}

void TransferProperties::validateProperties() {
  std::string failedProperty;
  std::string failure;
  // Keeps the last failure, not the first: when the destination, the servers and url_list are all
  // missing, the thrown error names url_list. The checks go on after a failure, so later steps
  // such as the user and password defaults still run.
  auto record = [&](const std::string& property, const std::string& message) {
    failedProperty = property;
    failure = message;
  };
  if (!table_->has(kDestinationDir)) record(kDestinationDir, "Missing destination directory");
  if (!table_->has(kFiles)) record(kFiles, "Missing files to transfer");
  if (table_->has(kServers)) {
    try {
      validateServers(table_->get(kServers));
    } catch (const std::exception& e) {
      // A bad host or port in an entry is a configuration error like any other.
      record(kServers, e.what());
    }
  } else {
    if (!table_->has(kUrlList)) record(kUrlList, "Missing target servers");
    if (table_->has(kCaCertificate)) validateCaCertificate();
  }
  // Not an error: a missing user or password becomes "-", the same text as in the defaults.
  if (!table_->has(kUser)) table_->set(kUser, "-");
  if (!table_->has(kPassword)) table_->set(kPassword, "-");
  if (table_->has(kFileCryptConfig)) {
    logger_->log("File Encryption option enabled\n");
    try {
      validateFileCryptConfig(table_->get(kFileCryptConfig));
    } catch (const std::exception& e) {
      record(kFileCryptConfig, e.what());
    }
  }
  if (table_->has(kLoggingPath)) {
    try {
      checkLogDirectory(table_->get(kLoggingPath));
    } catch (const ValidationException& e) {
      record(kLoggingPath, e.what());
    }
  }
  if (!failure.empty()) throw ValidationException(failedProperty, failure);
}

void TransferProperties::validateServers(const std::string& serversJson) const {
  logger_->log("Validating property " + kServers + "=" + escapedForLog(serversJson));
  const std::vector<Server> servers = parseServers(serversJson);
  if (servers.empty()) {
    logger_->log("Property " + kServers + " is NOT a valid server JSON array");
    throw ValidationException("Invalid servers JSON");
  }
  logger_->log("Property " + kServers +
               " is a valid server JSON array of size: " + std::to_string(servers.size()));
}

void TransferProperties::validateCaCertificate() {
  const std::string pem = table_->get(kCaCertificate);
  validateCertificate(pem);
  store(kCaCertificate, normalizeCertificate(pem));
}

// Builds the key, IV and filter as a trial and drops them at the end; whatever one of the steps
// throws becomes the recorded error for file_crypt_config in validateProperties.
void TransferProperties::validateFileCryptConfig(const std::string& config) const {
  const FileCryptConfig parsed = FileCryptConfig::parse(config);
  brevanto::crypto::aes_security_key<32> key;
  key.set_hex(parsed.key);
  const brevanto::crypto::aes_iv iv(brevanto::crypto::hex_to_bytes(parsed.iv));
  brevanto::crypto::aes_256_ctr_encrypt_filter filter(key, iv);
}

void TransferProperties::checkLogDirectory(const std::string& directory) const {
  const ValidationException outside(
      kLoggingPath, "Log directory " + directory +
                        " does not lie inside the product's log folder " + logFolder_.string());
  // A ".." part is refused even if it would lead back inside, so "logs/../logs" fails; "a..b" is
  // an ordinary name and passes this test.
  const fs::path given(directory);
  // A NUL would cut the name short for the engine's system calls.
  if (directory.empty() || directory.find('\0') != std::string::npos ||
      std::any_of(given.begin(), given.end(), [](const fs::path& part) { return part == ".."; }))
    throw outside;
  std::error_code error;
  // A relative directory is taken from the current working directory. weakly_canonical resolves
  // links in the part that exists and merely normalises the rest, so the directory need not exist
  // yet.
  const fs::path resolved =
      withoutTrailingSeparator(fs::weakly_canonical(fs::absolute(given), error));
  if (error) throw outside;
  const fs::path folder = withoutTrailingSeparator(fs::weakly_canonical(logFolder_, error));
  if (error || logFolder_.empty()) throw outside;
  // Compares part by part, not as text: with the folder /var/log/app, /var/log/app/x and the
  // folder itself pass, while /var/log/app2 differs at the last part and is refused.
  auto [stop, unused] =
      std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
  if (stop != folder.end()) throw outside;
  // Links that exist were resolved above; one left is dangling and could be
  // pointed anywhere before the engine writes through it.
  fs::path prefix;
  for (const fs::path& part : resolved) {
    prefix /= part;
    // symlink_status looks at the link itself; status would follow it and report a dangling one as
    // missing.
    const fs::file_status status = fs::symlink_status(prefix, error);
    // Below a missing part nothing exists either, so the walk can end there.
    if (error || !fs::exists(status)) break;
    if (fs::is_symlink(status)) throw outside;
  }
}

}  // namespace Brevanto::Dvt
