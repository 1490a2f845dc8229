#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/format/bandwidth.h"
#include "transferlib/kavl_logger.h"
#include "transferlib/server.h"

namespace Brevanto::Dvt {

class TransferVariableTable;

// Who supplied a value. Values that would weaken a transfer's security
// (certificate validation off, a CA certificate of the transfer's own, a
// proxy) are taken only from the program's own configuration or a trusted
// caller, never from a web page.
enum class PropertyOrigin { trusted, page };

// A transfer's configuration before it starts: the named properties with
// their defaults and typed forms, the file and server lists kept beside them,
// and what start does with them: copy everything into the variable table the
// engine session is created from, then check that the transfer can run.
// Safe to use from several threads.
class TransferProperties {
 public:
  // "com.brevanto.interactivetransfer.engine." + shortName.
  static std::string fullName(const std::string& shortName);

  // logFolder is the product's log folder (platform::productLogFolder()):
  // the engine's log folder must lie inside it.
  TransferProperties(std::string transferId, std::shared_ptr<TransferVariableTable> table,
                     std::shared_ptr<KavlLogger> logger, std::filesystem::path logFolder);

  void setDefaultProperties();

  // Replaces an earlier value. Throws std::invalid_argument "Missing key" for
  // an empty name, and ValidationException naming the property for a value
  // from a page that would weaken security (the previous value stays).
  void setProperty(const std::string& name, const std::string& value,
                   PropertyOrigin origin = PropertyOrigin::trusted);
  // Throws ValidationException "Missing key" or "Object '<name>' not in
  // property list.".
  std::string getProperty(const std::string& name) const;
  std::map<std::string, std::string> getProperties() const;

  void setUser(const std::string& user);
  std::string getUser() const;
  void setPassword(const std::string& password);
  std::string getPassword() const;
  void setServiceData(const std::string& data);
  std::string getServiceData() const;
  void setStorageConfig(const std::string& config);
  std::string getStorageConfig() const;
  void setStripTargetPrefix(const std::string& prefix);
  // Ignored when empty.
  void setFileCryptConfig(const std::string& config);
  std::string getFileCryptConfig() const;
  // Throws ValidationException "Empty server certificate"; stored normalised.
  void setCaCertificate(const std::string& pem, PropertyOrigin origin = PropertyOrigin::trusted);
  std::string getCaCertificate() const;
  void setDestinationDirectory(const std::string& directory);

  void setRestarts(int restarts);
  // 4 when absent.
  int getRestarts() const;

  // Stored in bytes per second, the engine's unit. The throttle is capped at
  // what the engine's 32-bit setting holds; the stored value is returned.
  Bandwidth setBandwidthThrottle(Bandwidth throttle);
  // What the engine applied to a running session, stored as the throttle.
  void setAppliedBandwidthThrottle(Bandwidth applied);
  Bandwidth getBandwidthThrottle() const;
  void setBandwidthCeiling(Bandwidth ceiling);
  Bandwidth getBandwidthCeiling() const;
  void setBandwidthFloor(Bandwidth floor);
  Bandwidth getBandwidthFloor() const;

  void setProbeLoadBalancer(bool probe);
  bool isProbeLoadBalancer() const;
  void setUseUdpPortRange(bool use);
  bool isUseUdpPortRange() const;
  void setServerSideEncryption(bool encrypt);
  bool isServerSideEncryption() const;
  bool isGenerateManifest() const;

  // Sets the transfer logger's level and logging to "finer" or "info".
  void setLogLevel(int level);
  int getLogLevel() const;

  // Written to the variable table directly.
  void setProxy(const std::string& host, const std::string& port,
                PropertyOrigin origin = PropertyOrigin::trusted);
  // "host:port"; empty without a host.
  std::string getProxy() const;

  // Written to the variable table at start; empty text writes nothing.
  void setSubfolder(const std::string& subfolder);
  void setTargetFileName(const std::string& name);

  // Empty paths are skipped.
  void setFiles(const std::vector<std::string>& files);
  void addFile(const std::string& path);
  // Every equal entry.
  void removeFile(const std::string& path);
  std::vector<std::string> getFiles() const;

  // One server per host with udp and tcp without a port and http on 8080.
  // Throws the std::invalid_argument of Server::setTarget; a bad host adds
  // none of the list.
  void setServers(const std::string& host);
  void setServerAddresses(const std::vector<std::string>& hosts);
  // A server with a CA certificate of its own is refused from a page.
  void addServerAddress(const Server& server, PropertyOrigin origin = PropertyOrigin::trusted);
  void clearServerAddresses();
  std::vector<Server> getServerAddresses() const;

  // Start: the property map, then the direction (0 upload, 1 download), the
  // file list, the server list, subfolder and target file name.
  void copyToVariableTable();
  void pushTransferSettings(uint32_t direction);
  // Servers without a CA certificate take the transfer's ca_certificate.
  void inheritCaCertificate();
  // Throws ValidationException with the last failed check's property and
  // message.
  void validateProperties();
  // Throws ValidationException "Invalid servers JSON".
  void validateServers(const std::string& serversJson) const;
  void validateCaCertificate();
  void validateFileCryptConfig(const std::string& config) const;
  // Throws ValidationException unless the folder lies inside the product's
  // log folder once links are resolved; ".." is refused outright.
  void checkLogDirectory(const std::string& directory) const;

 private:
  std::optional<std::string> find(const std::string& name) const;
  void store(const std::string& name, const std::string& value);
  Bandwidth getBandwidth(const std::string& name) const;
  bool isYes(const std::string& name) const;
  void refuseFromPage(const std::string& name) const;

  const std::string transferId_;
  const std::shared_ptr<TransferVariableTable> table_;
  const std::shared_ptr<KavlLogger> logger_;
  const std::filesystem::path logFolder_;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> properties_;
  std::vector<std::string> files_;
  std::vector<Server> servers_;
  std::string subfolder_;
  std::string targetFileName_;
};

}  // namespace Brevanto::Dvt
