/*
 * Turns page requests for a drop zone into zones on the main loop and carries each outcome back. A
 * request is admitted or refused under mutex_, then wrapped and queued, and show() puts its zone
 * up later. The zone's completion, or show() when nothing could be put up, runs the wrapper, which
 * disposes of the zone and hands the outcome to the background executor. current_ moves to a new
 * zone at admission, before it is visible; zones_ keeps a replaced one alive until its wrapper has
 * run. The presenter must be owned by a shared_ptr, since queued work finds it through
 * weak_from_this().
 */
#include "user/ui/drag_and_drop_presenter.h"

#include <utility>

namespace ui {

namespace {
constexpr char kPresentDrop[] =
    "-[DragAndDropPresenter presentDropViewForRequestSession:completion:]";
constexpr char kPresentPrompt[] =
    "-[DragAndDropPresenter presentPromptViewForRequestSession:completion:]";
constexpr char kDispose[] = "-[DragAndDropPresenter _disposeOfDropZone:]";
}  // namespace

DragAndDropPresenter::DragAndDropPresenter(Screen& screen, Executor background)
    : screen_(screen),
      background_(std::move(background)),
      logger_(logger::getLogger("DragAndDropPresenter")) {}

// Read when a queued zone is shown, not when it is asked for: an item set in between is the one
// the zone hangs below.
void DragAndDropPresenter::setPositioningView(std::shared_ptr<StatusItem> view) {
  std::lock_guard<std::mutex> lock(mutex_);
  positioningView_ = std::move(view);
}

void DragAndDropPresenter::presentDropViewForRequestSession(const std::string& session,
                                                            DropZoneCompletion completion) {
  present(DropViewDisplayModeLargeDropZoneOnly, session, std::move(completion));
}

void DragAndDropPresenter::presentPromptViewForRequestSession(const std::string& session,
                                                              DropZoneCompletion completion) {
  present(DropViewDisplayModeSmallDropZoneWithFileSelectOption, session, std::move(completion));
}

void DragAndDropPresenter::present(std::int64_t mode, const std::string& session,
                                   DropZoneCompletion completion) {
  const bool large = mode == DropViewDisplayModeLargeDropZoneOnly;
  const char* method = large ? kPresentDrop : kPresentPrompt;
  std::shared_ptr<DragAndDropViewController> zone;
  std::weak_ptr<DragAndDropViewController> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With page A's large zone current, A asking for the large one again ends here, A asking for
    // the prompt passes and replaces it, and page B ends here for either kind. answer() takes no
    // lock, so it can be called with mutex_ held.
    if (matchesSession(session, mode) || ofAnotherPage(session)) {
      // The zone on screen stays and answers its own request; this one is
      // refused at once.
      answer(std::move(completion), std::nullopt, DropViewButtonActionNone);
      return;
    }
    replaced = current_;
    zone = DragAndDropViewController::createInstance(screen_, mode, session);
    current_ = zone;
    zones_.insert(zone);
  }
  if (!replaced.expired()) {
    // Queued ahead of the new zone's show. The old zone ends through its own wrapper, with no
    // paths; the weak hold skips it if it has answered and gone by then.
    screen_.mainLoop().postDefaultMode([replaced] {
      if (auto held = replaced.lock()) held->cancel();
    });
  }
  DropZoneCompletion wrapped = wrap(zone, std::move(completion));
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info(large ? "Have just set new (DropViewDisplayModeLargeDropZoneOnly) "
                          "self.dragAndDropViewController new="
                        : "Have set new (DropViewDisplayModeSmallDropZoneWithFileSelectOption) "
                          "self.dragAndDropViewController=",
                  zone->description());
    logger_->info(method, large ? " Presenting Initial Drag and Drop View."
                                : " Presentng Secondary Drag and Drop View.");
  }
  std::weak_ptr<DragAndDropPresenter> weak = weak_from_this();
  screen_.mainLoop().postDefaultMode([weak, zone, wrapped = std::move(wrapped)] {
    if (auto self = weak.lock()) self->show(zone, wrapped);
  });
  if (logger_->isEnabled(logger::INFO)) logger_->info(method, " EXITED");
}

bool DragAndDropPresenter::ofAnotherPage(const std::string& session) {
  // A request without a session cannot be matched to a page, so it counts as another page's while
  // a zone is current.
  if (!current_ || (!session.empty() && current_->associatedRequestSession() == session))
    return false;
  // A zone looks the same whoever asked for it: what the user drops onto it
  // is meant for the page that showed it, never for one that came later.
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Not showing a drop zone: the zone of another page is on screen (",
                  current_->description(), ")");
  }
  return true;
}

