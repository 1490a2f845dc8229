/*
 * Runs file and folder panels on the main loop and delivers their results through the background
 * executor. A request is registered in choosers_ and queued; present() later lets the question
 * guard the panel, runs it, judges the pick, tells the question how it closed, unregisters the
 * chooser and only then queues the completion. choosers_ and the aborted flags are shared with the
 * cancelling call and guarded by mutex_, which is released while a panel is open. The manager must
 * be owned by a shared_ptr for queued requests to find it.
 */
#include "user/ui/file_system_chooser_manager.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "foundation/config/path_whitelist_config.h"
#include "platform/xdg_folders.h"

namespace ui {

namespace {

// `path` absolute and resolved as far as it exists; as given when it
// cannot be.
std::string realPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
  return error ? path : real.lexically_normal().string();
}

}  // namespace

// Binds a consent gate to a panel: guard runs before it opens, closed after the pick was judged.
// Both callbacks share ownership of the gate, so it lasts as long as the question does.
FileSystemChooserManager::Question FileSystemChooserManager::gated(
    std::shared_ptr<ConsentGate> gate, ConsentGate::Asker asker, bool headless,
    std::function<std::string(const std::string&)> refusePick) {
  Question question;
  question.guard = [gate](OpenPanelSpec& panel) { gate->guard(panel); };
  question.closed = [gate, asker = std::move(asker), headless](const SelectionResult& result) {
    ConsentGate::Answer answer = ConsentGate::Answer::unanswered;
    if (result.result == SelectionResult::kChosen) answer = ConsentGate::Answer::agreed;
    // A cancel counts as a refusal only when somebody could have pressed it. A headless cancel and
    // an aborted panel both leave the gate unanswered.
    if (result.result == SelectionResult::kCancelled && !headless)
      answer = ConsentGate::Answer::refused;
    gate->close(asker, answer);
  };
  question.refusePick = std::move(refusePick);
  return question;
}

std::string FileSystemChooserManager::neverPicked(const std::string& folder) {
  std::string home;
  try {
    home = realPath(platform::homeFolder().string());
  } catch (const std::exception&) {
    // No home known: the root and the system's folders still are refused.
  }
  // Folder and home are resolved in the same way before they are compared, so a symbolic link is
  // judged by the place it leads to and not by its name.
  return PathWhitelistConfig::neverAllowed(realPath(folder), home);
}

FileSystemChooserManager::FileSystemChooserManager(Screen& screen, Executor background,
                                                   std::shared_ptr<DesktopOpener> opener)
    : screen_(screen),
      background_(std::move(background)),
      opener_(std::move(opener)),
      logger_(logger::getLogger("FileSystemChooser")) {}

OpenPanelSpec FileSystemChooserManager::fileChooserSpec() {
  OpenPanelSpec spec;
  spec.chooseFiles = true;
  spec.chooseFolders = true;
  spec.multiple = true;
  return spec;
}

OpenPanelSpec FileSystemChooserManager::folderChooserSpec() {
  OpenPanelSpec spec;
  spec.chooseFiles = false;
  spec.chooseFolders = true;
  spec.multiple = false;
  return spec;
}

void FileSystemChooserManager::showFileChooser(FileChooserCompletion completion,
                                               const std::string& title, Question question) {
  show(false, std::move(completion), {}, title, std::move(question));
}

void FileSystemChooserManager::showFolderChooser(FileChooserCompletion completion,
                                                 const std::string& directory,
                                                 const std::string& title, Question question) {
  show(true, std::move(completion), directory, title, std::move(question));
}

void FileSystemChooserManager::show(bool folder, FileChooserCompletion completion,
                                    const std::string& directory, const std::string& title,
                                    Question question) {
  const char* what = folder ? "Folder Chooser" : "File Chooser";
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug(what, " started.");
  auto chooser = std::make_shared<Chooser>();
  chooser->folder = folder;
  chooser->directory = directory;
  chooser->title = title;
  chooser->question = std::move(question);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Registered before it is queued, so cancelCurrentFileSystemChoosers() also reaches a chooser
    // whose panel has not opened yet.
    choosers_.insert(chooser);
  }
  // Default mode: a panel opens only once the panel (or alert) before it has
  // closed.
  std::weak_ptr<FileSystemChooserManager> weak = weak_from_this();
  screen_.mainLoop().postDefaultMode([weak, chooser, completion = std::move(completion)] {
    if (auto self = weak.lock()) self->present(chooser, completion);
  });
}

