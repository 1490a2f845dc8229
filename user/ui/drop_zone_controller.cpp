/*
 * Runs one drop zone from its creation to its single completion, and parses dropped URI lists into
 * local paths. The view reports drags, buttons and its own closing through weak callbacks; the
 * controller updates the look or asks the view to close. The outcome is delivered when the view
 * reports that it has closed, not when closing is asked for, so paths_ and action_ must hold their
 * final values by then. closing_ covers the wait between the two and closed_ the end; either one
 * makes later drag and button reports do nothing.
 */
#include "user/ui/drop_zone_controller.h"

#include <sstream>

#include "user/ui/controls.h"

namespace ui {

namespace {

const char* imageFor(bool large, bool dragOver) {
  if (dragOver) return "files_dragged";
  return large ? "files_large" : "files";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; none for a broken escape or a decoded NUL.
std::optional<std::string> percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41" passes
    // and gives 4 * 16 + 1 = 65, an 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '\0') return std::nullopt;
    out += decoded;
    // Skips the two digits, so decoded text is not decoded again: "%2520" becomes "%20", not a
    // space.
    i += 2;
  }
  return out;
}

}  // namespace

std::shared_ptr<DragAndDropViewController> DragAndDropViewController::createInstance(
    Screen& screen, std::int64_t mode, const std::string& associatedRequestSession) {
  const std::int64_t kept = mode == DropViewDisplayModeLargeDropZoneOnly
                                ? DropViewDisplayModeLargeDropZoneOnly
                                : DropViewDisplayModeSmallDropZoneWithFileSelectOption;
  return std::shared_ptr<DragAndDropViewController>(
      new DragAndDropViewController(screen, kept, associatedRequestSession));
}

std::string DragAndDropViewController::nameForDisplayMode(std::int64_t mode) {
  switch (mode) {
    case DropViewDisplayModeLargeDropZoneOnly: return "LargeDropZoneOnly";
    case DropViewDisplayModeSmallDropZoneWithFileSelectOption:
      return "DropZoneWithFileSelectOption";
    default: return "DisplayMode(Unknown)";
  }
}

DragAndDropViewController::DragAndDropViewController(Screen& screen, std::int64_t mode,
                                                     std::string session)
    : screen_(screen),
      mode_(mode),
      session_(std::move(session)),
      logger_(logger::getLogger(mode == DropViewDisplayModeLargeDropZoneOnly
                                    ? "FileAndFolderDropViewController"
                                    : "PromptDragAndDropViewController")) {
  setIdleLook();
}

std::string DragAndDropViewController::description() const {
  std::ostringstream text;
  text << "<" << (large() ? "FileAndFolderDropViewController" : "PromptDragAndDropViewController")
       << " " << static_cast<const void*>(this) << " session=" << session_
       << " mode=" << nameForDisplayMode(mode_) << ">";
  return text.str();
}

bool DragAndDropViewController::showViewRelativeToView(const std::shared_ptr<StatusItem>& anchor,
                                                       DropZoneCompletion completion) {
  if (!anchor) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error(
          "-[GenericDragAndDropViewController showViewRelativeToView:displayMode:completion:]",
          " Called wil nil NSView.");
    }
    return false;
  }
  // Cancelled before it could show: it never shows.
  if (closed_) return false;
  completion_ = std::move(completion);
  // A zone that already has its window just takes the new completion; the window is neither made
  // nor shown again.
  if (view_) return true;
  view_ = screen_.createDropZone();
  if (!view_) return false;
  // The controller owns the view and the view is handed these callbacks, so a strong hold in them
  // could keep both alive for good.
  std::weak_ptr<DragAndDropViewController> weak = weak_from_this();
  DropZone::Events events;
  events.entered = [weak](std::optional<std::vector<std::string>> paths) {
    if (auto self = weak.lock()) self->draggingEntered(std::move(paths));
  };
  events.exited = [weak] {
    if (auto self = weak.lock()) self->draggingExited();
  };
  events.ended = [weak] {
    if (auto self = weak.lock()) self->draggingEnded();
  };
  events.pressed = [weak](int action) {
    if (auto self = weak.lock()) self->buttonPressed(action);
  };
  events.outside = [weak] {
    if (auto self = weak.lock()) self->outsideRelease();
  };
  events.closed = [weak] {
    if (auto self = weak.lock()) self->viewDidDisappear();
  };
  setIdleLook();
  // Stays false for the prompt, which makes outsideRelease() ignore a drag that ends elsewhere
  // while the prompt is up.
  monitoring_ = large();
  view_->show(large() ? DropZone::Kind::large : DropZone::Kind::prompt, anchor->place(),
              std::move(events));
  render();
  return true;
}

