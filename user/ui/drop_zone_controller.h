#pragma once
// One drop zone for one page request: the large zone alone, or the prompt
// zone with its select-files and close buttons. The controller decides the
// zone's look while a drag is over it, when it closes, and what its
// completion receives: the paths the drag offered when it entered (none
// when its items were not files, or when it left or was cancelled) and the
// button that ended it. The completion runs once, when the window is gone.
//
// Made on any thread; everything else on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "user/ui/screen.h"

namespace ui {

enum DropViewDisplayMode : std::int64_t {
  DropViewDisplayModeLargeDropZoneOnly = 0,
  DropViewDisplayModeSmallDropZoneWithFileSelectOption = 1,
};

enum DropViewButtonAction : std::int64_t {
  DropViewButtonActionNone = 0,
  DropViewButtonActionSelectFiles = 1,
  DropViewButtonActionClose = 2,
};

using DropPaths = std::optional<std::vector<std::string>>;
using DropZoneCompletion = std::function<void(const DropPaths& paths, std::int64_t action)>;

namespace drop_zone_texts {
// clang-format off
inline constexpr char kIdleLabel[]     = "Drag files here";
inline constexpr char kDragOverLabel[] = "Drop files";
inline constexpr char kIdleColour[]    = "#8a8a8a";
inline constexpr char kHighlight[]     = "#78d3ff";
inline constexpr int  kPromptShift     = 49;
// clang-format on
}  // namespace drop_zone_texts

class DragAndDropViewController : public std::enable_shared_from_this<DragAndDropViewController> {
 public:
  // Mode 0 makes the large zone; any other value the prompt (recorded as 1).
  static std::shared_ptr<DragAndDropViewController> createInstance(
      Screen& screen, std::int64_t mode, const std::string& associatedRequestSession);
  static std::string nameForDisplayMode(std::int64_t mode);

  std::int64_t dropViewDisplayMode() const { return mode_; }
  const std::string& associatedRequestSession() const { return session_; }
  std::string description() const;

  // Stores the completion (replacing an earlier one) and shows the window
  // below `anchor`. Without an anchor, or once cancelled, nothing is shown
  // or stored: false.
  bool showViewRelativeToView(const std::shared_ptr<StatusItem>& anchor,
                              DropZoneCompletion completion);
  // Forgets the paths and closes; before the window shows, it never will.
  void cancel();
  bool shown() const { return view_ != nullptr; }
  bool closed() const { return closed_; }

  // The view's reports.
  void draggingEntered(DropPaths offered);
  void draggingExited();
  void draggingEnded();
  void buttonPressed(std::int64_t action);
  void outsideRelease();
  void viewDidDisappear();

  const DropZone::Look& look() const { return look_; }
  std::int64_t dropViewButtonAction() const { return action_; }

 private:
  DragAndDropViewController(Screen& screen, std::int64_t mode, std::string session);
  void closeDialog();
  void setIdleLook();
  void render();
  bool large() const { return mode_ == DropViewDisplayModeLargeDropZoneOnly; }

  Screen& screen_;
  const std::int64_t mode_;
  const std::string session_;
  std::shared_ptr<logger::logger> logger_;
  std::shared_ptr<DropZone> view_;
  DropZoneCompletion completion_;
  DropPaths paths_;
  DropZone::Look look_;
  std::int64_t action_ = DropViewButtonActionNone;
  bool monitoring_ = false;  // the large zone's watch for a drag ending elsewhere
  bool dragOver_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

// The local paths of a "text/uri-list" drag, percent-decoded, in order;
// none when any item is not a local file (or the list is empty).
DropPaths pathsFromUriList(const std::string& uriList);

}  // namespace ui
