/*
 * Turns pointer events into a button's look, elapsed time into a looping frame index, and a text
 * height into a centred rectangle. FrameAnimation builds its names once, and its timing methods
 * work from their number and the cycle length. No clock is kept: callers pass the time in.
 */
#include "user/ui/view_controls.h"

#include <algorithm>
#include <cmath>

namespace ui {

void HoverButtonState::mouseEntered() {
  image_ = hoverImg_;
  titleAlpha_ = 1.0;
}

void HoverButtonState::mouseExited() {
  // The constructor's image does not come back here; the idle image has to be set beforehand.
  image_ = idleImg_;
  titleAlpha_ = kRestingTitleAlpha;
}

std::string frameName(const std::string& format, std::int64_t number) {
  const std::size_t at = format.find("%d");
  if (at == std::string::npos) return format;
  return format.substr(0, at) + std::to_string(number) + format.substr(at + 2);
}

FrameAnimation::FrameAnimation(const std::string& format, std::int64_t count, double cycleSeconds)
    : cycleSeconds_(cycleSeconds) {
  // The bound is inclusive, so count 27 gives 28 names.
  for (std::int64_t i = 0; i <= count; ++i) frames_.push_back(frameName(format, i));
}

FrameAnimation FrameAnimation::loading() { return FrameAnimation("brevantologo%d", 27, 2.0); }

int FrameAnimation::frameMilliseconds() const {
  if (frames_.empty() || !(cycleSeconds_ > 0)) return 1;
  // For loading(), 2000 ms over 28 frames is 71.43, rounded to 71.
  const double share = cycleSeconds_ * 1000.0 / static_cast<double>(frames_.size());
  return std::max(1, static_cast<int>(std::lround(share)));
}

std::size_t FrameAnimation::frameAt(double elapsedSeconds) const {
  if (frames_.empty() || !(elapsedSeconds > 0) || !(cycleSeconds_ > 0)) return 0;
  const double cycles = elapsedSeconds / cycleSeconds_;
  // With a 2 s cycle, 2.5 s is 1.25 cycles; the fraction 0.25 of 28 frames gives index 7.
  const double within = cycles - std::floor(cycles);
  const auto index = static_cast<std::size_t>(within * static_cast<double>(frames_.size()));
  return std::min(index, frames_.size() - 1);
}

CellRect verticallyCentredRect(const CellRect& drawing, double textHeight) {
  // In single precision, as the cell measures.
  const float difference = static_cast<float>(drawing.height) - static_cast<float>(textHeight);
  // Height 20 with text 14 leaves 6: height becomes 14 and y rises by 3.
  if (!(difference > 0)) return drawing;
  CellRect centred = drawing;
  centred.height -= difference;
  centred.y += difference / 2;
  return centred;
}

}  // namespace ui
