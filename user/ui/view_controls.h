#pragma once
// What the small views of the windows decide, apart from drawing: which
// image and title colour a hover button shows, which images a hover table
// cell shows, which frame of a looping frame animation is up, and where a
// vertically centred text cell draws its text. The Qt views follow these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ui {

// A button that shows another image while the pointer is over it. Its title
// is black while hovered and black at alpha 0.66 otherwise. A press darkens
// whatever image is up, as any button's press does; `pressedImg` is only
// held.
class HoverButtonState {
 public:
  static constexpr double kRestingTitleAlpha = 0.66;

  // `image`: what the button shows before the pointer first comes.
  explicit HoverButtonState(std::string image = {}) : image_(std::move(image)) {}

  void setHoverImage(std::string name) { hoverImg_ = std::move(name); }
  void setIdleImage(std::string name) { idleImg_ = std::move(name); }
  void setPressedImage(std::string name) { pressedImg_ = std::move(name); }
  const std::string& hoverImage() const { return hoverImg_; }
  const std::string& idleImage() const { return idleImg_; }
  const std::string& pressedImage() const { return pressedImg_; }

  void mouseEntered();
  void mouseExited();
  void setPressed(bool pressed) { pressed_ = pressed; }

  const std::string& image() const { return image_; }
  double titleAlpha() const { return titleAlpha_; }
  bool pressed() const { return pressed_; }

 private:
  std::string image_;
  std::string idleImg_;
  std::string hoverImg_;
  std::string pressedImg_;
  double titleAlpha_ = kRestingTitleAlpha;
  bool pressed_ = false;
};

// A table cell of a portal: logo, name, and a mask and highlight over them
// that change while the pointer is over the cell. A cell that comes up under
// the pointer is drawn hovered at once.
class HoverCellState {
 public:
  // The images of the cell's mask and highlight views; empty: none.
  struct Look {
    std::string mask;
    std::string highlight;
    bool operator==(const Look&) const = default;
  };

  // At creation, with whether the pointer lies inside the cell then.
  void createTrackingArea(bool pointerInside) { pointerInside ? mouseEntered() : mouseExited(); }
  void mouseEntered() { look_ = {"maskHover", "portalHover"}; }
  void mouseExited() { look_ = {"mask", ""}; }
  const Look& look() const { return look_; }

 private:
  Look look_{"mask", ""};
};

// A frame-by-frame loop: the images named by a format with the numbers 0
// to `count`, each up for an equal share of the cycle, repeating until
// stopped. A count below 0 gives no frames.
class FrameAnimation {
 public:
  FrameAnimation(const std::string& format, std::int64_t count, double cycleSeconds);
  // The logo while the main window loads: "brevantologo0" ... "brevantologo27"
  // every 2 seconds.
  static FrameAnimation loading();

  const std::vector<std::string>& frames() const { return frames_; }
  double cycleSeconds() const { return cycleSeconds_; }
  // How long each frame stays up, in whole milliseconds (at least 1).
  int frameMilliseconds() const;
  // The frame up `elapsedSeconds` after the start; 0 before it and without
  // frames.
  std::size_t frameAt(double elapsedSeconds) const;

 private:
  std::vector<std::string> frames_;
  double cycleSeconds_;
};

// `format` with its first "%d" replaced by `number`; a format without one
// is the name itself. Never a printf format: the text is not trusted to be
// one.
std::string frameName(const std::string& format, std::int64_t number);

// A text cell's drawing rectangle, given its own (y upward) and the height
// its text needs: shrunk to that height and raised by half the difference,
// so the text sits in the middle; taller text keeps the rectangle.
struct CellRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CellRect&) const = default;
};
CellRect verticallyCentredRect(const CellRect& drawing, double textHeight);

}  // namespace ui
