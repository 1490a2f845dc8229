#pragma once
// Animates the status item's image: every `interval` seconds the next frame
// of "<prefix>01" ... "<prefix>09", "<prefix>10" ..., cycling through
// `numberOfFrames`, is set on the item. The ticks come from a timer thread
// of its own; each frame is set on the main loop, the road every image
// change of the item takes. Main thread, except where said.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/qsk/async_timer.h"
#include "user/ui/main_loop.h"
#include "user/ui/screen.h"

namespace ui {

class MenubarItemAnimator {
 public:
  float interval = 0.15f;  // seconds
  std::int64_t numberOfFrames = 0;
  std::string imagePrefix;
  std::int64_t currentFrame = 0;  // 1-based; 0 before the first
  std::weak_ptr<StatusItem> statusItem;

  // The loop the frames are set on; none: start does nothing.
  explicit MenubarItemAnimator(MainLoop* loop = nullptr) : loop_(loop) {}
  // Stops the timer: no frame is set after it.
  ~MenubarItemAnimator();
  MenubarItemAnimator(const MenubarItemAnimator&) = delete;
  MenubarItemAnimator& operator=(const MenubarItemAnimator&) = delete;

  // From the first frame again; a running timer is stopped first.
  void startAnimating();
  // Joins the timer's thread; frames it queued are dropped.
  void stopAnimating();
  bool isAnimating() const { return running_ != nullptr; }
  // One tick: the next frame's image on the item.
  void onUpdate();

  // Moves to the next frame and names its image; empty without a prefix.
  std::string nextImageName();

 private:
  // One start's timer; what it queued checks that it is still the one running.
  struct Run {
    AsyncTimer timer;
    std::thread thread;
  };

  MainLoop* loop_;
  std::shared_ptr<Run> running_;
};

}  // namespace ui
