#pragma once
// Decides which drop zone is on screen: at most one is current. `session`
// names the page that asks (MessagingService::pageKey). A request for the
// page and kind of the current zone keeps it; the same page's request for
// the other kind withdraws it and shows the new one below the menu-bar
// item; another page's request is refused while the current zone stands.
//
// Every request is answered exactly once, on a background worker, after its
// zone is gone: with what was dropped, or with no paths and action 0 when it
// was refused (a repeat of the zone on screen, or another page's zone
// stands), superseded before it could show, withdrawn, or had no menu-bar
// item to hang below.
//
// Requests come from any thread; the zones live on the main thread. The
// current zone and the set of zones not yet answered are guarded by one
// mutex.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/logging/logger.h"
#include "user/ui/background_queue.h"
#include "user/ui/drop_zone_controller.h"

namespace ui {

class DragAndDropPresenter : public std::enable_shared_from_this<DragAndDropPresenter> {
 public:
  DragAndDropPresenter(Screen& screen, Executor background);

  // The menu-bar item the zones hang below; none: zones are refused.
  void setPositioningView(std::shared_ptr<StatusItem> view);

  void presentDropViewForRequestSession(const std::string& session, DropZoneCompletion completion);
  void presentPromptViewForRequestSession(const std::string& session,
                                          DropZoneCompletion completion);
  void cancelAnyPresentedView();

  std::shared_ptr<DragAndDropViewController> dragAndDropViewController() const;
  std::size_t zonesNotAnswered() const;

 private:
  void present(std::int64_t mode, const std::string& session, DropZoneCompletion completion);
  bool matchesSession(const std::string& session, std::int64_t mode);  // mutex_ held
  bool ofAnotherPage(const std::string& session);                      // mutex_ held
  void show(const std::shared_ptr<DragAndDropViewController>& zone, DropZoneCompletion wrapped);
  DropZoneCompletion wrap(const std::shared_ptr<DragAndDropViewController>& zone,
                          DropZoneCompletion completion);
  void dispose(const std::shared_ptr<DragAndDropViewController>& zone);
  void answer(DropZoneCompletion completion, DropPaths paths, std::int64_t action);
  std::string name(const char* method) const;

  Screen& screen_;
  Executor background_;
  std::shared_ptr<logger::logger> logger_;
  mutable std::mutex mutex_;
  std::shared_ptr<StatusItem> positioningView_;                 // guarded by mutex_
  std::shared_ptr<DragAndDropViewController> current_;          // guarded by mutex_
  std::set<std::shared_ptr<DragAndDropViewController>> zones_;  // guarded by mutex_
};

}  // namespace ui
