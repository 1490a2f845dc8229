/*
 * Runs a timer thread that posts a tick to the main loop each period; the tick advances the frame
 * and sets the image. Each start has its own Run, so ticks from an earlier one are told apart and
 * dropped.
 */
#include "user/ui/menubar_item_animator.h"

#include <algorithm>
#include <chrono>

namespace ui {

MenubarItemAnimator::~MenubarItemAnimator() { stopAnimating(); }

std::string MenubarItemAnimator::nextImageName() {
  // With 9 frames, 0 gives 1, 8 gives 9 and 9 wraps to 1.
  if (numberOfFrames > 0) currentFrame = currentFrame % numberOfFrames + 1;
  if (imagePrefix.empty()) return {};
  const std::string number = std::to_string(currentFrame);
  return imagePrefix + (currentFrame >= 1 && currentFrame <= 9 ? "0" : "") + number;
}

void MenubarItemAnimator::startAnimating() {
  currentFrame = 0;
  stopAnimating();
  if (loop_ == nullptr) return;
  auto run = std::make_shared<Run>();
  // 0.15 seconds become 150 ms; the floor of 1 ms keeps a zero or negative interval from spinning.
  const auto period = std::chrono::milliseconds(
      std::max<long>(1, static_cast<long>(static_cast<double>(interval) * 1000.0)));
  std::weak_ptr<Run> weak = run;
  MainLoop* loop = loop_;
  // The thread holds only a weak pointer and the timer's address; stopAnimating joins it before
  // letting the Run go.
  run->thread = std::thread([this, period, weak, loop, timer = &run->timer] {
    while (timer->run(period) == AsyncTimer::expired) {
      // Only the thread that queued it is dropped by a stop: the run is
      // checked on the main thread, where stop and start run too.
      loop->post([this, weak] {
        const std::shared_ptr<Run> current = weak.lock();
        if (current && current == running_) onUpdate();
      });
    }
  });
  running_ = std::move(run);
}

void MenubarItemAnimator::stopAnimating() {
  if (!running_) return;
  const std::shared_ptr<Run> run = std::move(running_);
  // Cancel must come before join, since the thread loops for as long as its timer expires.
  run->timer.cancel();
  if (run->thread.joinable()) run->thread.join();
}

void MenubarItemAnimator::onUpdate() {
  const std::string name = nextImageName();
  const std::shared_ptr<StatusItem> item = statusItem.lock();
  if (item && !name.empty()) item->setImage(name, true);
}

}  // namespace ui
