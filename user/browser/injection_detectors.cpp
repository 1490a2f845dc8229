/*
 * Turns the results of the user's choosers into lists of allowed paths and compares page requests
 * with them. A selection result arrives through the handler that listen() puts on the command bus,
 * passes to the concrete detector's handleSelectionResult, and changes state guarded by mutex_.
 * Checks copy that state under the lock and compare outside it. File picks are kept per page and
 * matched as exact text, while folders form one list for all pages and are matched after
 * resolution.
 */
#include "user/browser/injection_detectors.h"

#include <algorithm>

#include "foundation/format/json_forms.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "requests/engine_list.h"
#include "requests/transfer_config_properties.h"
#include "user/messaging/message_parser.h"
#include "user/portal/chosen_folders.h"

BaseInjectionDetector::BaseInjectionDetector(std::size_t capacity, const std::string& loggerName)
    : selections_(capacity), logger_(logger::getLogger(loggerName)) {}

// The concrete destructors have already called stopListening; the repeat only sets the same null
// again. A subscription_ of 0 means listen() stored no subscription, so there is nothing to take
// off the bus.
BaseInjectionDetector::~BaseInjectionDetector() {
  stopListening();
  if (subscription_ == 0) return;
  try {
    ioc::Container::get<IEventNotifier>()->unsubscribe(subscription_);
  } catch (const std::exception&) {
    // The bus went first: nothing can reach this detector any more.
  }
}

void BaseInjectionDetector::stopListening() {
  // The bus handler holds this same mutex for a whole delivery, so taking it waits for a running
  // one to finish. For that reason a detector must not be destroyed from inside its own
  // handleSelectionResult: the thread would wait for itself.
  std::lock_guard<std::mutex> lock(presence_->mutex);
  presence_->detector = nullptr;
}

void BaseInjectionDetector::listen(UserCommandType type) {
  {
    // Set before the subscription exists, so that a result delivered right after subscribing
    // already finds its detector.
    std::lock_guard<std::mutex> lock(presence_->mutex);
    presence_->detector = this;
  }
  // The handler captures the shared Presence and not the detector, so a delivery that runs late
  // still has a valid mutex to lock and then finds a null pointer.
  subscription_ = ioc::Container::get<IEventNotifier>()->subscribe(
      type, [presence = presence_](const UserCommandMessage& message) {
        std::lock_guard<std::mutex> lock(presence->mutex);
        if (presence->detector != nullptr) presence->detector->handleSelectionResult(message);
      });
}

// Returns a copy, so the caller can compare without holding mutex_. An originator with no entry
// gives an empty set, which makes every requested path count as injected.
std::set<std::string> BaseInjectionDetector::selectionOf(const std::string& originator) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Selection& selection : selections_) {
    if (selection.originator == originator) return selection.paths;
  }
  return {};
}

FileInjectionDetector::FileInjectionDetector(std::size_t capacity)
    : BaseInjectionDetector(capacity, "FileInjectionDetector") {}

void FileInjectionDetector::subscribe() { listen(UserCommandType::FILE_SELECTION_RESULT); }

// The separator keeps different pairs apart: without it, session "a" with originator "bc" and
// session "ab" with originator "c" would share one key.
std::string FileInjectionDetector::pageOf(const std::string& session,
                                          const std::string& originator) {
  // A line feed cannot end a session id the page's handshake accepted.
  return session + "\n" + originator;
}

FileInjectionDetector::UploadFiles FileInjectionDetector::uploadFiles(
    const Json::Value& transferConfig) {
  UploadFiles out;
  // Looking up a member by name is only valid on a JSON object or null, so other values leave here
  // with no files and no refusal. A missing "files" entry ends the same way below.
  if (!transferConfig.isObject()) return out;
  const Json::Value& files =
      transferConfig[std::string(TransferConfigProperties::kEnginePrefix) + "files"];
  if (files.isNull()) return out;
  if (!files.isString()) {
    // Trailing line feeds of the compact form are cut, since the text is placed at the end of a
    // one-line reason.
    std::string shown = json_forms::compact(files);
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    out.refusal = "Transfer files must be a text list of paths, not " + shown;
    return out;
  }
  const std::vector<std::string> entries = engine_list::entries(files.asString());
  out.paths.insert(entries.begin(), entries.end());
  return out;
}