void DragAndDropViewController::cancel() {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug(" CALLED, explicitly cancelling drag & drop panel.");
  // Cleared even when the window is already closing, so a cancel that arrives before the view's
  // last report still withdraws the drop. Without a window no completion runs here: closed_ makes
  // the later showViewRelativeToView() return false, and its caller has to answer.
  paths_.reset();
  if (!view_) {
    closed_ = true;
    return;
  }
  closeDialog();
}

void DragAndDropViewController::closeDialog() {
  if (!view_ || closing_ || closed_) return;
  // Set before close(), so that a drag or button report arriving during that call is already
  // ignored and a second request cannot close the view again.
  closing_ = true;
  view_->close();
}

void DragAndDropViewController::draggingEntered(DropPaths offered) {
  if (closing_ || closed_) return;
  // The drag has reached the zone, so its release elsewhere no longer closes it; draggingExited()
  // does not turn the watch back on. The paths are taken now, at entry, and are what a drop will
  // deliver.
  monitoring_ = false;
  paths_ = std::move(offered);
  dragOver_ = true;
  look_.image = imageFor(large(), true);
  look_.labelColour = colorFromHexString(drop_zone_texts::kHighlight);
  look_.label = drop_zone_texts::kDragOverLabel;
  if (!large()) {
    look_.shiftDown = drop_zone_texts::kPromptShift;
    look_.optionsShown = false;
  }
  render();
}

void DragAndDropViewController::draggingExited() {
  if (closing_ || closed_) return;
  dragOver_ = false;
  paths_.reset();
  setIdleLook();
  render();
}

// Closes with paths_ as they stand: still set when the drag ended over the zone, already cleared
// by draggingExited() when it had left.
void DragAndDropViewController::draggingEnded() { closeDialog(); }

void DragAndDropViewController::buttonPressed(std::int64_t action) {
  if (large() || closing_ || closed_) return;
  if (action != DropViewButtonActionSelectFiles && action != DropViewButtonActionClose) return;
  // Kept for viewDidDisappear(), which passes it on once the window is gone. Other action values
  // were turned away above and leave the zone open.
  action_ = action;
  closeDialog();
}

void DragAndDropViewController::outsideRelease() {
  if (!monitoring_) return;
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug(" CALLED, cancelling drag & drop panel.");
  monitoring_ = false;
  closeDialog();
}

void DragAndDropViewController::viewDidDisappear() {
  if (closed_) return;
  closed_ = true;
  closing_ = false;
  const std::size_t count = paths_ ? paths_->size() : 0;
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug(count, " items dropped on view");
  // Taken out of the member before the call, and closed_ is set earlier still, so a repeated
  // report cannot run it twice. A window that went away without closeDialog() ends here too.
  DropZoneCompletion completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(paths_, large() ? DropViewButtonActionNone : action_);
}

void DragAndDropViewController::setIdleLook() {
  look_.label = drop_zone_texts::kIdleLabel;
  look_.labelColour = colorFromHexString(drop_zone_texts::kIdleColour);
  look_.image = imageFor(large(), false);
  look_.shiftDown = 0;
  look_.optionsShown = !large();
}

void DragAndDropViewController::render() {
  if (view_) view_->render(look_);
}

DropPaths pathsFromUriList(const std::string& uriList) {
  std::vector<std::string> paths;
  std::istringstream lines(uriList);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string rest;
    if (line.rfind("file:///", 0) == 0) {
      rest = line.substr(7);
    } else if (line.rfind("file://localhost/", 0) == 0) {
      rest = line.substr(16);
    } else {
      return std::nullopt;
    }
    // Query and fragment are cut before decoding, so an escaped "%23" stays in the file name as
    // '#' while a bare '#' ends the path.
    const std::size_t end = rest.find_first_of("?#");
    if (end != std::string::npos) rest.resize(end);
    std::optional<std::string> decoded = percentDecoded(rest);
    if (!decoded) return std::nullopt;
    paths.push_back(std::move(*decoded));
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

}  // namespace ui
