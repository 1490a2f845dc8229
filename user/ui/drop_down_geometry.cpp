/*
 * Stateless arithmetic for the drop-down: the anchors subtract half the window's width from the
 * middle of the item or from the point, and the outline is traced on an inset rectangle whose top
 * edge is lowered to leave room for the arrow.
 */
#include "user/ui/drop_down_geometry.h"

namespace ui {

PanelPoint dropDownAnchorFromItem(const PanelRect& item, double windowWidth) {
  // An item at x 400, y 900, 30 wide, with a window 300 wide gives 400 + 15 - 150 = 265 and 899.
  return {item.x + item.width * 0.5 - windowWidth * 0.5, item.y - 1.0};
}

PanelPoint dropDownAnchorFromPoint(const PanelPoint& point, double windowWidth) {
  return {point.x - windowWidth * 0.5, point.y - 1.0};
}

std::vector<PathStep> dropDownPanelPath(const PanelRect& bounds, double arrowX) {
  using namespace drop_down_panel;
  using Op = PathStep::Op;
  const double left = bounds.x + kInset;
  const double bottom = bounds.y + kInset;
  const double right = bounds.x + bounds.width - kInset;
  const double top = bounds.y + bounds.height - kInset;
  // Bounds of 200 by 100 at the origin give left 1, right 199, top 99 and body 89. The arrow's
  // base then stays on the straight part of the edge for arrowX from 14 to 186.
  const double body = top - kArrowHeight;
  const double r = kCornerRadius;
  return {
      {Op::move, {arrowX, top}, {}},
      {Op::line, {arrowX + kArrowHalfWidth, body}, {}},
      {Op::line, {right - r, body}, {}},
      {Op::curve, {right, body - r}, {right, body}},
      {Op::line, {right, bottom + r}, {}},
      {Op::curve, {right - r, bottom}, {right, bottom}},
      {Op::line, {left + r, bottom}, {}},
      {Op::curve, {left, bottom + r}, {left, bottom}},
      {Op::line, {left, body - r}, {}},
      {Op::curve, {left + r, body}, {left, body}},
      {Op::line, {arrowX - kArrowHalfWidth, body}, {}},
      {Op::close, {}, {}},
  };
}

}  // namespace ui
