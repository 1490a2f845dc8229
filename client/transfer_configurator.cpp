#include "client/transfer_configurator.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/config/delivery_folders_file.h"
#include "foundation/config/path_whitelist_config.h"
#include "foundation/format/json_forms.h"
#include "requests/property_policy.h"
#include "requests/subscription/dv_portal_subscription.h"

namespace fs = std::filesystem;

namespace {

const std::string kPrefix = "com.brevanto.interactivetransfer.engine.";
const std::string kLogging = kPrefix + "logging";
const std::string kLoggingPath = kPrefix + "logging.path";
const std::string kDestinationDir = kPrefix + "destination_dir";
const std::string kServers = kPrefix + "servers";
constexpr char kServerTrustRoot[] = "caCert";

std::string valueText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: return "null";
    case Json::intValue: return std::to_string(value.asLargestInt());
    case Json::uintValue: return std::to_string(value.asLargestUInt());
    case Json::realValue: return std::to_string(value.asDouble());
    case Json::stringValue: return value.asString();
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    default: return {};  // arrays and objects
  }
}

// Pairs in ascending byte order of the keys.
std::vector<std::pair<std::string, std::string>> requestProperties(const Json::Value& config) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!config.isObject()) return pairs;
  for (const std::string& key : config.getMemberNames()) pairs.emplace_back(key, valueText(config[key]));
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// The servers list without the trust roots its entries may name: a server is
// trusted through the system's trust store and the program's own
// configuration, never through a request. The text is read as the transfer
// library reads it; one that it cannot read goes on unchanged, to be refused
// there. `dropped` tells whether an entry named a root.
std::string serversWithoutTrustRoots(const std::string& text, bool& dropped) {
  dropped = false;
  Json::Value root;
  if (!json_forms::parse(text, root, {.failIfExtra = true})) return text;
  auto strip = [&dropped](Json::Value& entry) {
    if (!entry.isObject() || !entry.isMember(kServerTrustRoot)) return;
    Json::Value removed;
    entry.removeMember(kServerTrustRoot, &removed);
    if (!removed.isNull() && !(removed.isString() && removed.asString().empty())) dropped = true;
  };
  if (root.isArray()) {
    for (Json::Value& entry : root) strip(entry);
  } else {
    strip(root);
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

bool isSameOrInside(const fs::path& path, const fs::path& folder) {
  const auto mismatch = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return mismatch.first == folder.end();
}

bool hasDotDotOrNul(const std::string& text) {
  if (text.find('\0') != std::string::npos) return true;
  const fs::path path(text);
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// The path with every link resolved, as the kernel sees it; empty when it
// does not exist.
fs::path realPath(const std::string& text) {
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (resolved == nullptr) return {};
  fs::path path(resolved);
  ::free(resolved);
  return path;
}

}  // namespace

TransferConfigurator::TransferConfigurator(int logLevel, std::shared_ptr<AppEnvironment> environment)
    : logLevel_(logLevel),
      environment_(std::move(environment)),
      logger_(logger::getLogger("TransferConfigurator")) {}

bool TransferConfigurator::isRequestProperty(const std::string& key) {
  const property_policy::Rule rule = property_policy::ruleOf(key);
  return rule.setter != property_policy::Setter::never && rule.engine;
}

std::string TransferConfigurator::mapLogLevel(const std::string& requested) const {
  const int weight = requested == "finest" ? 4 : (requested == "finer" || requested == "fine") ? 3 : 2;
  if (weight < logLevel_) {
    if (logLevel_ == 4) return "finest";
    if (logLevel_ == 3) return "fine";
  }
  return requested;
}

void TransferConfigurator::logProperty(const std::string& key, const std::string& value,
                                       const std::string& id) const {
  // The file encryption key and IV are not written at all.
  if (key == kPrefix + "file_crypt_config") return;
  const bool atInfo = key == kPrefix + "probelb" || key == kPrefix + "url_list";
  if (!logger_->isEnabled(atInfo ? logger::INFO : logger::DEBUG)) return;
  const std::string shown = property_policy::ruleOf(key).secret ? "******" : value;
  if (atInfo) {
    logger_->info("Add transfer property: ", key, ", with value: ", shown, ", ID: ", id);
  } else {
    logger_->debug("Add transfer property: ", key, ", with value: ", shown, ", ID: ", id);
  }
}

std::string TransferConfigurator::allowedLogFolder(const std::string& requested) const {
  const fs::path given(requested);
  if (!given.is_absolute() || hasDotDotOrNul(requested)) return {};
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(given, error);
  if (error) return {};
  const fs::path logFolder = fs::weakly_canonical(environment_->getLogFolder().getStdPath(), error);
  if (error || !isSameOrInside(resolved, logFolder)) return {};
  return resolved.string();
}

std::string TransferConfigurator::allowedDestination(const std::string& requested,
                                                     const std::string& autoDeliveryId) const {
  if (!fs::path(requested).is_absolute() || requested.find('\0') != std::string::npos) return {};
  const fs::path resolved = realPath(requested);
  std::error_code error;
  if (resolved.empty() || !fs::is_directory(resolved, error)) return {};
  // The user program keeps the whitelist; the client only reads it.
  std::vector<std::string> allowed =
      PathWhitelistConfig::readPaths(environment_->getWhitelistFilePath());
  for (const std::string& folder : environment_->getDefaultWhitelistFolders()) allowed.push_back(folder);
  for (const std::string& folder : allowed) {
    if (!fs::path(folder).is_absolute()) continue;
    const fs::path allowedFolder = realPath(folder);
    if (!allowedFolder.empty() && PathWhitelistConfig::covers(allowedFolder, resolved))
      return resolved.string();
  }
  // A folder the user picked for an auto-delivery subscription's downloads
  // takes that one subscription's downloads: the folder itself, not one the
  // portal names inside or beside it, never those of another subscription
  // or a page, and not one picked for its uploads. The picks of earlier
  // versions named no subscription, or no direction until the user program
  // settled it: none.
  if (autoDeliveryId.empty()) return {};
  const auto chosen = delivery_folders_file::readDocument(
      delivery_folders_file::besideWhitelist(environment_->getWhitelistFilePath()));
  if (!chosen) return {};
  const auto mine = chosen->bySubscription.find(autoDeliveryId);
  if (mine == chosen->bySubscription.end()) return {};
  for (const delivery_folders_file::Pick& pick : mine->second) {
    if (pick.direction != subscription_keys::kDownload) continue;
    if (fs::path(pick.folder).is_absolute() && realPath(pick.folder) == resolved)
      return resolved.string();
  }
  return {};
}

bool TransferConfigurator::configure(const std::shared_ptr<Brevanto::Dvt::ITransfer>& transfer,
                                     const RunTransferTask& task, std::string* refusal) {
  const std::string id = transfer->getTransferId();
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Configure Transfer, Id ", id);
  // As the request carried them: a download's destination is checked as it
  // was named, never in a form made absolute on the way.
  const std::vector<std::pair<std::string, std::string>> pairs =
      requestProperties(task.request->getReceivedConfig());
  if (!task.request->getRoot().isObject() && logger_->isEnabled(logger::ERROR)) {
    logger_->error("Failure to Parse Transfer Parameters");
  }
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug(
        task.download ? "Set Parameters on Download, Id " : "Set Parameters on Upload, Id ", id);
  }

  bool levelGiven = false;
  bool pathGiven = false;
  bool destinationAllowed = true;
  for (const auto& [key, value] : pairs) {
    if (!isRequestProperty(key)) {
      // What a request may carry but the engine does not take (the proxy
      // the user program found, what only the user program reads) is left
      // out without a word.
      if (!property_policy::requestMaySet(key) && logger_->isEnabled(logger::WARN)) {
        logger_->warn("Transfer property not accepted from a request: ", key);
      }
      continue;
    }
    logProperty(key, value, id);
    if (key == kLogging) {
      transfer->setProperty(key, mapLogLevel(value));
      levelGiven = true;
    } else if (key == kLoggingPath) {
      const std::string folder = allowedLogFolder(value);
      if (folder.empty()) {
        if (logger_->isEnabled(logger::WARN)) {
          logger_->warn("Transfer log folder outside the product's log folder, using the default: ", value);
        }
        continue;
      }
      transfer->setProperty(key, folder);
      pathGiven = true;
    } else if (key == kDestinationDir && task.download) {
      const std::string subscription = task.request->getAutoDeliveryId();
      const std::string folder = allowedDestination(value, subscription);
      if (folder.empty()) {
        if (logger_->isEnabled(logger::ERROR)) {
          logger_->error("Download destination not allowed: ", value,
                         subscription.empty() ? "" : " (auto delivery " + subscription + ")");
        }
        if (refusal != nullptr) *refusal = "Download destination not allowed: " + value;
        destinationAllowed = false;
        continue;
      }
      transfer->setProperty(key, folder);
    } else if (key == kServers) {
      bool dropped = false;
      transfer->setProperty(key, serversWithoutTrustRoots(value, dropped));
      if (dropped && logger_->isEnabled(logger::WARN)) {
        logger_->warn(
            "Server certificates of a request are not trusted, the system's trust store decides: ",
            kServerTrustRoot, " left out of ", key);
      }
    } else {
      transfer->setProperty(key, value);
    }
  }

  if (!levelGiven) transfer->setProperty(kLogging, mapLogLevel("info"));
  if (pathGiven) {
    fileops::FilePath(transfer->getProperty(kLoggingPath)).createFolder();
  } else {
    const fileops::FilePath folder = environment_->getTransferLogFolder();
    transfer->setProperty(kLoggingPath, folder.toString());
    folder.createFolder();
  }
  return destinationAllowed;
}
