/*
 * Fills a new transfer's engine properties from a request and decides whether the transfer may
 * run. configure turns the received config into sorted text pairs, leaves out the keys
 * isRequestProperty rejects and gives the log level, log folder, download destination and servers
 * list their own handling. A download's destination goes through allowedDestination and, unless
 * its grant is for one transfer, unbacked; an upload goes through sourcesRefusal after the loop.
 * Folders are compared after their links are resolved. A refusal does not stop the configuration,
 * so the caller must heed the returned flag.
 */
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
#include "requests/engine_list.h"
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
// The lists of local files an upload reads.
constexpr const char* kSourceLists[] = {"files", "sdk_files"};

// Gives a JSON scalar the text form setProperty takes. Reals come from std::to_string with six
// decimals, so 0.5 becomes "0.500000"; a JSON null becomes the word "null", while arrays and
// objects become an empty string.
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
  // getMemberNames accepts an object or null only, so any other config ends here with no pairs
  // instead of an exception.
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
  // With failIfExtra, text after the JSON value counts as unreadable too; such a list is returned
  // as it came, with dropped still false.
  if (!json_forms::parse(text, root, {.failIfExtra = true})) return text;
  auto strip = [&dropped](Json::Value& entry) {
    if (!entry.isObject() || !entry.isMember(kServerTrustRoot)) return;
    Json::Value removed;
    entry.removeMember(kServerTrustRoot, &removed);
    // A null or empty caCert is removed as well but names no root, so it causes no warning in
    // configure. For example, [{"caCert":"x"},{"caCert":""}] becomes [{},{}], and dropped is true
    // because of the first entry alone.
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

// Compares whole path components, not characters: /data/logs holds /data/logs/a but not
// /data/logs2, where the mismatch comes at the folder's last part. Links and ".." are not resolved
// here, so callers pass resolved paths.
bool isSameOrInside(const fs::path& path, const fs::path& folder) {
  const auto mismatch = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return mismatch.first == folder.end();
}

// A NUL would end the path early in a C call that takes c_str(), so the path checked and the path
// used could differ. ".." counts only as a whole component: "a/../b" is hit, "a..b" is not.
bool hasDotDotOrNul(const std::string& text) {
  if (text.find('\0') != std::string::npos) return true;
  const fs::path path(text);
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// The path with every link resolved, as the kernel sees it; empty when it
// does not exist.
fs::path realPath(const std::string& text) {
  // Given a null buffer, realpath allocates the result, which this function then owns; the path
  // object copies it before it is freed.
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
  // Puts the engine's level names on the scale of logLevel_; names not listed here weigh 2. At
  // process level 3, "info" weighs 2 and is raised to "fine", while "finest" weighs 4 and stays.
  // Below level 3 the requested text is returned as it stands, since no weight is under 2.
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
  // The mask follows the property's rule, so a value marked secret there shows as asterisks at
  // either log level.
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
  // weakly_canonical accepts a path whose last parts do not exist yet, since configure creates the
  // folder later. The product's log folder is resolved the same way, so a link in either path does
  // not distort the comparison.
  const fs::path resolved = fs::weakly_canonical(given, error);
  if (error) return {};
  const fs::path logFolder = fs::weakly_canonical(environment_->getLogFolder().getStdPath(), error);
  if (error || !isSameOrInside(resolved, logFolder)) return {};
  return resolved.string();
}

// Reads the picks from disk on each call, so a change by the user counts for the next transfer.
// `folder` must be resolved and not empty: a pick whose folder is gone resolves to an empty text,
// which would equal an empty `folder`. Both callers turn an empty one away first.
bool TransferConfigurator::picked(const std::string& autoDeliveryId, const std::string& direction,
                                  const std::string& folder) const {
  const auto chosen = delivery_folders_file::readDocument(
      delivery_folders_file::besideWhitelist(environment_->getWhitelistFilePath()));
  if (!chosen || autoDeliveryId.empty()) return false;
  const auto mine = chosen->bySubscription.find(autoDeliveryId);
  if (mine == chosen->bySubscription.end()) return false;
  return std::any_of(mine->second.begin(), mine->second.end(),
                     [&](const delivery_folders_file::Pick& pick) {
                       return pick.direction == direction && fs::path(pick.folder).is_absolute() &&
                              realPath(pick.folder).string() == folder;
                     });
}

// Tries the whitelist and default folders first, then the subscription's own pick, and returns
// empty at the first that fits. `folder` and `destination` must already be resolved, since they
// are compared as text with resolved paths.
std::string TransferConfigurator::unbacked(const TransferGrant& grant, const std::string& folder,
                                           const std::string& destination,
                                           const std::string& autoDeliveryId) const {
  const std::string home = PathWhitelistConfig::ownHome();
  // Allowed for every download: the user program keeps the whitelist, the
  // client only reads it. An entry that may never be allowed allows nothing.
  std::vector<std::string> allowed =
      PathWhitelistConfig::readPaths(environment_->getWhitelistFilePath());
  for (const std::string& entry : environment_->getDefaultWhitelistFolders()) allowed.push_back(entry);
  for (const std::string& entry : allowed) {
    if (!fs::path(entry).is_absolute()) continue;
    const std::string resolved = realPath(entry).string();
    // The entry is judged after its links are resolved, so a link to a folder that may never be
    // allowed is skipped like that folder itself. An entry that does not exist resolves to empty
    // and is skipped too.
    if (resolved.empty() || !PathWhitelistConfig::neverAllowed(resolved, home).empty()) continue;
    if (TransferGrant::holds(resolved, folder)) return {};
  }
  // A folder the user picked for a subscription's downloads takes that one
  // subscription's downloads into the folder itself, not one the portal
  // names inside or beside it, never those of another subscription or a
  // page, and not one picked for its uploads. The picks of earlier
  // versions named no subscription, or no direction until the user program
  // settled it: none.
  if (grant.who == TransferGrant::For::subscription && !autoDeliveryId.empty() &&
      grant.whom == autoDeliveryId && destination == folder) {
    if (picked(autoDeliveryId, subscription_keys::kDownload, folder) &&
        PathWhitelistConfig::neverAllowed(folder, home).empty())
      return {};
  }
  // Nothing backs the folder by now; this only chooses the more telling reason.
  const std::string never = PathWhitelistConfig::neverAllowed(folder, home);
  if (!never.empty()) return "its grant's folder " + folder + " is never allowed: " + never;
  return "nothing the user allowed or picked here backs its grant's folder " + folder;
}

// Checks the requested path first, then the grant, then what backs the grant, and stops at the
// first failure with `why` set. The order matters: the grant is dereferenced only after it is
// known to exist, and unbacked gets only a folder that exists and holds the destination.
std::string TransferConfigurator::allowedDestination(const std::string& requested,
                                                     const std::optional<TransferGrant>& grant,
                                                     const std::string& autoDeliveryId,
                                                     std::string& why) const {
  if (!fs::path(requested).is_absolute() || requested.find('\0') != std::string::npos) {
    why = "it is no absolute path";
    return {};
  }
  const fs::path resolved = realPath(requested);
  std::error_code error;
  if (resolved.empty() || !fs::is_directory(resolved, error)) {
    why = "it is no existing folder";
    return {};
  }
  if (!grant) {
    why = "the request carries no grant of the user's";
    return {};
  }
  if (grant->direction != TransferDirection::download) {
    why = "its grant is for uploads";
    return {};
  }
  // A grant without a folder and one whose folder is gone both end up empty here and get the same
  // reason.
  const std::string folder = grant->folder.empty() ? std::string() : realPath(grant->folder).string();
  if (folder.empty()) {
    why = "its grant names no existing folder";
    return {};
  }
  if (!TransferGrant::holds(folder, resolved.string())) {
    // The destination can lie below the folder and still be refused by holds. With the folder
    // /home/u/Downloads, /home/u/Downloads/.x/y gets the hidden folder reason, while /home/u/Other
    // gets the second one.
    why = isSameOrInside(resolved, folder)
              ? "a hidden folder lies between it and its grant's folder " + folder
              : "it does not lie in its grant's folder " + folder;
    return {};
  }
  // A grant for this transfer only needs no further backing; a lasting one must still match the
  // client's own records, so it stops working once the user withdraws the folder.
  if (!grant->once) {
    why = unbacked(*grant, folder, resolved.string(), autoDeliveryId);
    if (!why.empty()) return {};
  }
  // The resolved path goes to the engine, so it works with the folder that was checked and not
  // with a link to it.
  return resolved.string();
}

std::string TransferConfigurator::sourcesRefusal(const RunTransferTask& task) const {
  const Json::Value& config = task.request->getReceivedConfig();
  // Presence is enough: a list given as null still counts as named and so needs a grant, although
  // the loop below has nothing to check in it.
  const bool names = std::any_of(std::begin(kSourceLists), std::end(kSourceLists),
                                 [&](const char* list) { return config.isMember(kPrefix + list); });
  // Nothing to read, nothing to grant.
  if (!names) return {};
  const std::optional<TransferGrant>& grant = task.request->getGrant();
  if (!grant) return "the request carries no grant of the user's";
  if (grant->direction != TransferDirection::upload) return "its grant is for downloads";
  // A copy, so that allowsSource compares a resolved source with a resolved folder. The grant's
  // file names are still taken from the original.
  TransferGrant resolved = *grant;
  if (!grant->folder.empty()) {
    resolved.folder = realPath(grant->folder).string();
    if (resolved.folder.empty()) return "its grant's folder " + grant->folder + " is not there";
    if (grant->who == TransferGrant::For::subscription && !grant->once) {
      // A subscription's watched folder: the one the user picked for its uploads.
      if (!picked(grant->whom, subscription_keys::kUpload, resolved.folder))
        return "nothing the user picked here for its uploads backs its grant's folder " +
               resolved.folder;
    }
  }
  for (const char* list : kSourceLists) {
    const Json::Value& value = config[kPrefix + list];
    // A list the request leaves out reads as null here, so an upload may name just one of the two.
    if (value.isNull()) continue;
    if (!value.isString()) return std::string("its ") + list + " are no list of paths";
    for (const std::string& source : engine_list::entries(value.asString())) {
      // A granted file as named; anything read from the granted folder by
      // where it really lies.
      if (std::find(grant->files.begin(), grant->files.end(), source) != grant->files.end())
        continue;
      // A source that does not exist resolves to empty and is refused, unless the grant lists that
      // exact name. A link inside the granted folder that leads out of it is judged by its target.
      const fs::path real = realPath(source);
      if (!resolved.folder.empty() && !real.empty() && resolved.allowsSource(real.string()))
        continue;
      return "its grant does not name " + source;
    }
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
  // Only logged: the function goes on, and the defaults at its end are still set.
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
        // pathGiven stays false, so the default log folder is set after the loop.
        continue;
      }
      transfer->setProperty(key, folder);
      pathGiven = true;
    } else if (key == kDestinationDir && task.download) {
      const std::string subscription = task.request->getAutoDeliveryId();
      std::string why;
      std::optional<TransferGrant> grant = task.request->getGrant();
      // An error recorded for the grant becomes the reason itself and skips allowedDestination,
      // which would only report that no grant is there.
      if (!grant && !task.request->getGrantError().empty()) why = task.request->getGrantError();
      const std::string folder =
          why.empty() ? allowedDestination(value, grant, subscription, why) : std::string();
      if (folder.empty()) {
        if (logger_->isEnabled(logger::ERROR)) {
          logger_->error("Download destination not allowed: ", value,
                         subscription.empty() ? "" : " (auto delivery " + subscription + ")", ": ",
                         why);
        }
        if (refusal != nullptr) *refusal = "Download destination not allowed: " + value + ": " + why;
        destinationAllowed = false;
        // The remaining properties are still set, but the destination is not; the false result
        // tells the caller not to run the transfer.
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
      // An upload's destination_dir also ends up here and is passed on as given, because the local
      // folder checks apply to downloads.
      transfer->setProperty(key, value);
    }
  }

  if (!task.download) {
    // Checked once after the loop, because the verdict covers both source lists together. An error
    // recorded for the grant goes first and refuses the upload even when it names no source. The
    // result shares the flag used for destinations.
    const std::string why = task.request->getGrantError().empty() ? sourcesRefusal(task)
                                                                  : task.request->getGrantError();
    if (!why.empty()) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("Upload not allowed: ", why);
      if (refusal != nullptr) *refusal = "Upload not allowed: " + why;
      destinationAllowed = false;
    }
  }
  // Even the default level is raised to the process's own: at process level 4, "info" becomes
  // "finest".
  if (!levelGiven) transfer->setProperty(kLogging, mapLogLevel("info"));
  if (pathGiven) {
    // Reads back the resolved folder set in the loop, which may not exist yet.
    fileops::FilePath(transfer->getProperty(kLoggingPath)).createFolder();
  } else {
    const fileops::FilePath folder = environment_->getTransferLogFolder();
    transfer->setProperty(kLoggingPath, folder.toString());
    folder.createFolder();
  }
  return destinationAllowed;
}
