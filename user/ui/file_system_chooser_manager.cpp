#include "user/ui/file_system_chooser_manager.h"

#include <utility>

namespace ui {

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

void FileSystemChooserManager::showFileChooser(FileChooserCompletion completion) {
  show(false, std::move(completion));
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
    if (chooser->question.guard) chooser->question.guard(spec);
    result = presentDialog(spec);
  }
  if (chooser->question.closed) chooser->question.closed(result);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    choosers_.erase(chooser);
  }
  if (completion) {
    if (logger_->isEnabled(logger::TRACE))
      logger_->trace("Dispatching file selection on global queue.");
    background_([logger = logger_, completion, result] {
      if (logger->isEnabled(logger::TRACE))
        logger->trace("Invoking file selection on global queue.");
      completion(result);
    });
  }
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug(chooser->folder ? "Folder Chooser finished." : "File Chooser finished.");
}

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
  screen_.mainLoop().postDefaultMode([opener = opener_, path, completion = std::move(completion)] {
    if (opener) opener->open(path);
    if (completion) completion();
  });
}

void FileSystemChooserManager::cancelCurrentFileSystemChoosers() {
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& chooser : choosers_) chooser->aborted = true;
    any = !choosers_.empty();
  }
  if (!any) return;
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Aborting (closing) existing File System Choosers.");
  screen_.abortOpenPanel();
}

std::uint64_t FileSystemChooserManager::currentFileSystemChooserCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return choosers_.size();
}

}  // namespace ui