// False does not yet admit the request: a different mode returns before the sessions are compared,
// and ofAnotherPage() makes that check. An empty session matches nothing, not even a zone made
// with an empty one.
bool DragAndDropPresenter::matchesSession(const std::string& session, std::int64_t mode) {
  const std::string modeName = DragAndDropViewController::nameForDisplayMode(mode);
  if (!current_) {
    if (logger_->isEnabled(logger::INFO)) {
      logger_->info(
          "Will create new DragAndDropViewController (self.dragAndDropController is nil): ",
          modeName);
    }
    return false;
  }
  if (current_->dropViewDisplayMode() != mode) {
    if (logger_->isEnabled(logger::INFO))
      logger_->info("Will replace with DragAndDropViewController (diff display mode): ", modeName);
    return false;
  }
  if (session.empty() || current_->associatedRequestSession() != session) {
    if (logger_->isEnabled(logger::INFO))
      logger_->info("New session. Will replace with DragAndDropViewController: ", modeName);
    return false;
  }
  return true;
}

void DragAndDropPresenter::show(const std::shared_ptr<DragAndDropViewController>& zone,
                                DropZoneCompletion wrapped) {
  std::shared_ptr<StatusItem> anchor;
  bool current = false;
  {
    // Copied out and unlocked before showing: wrapped() below leads to dispose(), which locks
    // mutex_ again, and one thread cannot take a std::mutex twice.
    std::lock_guard<std::mutex> lock(mutex_);
    current = current_ == zone;
    anchor = positioningView_;
  }
  // Superseded before it could show, or nowhere to hang: it never shows and
  // answers at once.
  if (!current || !zone->showViewRelativeToView(anchor, wrapped)) {
    wrapped(std::nullopt, DropViewButtonActionNone);
  }
}

DropZoneCompletion DragAndDropPresenter::wrap(
    const std::shared_ptr<DragAndDropViewController>& zone, DropZoneCompletion completion) {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("-[DragAndDropPresenter _createWrapperCompletionForDragAndDrop:completion:]",
                   " CALLED");
  // Weak on both sides: the zone stores this wrapper and zones_ stores the zone, so strong holds
  // would form a cycle.
  std::weak_ptr<DragAndDropPresenter> weak = weak_from_this();
  std::weak_ptr<DragAndDropViewController> weakZone = zone;
  // Shared by the copies the zone may make: the requester hears once.
  auto pending = std::make_shared<DropZoneCompletion>(std::move(completion));
  return [weak, weakZone, pending](const DropPaths& paths, std::int64_t action) {
    auto self = weak.lock();
    if (!self) return;
    if (auto zone = weakZone.lock()) self->dispose(zone);
    // Emptied as it is taken, because a moved-from std::function has unspecified content: a second
    // run, through this or another copy, finds nothing to answer.
    DropZoneCompletion requester = std::move(*pending);
    *pending = nullptr;
    if (requester) self->answer(std::move(requester), paths, action);
  };
}

void DragAndDropPresenter::dispose(const std::shared_ptr<DragAndDropViewController>& zone) {
  if (logger_->isEnabled(logger::INFO))
    logger_->info(kDispose, " CALLED dragAndDropViewController=", zone->description());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A replaced zone ends after its successor became current; the comparison keeps it from
    // clearing the successor.
    if (current_ == zone) {
      if (logger_->isEnabled(logger::INFO)) logger_->info("set dragAndDropViewController=nil");
      current_.reset();
    }
    zones_.erase(zone);
  }
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info(" Disposed of DragAndDropViewController (", zone->description(),
                  " removing from set)");
    logger_->info(kDispose, " EXITING");
  }
}

void DragAndDropPresenter::answer(DropZoneCompletion completion, DropPaths paths,
                                  std::int64_t action) {
  if (!completion) return;
  if (logger_->isEnabled(logger::INFO))
    logger_->info("Dispatching file select or drag and drop completion on global queue.");
  // Captures the logger and not the presenter, so an answer already queued does not depend on the
  // presenter still existing.
  background_(
      [logger = logger_, completion = std::move(completion), paths = std::move(paths), action] {
        if (logger->isEnabled(logger::INFO))
          logger->info("Invoking file select or drag and drop completion on global queue.");
        completion(paths, action);
      });
}

void DragAndDropPresenter::cancelAnyPresentedView() {
  std::weak_ptr<DragAndDropViewController> zone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_) return;
    zone = current_;
  }
  // current_ stays set until the zone answers and dispose() clears it. A zone still waiting to
  // show is marked closed by cancel() and answered from show().
  screen_.mainLoop().postDefaultMode([zone] {
    if (auto held = zone.lock()) held->cancel();
  });
}

std::shared_ptr<DragAndDropViewController> DragAndDropPresenter::dragAndDropViewController() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

std::size_t DragAndDropPresenter::zonesNotAnswered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return zones_.size();
}

}  // namespace ui