std::vector<std::string> FileInjectionDetector::detect(const std::string& originator,
                                                       const std::set<std::string>& paths) {
  // Both sets are sorted, as set_difference requires. With requested {/a, /b} and chosen {/a, /c}
  // the result is {/b}. Nothing is normalised, so "/x/../a" does not match a pick of "/a".
  const std::set<std::string> chosen = selectionOf(originator);
  std::vector<std::string> injected;
  std::set_difference(paths.begin(), paths.end(), chosen.begin(), chosen.end(),
                      std::back_inserter(injected));
  return injected;
}

void FileInjectionDetector::handleSelectionResult(const UserCommandMessage& message) {
  const std::string list = message.getParam(user_command_params::kFileList);
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("handling message: ", UserCommandMessage::typeName(message.getType()),
                   "content: ", list);
  }
  // The key must be built by pageOf, exactly as callers of detect build theirs, or the picks would
  // never be found again.
  recordSelection(pageOf(message.getParam(user_command_params::kSession),
                         message.getParam(user_command_params::kOriginator)),
                  UserCommandMessage::decodeStringList(list));
}

void FileInjectionDetector::recordSelection(const std::string& originator,
                                            const std::vector<std::string>& paths) {
  // An empty list must not take a slot, because in a full ring that would push out another page's
  // picks.
  if (paths.empty() || selections_.capacity() == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A further pick adds to the page's set but does not move its slot. With capacity 2 and picks
  // for A, B, A and then C, it is A that drops out.
  for (Selection& selection : selections_) {
    if (selection.originator == originator) {
      selection.paths.insert(paths.begin(), paths.end());
      return;
    }
  }
  selections_.push_back(Selection{originator, std::set<std::string>(paths.begin(), paths.end())});
}

void FileInjectionDetector::removeDeletedFiles(const std::string& content,
                                               const std::string& originator) {
  const std::set<std::string> deleted = DeletedFilesParser(content).getFileListPaths();
  std::lock_guard<std::mutex> lock(mutex_);
  // The entry stays in the ring even when its last path is erased. Paths that were never picked
  // are ignored, and stopping at the first match suffices because recordSelection keeps one entry
  // per originator.
  for (Selection& selection : selections_) {
    if (selection.originator != originator) continue;
    for (const std::string& path : deleted) selection.paths.erase(path);
    return;
  }
}

FolderInjectionDetector::FolderInjectionDetector(std::size_t capacity,
                                                 const fileops::FilePath& whitelistFile,
                                                 std::vector<std::string> defaultFolders)
    : BaseInjectionDetector(capacity, "FolderInjectionDetector"),
      whitelist_(std::make_shared<PathWhitelistConfig>(whitelistFile)),
      defaultFolders_(std::move(defaultFolders)) {}

std::string FolderInjectionDetector::resolve(const std::string& path) {
  return ChosenFolders::resolve(path);
}

void FolderInjectionDetector::subscribe() {
  // The order matters: the stored list is loaded before listening starts, so loading cannot
  // overwrite folders_ after a pick has updated it.
  whitelist_->initialize();
  loadWhitelistFolders();
  listen(UserCommandType::FOLDER_SELECTION_RESULT);
}

std::string FolderInjectionDetector::neverAllowed(const std::string& folder) const {
  return PathWhitelistConfig::neverAllowed(folder, home_);
}

std::vector<std::string> FolderInjectionDetector::allowable(
    const std::vector<std::string>& listed) const {
  // Each stored path is resolved and judged anew whenever the list is rebuilt, so being stored is
  // not enough to be allowed. Relative paths are dropped without a log line.
  std::vector<std::string> folders;
  for (const std::string& path : listed) {
    const std::string resolved = resolve(path);
    if (resolved.empty()) continue;
    const std::string never = neverAllowed(resolved);
    if (!never.empty()) {
      // Kept by an earlier version, or written by hand: it allows nothing.
      if (logger_->isEnabled(logger::WARN))
        logger_->warn("Whitelisted folder allows no download: ", resolved, ": ", never);
      continue;
    }
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("Adding path to whitelist: ", resolved);
    folders.push_back(resolved);
  }
  return folders;
}

void FolderInjectionDetector::loadWhitelistFolders() {
  std::vector<std::string> listed = whitelist_->getPaths();
  listed.insert(listed.end(), defaultFolders_.begin(), defaultFolders_.end());
  std::vector<std::string> folders = allowable(listed);
  std::lock_guard<std::mutex> lock(mutex_);
  folders_ = std::move(folders);
}

std::vector<std::string> FolderInjectionDetector::checkRequest(
    const MessagingService::SessionMessage& request) {
  return detect(request.originator, FileListParser(request).getDestinationDirs());
}

std::vector<std::string> FolderInjectionDetector::detect(const std::string& originator,
                                                         const std::set<std::string>& paths) {
  // The originator plays no part here, as the whitelist holds for all pages. With /d/in allowed, a
  // request for "/d/in/../x" resolves to /d/x and is reported, in the page's own spelling. An
  // empty whitelist reports everything.
  std::vector<std::string> folders = getWhitelistFolders();
  std::set<std::string> injected;
  for (const std::string& requested : paths) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("detecting injection: ", requested);
    const std::string resolved = resolve(requested);
    const bool inside =
        !resolved.empty() && std::any_of(folders.begin(), folders.end(), [&](const std::string& w) {
          return PathWhitelistConfig::covers(w, resolved);
        });
    if (!inside) injected.insert(requested);
  }
  return {injected.begin(), injected.end()};
}

