#pragma once
// The file and folder choosers a page or the auto-delivery set-up asks for,
// and the folder a page asks to see. Requests come from any thread; the
// panels run one after the other on the main thread (a panel asked for while
// one is open waits for it), and each result goes to its completion on a
// background worker, exactly once.
//
// A chooser whose pick lets files move or allows a folder is a question of
// the consent gate (gated): its asker holds the gate from the request until
// the panel closes, so no other question or chooser opens meanwhile, and
// none aborts it. A pick the question refuses (a folder never allowed) is
// no pick: the user is told why in an alert, the completion gets the
// refusal.
//
// Closing open choosers ends only the chooser panels, registered or
// running, as aborted: an alert open at the time stays, so a warning is
// never answered by someone else's cancel.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/logging/logger.h"
#include "user/messaging/selection_result.h"
#include "user/ui/background_queue.h"
#include "user/ui/consent_gate.h"
#include "user/ui/desktop_opener.h"
#include "user/ui/screen.h"

namespace ui {

// How a chooser ended, in SelectionResult::result.
enum class FileSelectResultCode : std::uint32_t { Aborted = 0, Ok = 1, Cancel = 2 };

using FileChooserCompletion = std::function<void(const SelectionResult&)>;

class FileSystemChooserManager : public std::enable_shared_from_this<FileSystemChooserManager> {
 public:
  FileSystemChooserManager(Screen& screen, Executor background,
                           std::shared_ptr<DesktopOpener> opener);

  // What makes a chooser a question of the consent gate: `guard` sets what
  // its panel needs as one (ConsentGate::guard); `closed` runs on the main
  // thread as soon as it closes (or is dropped unshown), before the
  // completion; `refusePick` says why a path picked cannot be taken (empty:
  // it can).
  struct Question {
    std::function<void(OpenPanelSpec&)> guard;
    std::function<void(const SelectionResult&)> closed;
    std::function<std::string(const std::string&)> refusePick;
  };
  // The question of `asker`, who holds `gate` (ConsentGate::open) until it
  // closes: a pick agrees, a cancel refuses, an abort or a pick refused is
  // nobody's answer, and so is every answer of a `headless` screen.
  static Question gated(std::shared_ptr<ConsentGate> gate, ConsentGate::Asker asker,
                        bool headless,
                        std::function<std::string(const std::string&)> refusePick = {});
  // Why `folder` can never be picked (PathWhitelistConfig::neverAllowed, on
  // its real path and the home folder's); empty when it can.
  static std::string neverPicked(const std::string& folder);

  // Any thread; return at once. A missing completion drops the result.
  // `title`: the panel's, empty for the toolkit's.
  void showFileChooser(FileChooserCompletion completion, const std::string& title = {},
                       Question question = {});
  // `directory`: where the panel opens; empty for the toolkit's choice.
  // `title`: the panel's, empty for the toolkit's.
  void showFolderChooser(FileChooserCompletion completion, const std::string& directory = {},
                         const std::string& title = {}, Question question = {});
  // Any thread: the folder (checked by the caller) in the file manager, then
  // the completion, on the main thread.
  void openFolder(const std::string& path, std::function<void()> completion);
  // Any thread.
  void cancelCurrentFileSystemChoosers();
  std::uint64_t currentFileSystemChooserCount() const;

  // The panels: several files and folders at once; exactly one folder.
  static OpenPanelSpec fileChooserSpec();
  static OpenPanelSpec folderChooserSpec();

 private:
  struct Chooser {
    bool folder = false;
    std::string directory;
    std::string title;
    Question question;
    bool aborted = false;  // guarded by the manager's mutex_
  };

  void show(bool folder, FileChooserCompletion completion, const std::string& directory = {},
            const std::string& title = {}, Question question = {});
  void present(const std::shared_ptr<Chooser>& chooser, FileChooserCompletion completion);
  SelectionResult presentDialog(const OpenPanelSpec& spec);
  // The pick as `question` takes it; a refused one told in an alert.
  void judgePick(const Question& question, SelectionResult& result);

  Screen& screen_;
  Executor background_;
  std::shared_ptr<DesktopOpener> opener_;
  std::shared_ptr<logger::logger> logger_;
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<Chooser>> choosers_;  // guarded by mutex_
};

}  // namespace ui
