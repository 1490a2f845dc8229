#pragma once
// Where the drop-down window of the desktop mode goes and the outline of the
// white panel with its arrow that it draws. Nothing opens the drop-down in
// the browser-interactive mode; the views of the desktop mode draw from this.
// Coordinates as the design gives them: origin at the bottom left, y upward.

#include <vector>

namespace ui {

struct PanelPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PanelPoint&) const = default;
};

struct PanelRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The window's top left corner: centred under `item` (the frame of the
// window the click came from), one point below its bottom edge.
PanelPoint dropDownAnchorFromItem(const PanelRect& item, double windowWidth);
// The same for a given point: centred on it, one point below.
PanelPoint dropDownAnchorFromPoint(const PanelPoint& point, double windowWidth);

namespace drop_down_panel {
// clang-format off
inline constexpr double kInset       = 1.0;
inline constexpr double kArrowHeight = 10.0;
inline constexpr double kCornerRadius = 6.0;
inline constexpr double kArrowHalfWidth = 7.0;
// clang-format on
}  // namespace drop_down_panel

struct PathStep {
  enum class Op { move, line, curve, close };
  Op op = Op::move;
  PanelPoint to;
  PanelPoint control;  // curves: both control points lie here
  bool operator==(const PathStep&) const = default;
};

// The panel's outline from the arrow's tip at `arrowX`, clockwise in these
// coordinates, with rounded corners; filled white and stroked outside only.
std::vector<PathStep> dropDownPanelPath(const PanelRect& bounds, double arrowX);

}  // namespace ui