void FolderInjectionDetector::handleSelectionResult(const UserCommandMessage& message) {
  const std::string list = message.getParam(user_command_params::kFileList);
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("handling message: ", UserCommandMessage::typeName(message.getType()),
                   "content: ", list);
  }
  // Each folder is judged on its own, so a refused one does not keep the others from being added.
  for (const std::string& path : UserCommandMessage::decodeStringList(list)) addToWhitelist(path);
}

// An empty return means the folder was accepted; otherwise the text is the reason, and neither the
// stored list nor folders_ has changed.
std::string FolderInjectionDetector::addToWhitelist(const std::string& path) {
  const std::string resolved = resolve(path);
  if (resolved.empty()) return "it is not an absolute path";
  const std::string never = neverAllowed(resolved);
  if (!never.empty()) {
    if (logger_->isEnabled(logger::WARN))
      logger_->warn("Folder not added to the whitelist: ", resolved, ": ", never);
    return never;
  }
  whitelist_->addPath(resolved);
  // Rebuilt from the stored paths alone: defaultFolders_ is not appended as it is in
  // loadWhitelistFolders, so the defaults stop counting once a pick is accepted. Resolution
  // touches the file system and is done before mutex_ is taken.
  std::vector<std::string> folders = allowable(whitelist_->getPaths());
  std::lock_guard<std::mutex> lock(mutex_);
  folders_ = std::move(folders);
  return {};
}

std::string FolderInjectionDetector::allowedFolderOf(const std::string& destination) const {
  // The first covering folder in list order wins, even if a later one is a closer match.
  for (const std::string& folder : getWhitelistFolders()) {
    if (PathWhitelistConfig::covers(folder, destination)) return folder;
  }
  return {};
}

std::vector<std::string> FolderInjectionDetector::getWhitelistFolders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return folders_;
}
