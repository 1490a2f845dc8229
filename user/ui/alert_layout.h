#pragma once
// Where the alert window's parts go: the window sizes itself to its message
// (wrapped at 416 points), the icon's top stays level with the message's,
// and the buttons sit at the bottom right. With a link line the message moves
// up by the link's height and 7 points, and the window grows by as much.
// Coordinates in points, origin at the window's bottom left; the window's
// own origin (its bottom left corner on the screen) stays where it was.

namespace ui {

namespace alert_layout {
// clang-format off
inline constexpr double kMaxMessageWidth = 416;
inline constexpr double kRightMargin     = 25;   // window edge past the message
inline constexpr double kBelowMessage    = 38;
inline constexpr double kVerticalExtra   = 78;   // 38 below the message, 40 above
inline constexpr double kButtonBottom    = 19;
inline constexpr double kButtonRightWithCancel = 25;
inline constexpr double kButtonRightAlone      = 30;
inline constexpr double kButtonGap       = 5;
inline constexpr double kLinkGap         = 7;
// clang-format on
}  // namespace alert_layout

struct LayoutPoint {
  double x = 0;
  double y = 0;
  bool operator==(const LayoutPoint&) const = default;
};

struct LayoutSize {
  double width = 0;
  double height = 0;
  bool operator==(const LayoutSize&) const = default;
};

// What the window measures before it is laid out.
struct AlertMeasures {
  double labelX = 0;   // the message's left edge
  LayoutSize message;  // the measured text (any width; wrapped at 416)
  double logoX = 0;
  double logoHeight = 0;
  LayoutSize submit;  // the buttons after sizing to their titles
  LayoutSize cancel;
  bool cancelShown = false;
  double linkHeight = 0;  // 0: no link line
};

struct AlertLayout {
  LayoutSize window;
  LayoutPoint label;
  LayoutSize labelSize;
  LayoutPoint logo;
  LayoutPoint submit;
  LayoutPoint cancel;
  LayoutPoint link;  // the link's bottom left, when there is one
};

// The message's width on screen: the measured one, at most 416.
double messageLabelWidth(double measuredWidth);

AlertLayout layoutAlert(const AlertMeasures& measures);

}  // namespace ui
