/*
 * Computes the alert window's size and its parts' places from the measured sizes, stacking
 * buttons, link line and message from the bottom up.
 */
#include "user/ui/alert_layout.h"

#include <algorithm>

namespace ui {

double messageLabelWidth(double measuredWidth) {
  return std::min(measuredWidth, alert_layout::kMaxMessageWidth);
}

AlertLayout layoutAlert(const AlertMeasures& m) {
  using namespace alert_layout;
  AlertLayout out;
  const double padding = m.linkHeight > 0 ? m.linkHeight + kLinkGap : 0;
  out.labelSize = {messageLabelWidth(m.message.width), m.message.height};
  const double width = m.labelX + out.labelSize.width + kRightMargin;
  out.window = {width, out.labelSize.height + padding + m.submit.height + kVerticalExtra};
  // Without a link, a 32 point button puts the message at 32 + 0 + 38 = 70; a 20 point message
  // makes the window 130 high, leaving 40 above.
  out.label = {m.labelX, m.submit.height + padding + kBelowMessage};
  out.logo = {m.logoX, out.label.y + out.labelSize.height - m.logoHeight};
  out.link = {m.labelX, m.submit.height + kBelowMessage};
  if (m.cancelShown) {
    out.cancel = {width - kButtonRightWithCancel - m.cancel.width, kButtonBottom};
    out.submit = {width - kButtonRightWithCancel - kButtonGap - m.cancel.width - m.submit.width,
                  kButtonBottom};
  } else {
    out.submit = {width - kButtonRightAlone - m.submit.width, kButtonBottom};
  }
  return out;
}

}  // namespace ui