void FileSystemChooserManager::present(const std::shared_ptr<Chooser>& chooser,
                                       FileChooserCompletion completion) {
  // The flag is copied and the lock dropped before the panel runs. Holding mutex_ across
  // runOpenPanel() would block the cancelling call, which needs the mutex to end that very panel.
  bool aborted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted = chooser->aborted;
  }
  SelectionResult result;
  if (aborted) {
    // Closed before its panel could open: it ends as an aborted one would.
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("Choose Dialog Completed with ABORTED (System).");
  } else {
    OpenPanelSpec spec = chooser->folder ? folderChooserSpec() : fileChooserSpec();
    if (!chooser->directory.empty()) spec.directory = chooser->directory;
    if (!chooser->title.empty()) spec.title = chooser->title;
    // Applied after directory and title, so the guard sees the panel as it is about to open. It is
    // skipped for an aborted chooser, whereas closed below is still called; closed cannot assume
    // that guard ran.
    if (chooser->question.guard) chooser->question.guard(spec);
    result = presentDialog(spec);
    // Judged before closed and the completion get the result, so both work from the same verdict.
    judgePick(chooser->question, result);
  }
  if (chooser->question.closed) chooser->question.closed(result);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    choosers_.erase(chooser);
  }
  if (completion) {
    if (logger_->isEnabled(logger::TRACE))
      logger_->trace("Dispatching file selection on global queue.");
    // The result and the logger are copied in, so the worker needs neither the manager nor the
    // chooser, which has left choosers_ by now.
    background_([logger = logger_, completion, result] {
      if (logger->isEnabled(logger::TRACE))
        logger->trace("Invoking file selection on global queue.");
      completion(result);
    });
  }
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug(chooser->folder ? "Folder Chooser finished." : "File Chooser finished.");
}

// The first refused path discards the whole selection. With three picks of which the second is
// refused, the result has no paths, its refusal names the second, and the third is not looked at.
void FileSystemChooserManager::judgePick(const Question& question, SelectionResult& result) {
  if (!question.refusePick || result.result != SelectionResult::kChosen) return;
  for (const std::string path : result.paths) {  // a copy: the result is replaced
    const std::string why = question.refusePick(path);
    if (why.empty()) continue;
    if (logger_->isEnabled(logger::WARN)) logger_->warn("Not taking the pick ", path, ": ", why);
    // This replaces the vector the loop is walking, so the function has to return before the loop
    // takes another step.
    result = SelectionResult{};
    result.refusal = path + " cannot be picked: " + why;
    AlertSpec alert;
    alert.message = "Brevanto cannot take the folder picked";
    alert.informativeText = result.refusal + ".";
    alert.buttons = {"OK"};
    alert.icon = AlertSpec::Icon::caution;
    // After the chooser: it tells, it asks nothing.
    screen_.mainLoop().postDefaultMode([&screen = screen_, alert] { screen.runAlert(alert); });
    return;
  }
}

// Builds a fresh result instead of passing the screen's on: paths are carried over for Ok alone,
// and any code other than Ok or Cancel is reported as Aborted.
SelectionResult FileSystemChooserManager::presentDialog(const OpenPanelSpec& spec) {
  SelectionResult shown = screen_.runOpenPanel(spec);
  SelectionResult result;
  result.result = shown.result;
  if (shown.result == static_cast<std::uint32_t>(FileSelectResultCode::Ok)) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Choose Dialog Completed with OK.");
    result.paths = std::move(shown.paths);
  } else if (shown.result == static_cast<std::uint32_t>(FileSelectResultCode::Cancel)) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Choose Dialog Completed with CANCEL.");
  } else {
    result.result = static_cast<std::uint32_t>(FileSelectResultCode::Aborted);
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("Choose Dialog Completed with ABORTED (System).");
  }
  return result;
}

void FileSystemChooserManager::openFolder(const std::string& path,
                                          std::function<void()> completion) {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Opened folder for path ", path);
  // Unlike a chooser's completion, this one runs on the main loop, right after the opener was
  // called, and it runs without an opener too.
  screen_.mainLoop().postDefaultMode([opener = opener_, path, completion = std::move(completion)] {
    if (opener) opener->open(path);
    if (completion) completion();
  });
}

void FileSystemChooserManager::cancelCurrentFileSystemChoosers() {
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Covers choosers still waiting; the open one has already read its flag and is ended by
    // abortOpenPanel() below. With one panel open and two queued, the first is aborted on screen
    // and the others finish without opening. A chooser requested later starts with a clear flag.
    for (const auto& chooser : choosers_) chooser->aborted = true;
    any = !choosers_.empty();
  }
  // With nothing registered here, the screen is not told to abort a panel.
  if (!any) return;
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Aborting (closing) existing File System Choosers.");
  screen_.abortOpenPanel();
}

std::uint64_t FileSystemChooserManager::currentFileSystemChooserCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts waiting choosers as well as the open one. A chooser leaves the set before its
  // completion is queued, so that completion no longer finds it counted.
  return choosers_.size();
}

}  // namespace ui
