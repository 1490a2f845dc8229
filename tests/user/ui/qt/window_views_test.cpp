// The desktop mode's windows and their small views on Qt's offscreen
// platform: the drop-down opens under the item and closes when another
// window takes the focus, a hover button follows the pointer and a press,
// the frame animation runs on its timer until stopped, a portal cell comes
// up hovered under the pointer, and the main window's buttons and close box.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QImage>
#include <QTest>
#include <memory>

#include "tests/user/ui/qt/qt_application.h"
#include "user/ui/desktop_windows.h"
#include "user/ui/notification_center.h"
#include "user/ui/qt/qt_screen.h"
#include "user/ui/qt/qt_views.h"

using namespace brevanto::test;

namespace {

// Widgets may only be constructed once an application object exists, so the suite sets one up
// before its first test and every test here shares it.
class WindowViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qt_application(true); }
};

// Hands the widget an enter event at its centre without moving the real cursor. sendEvent delivers
// at once, so the widget's handler has finished when this returns and callers can check the result
// without pumping events.
void enter(QWidget* widget) {
  const QPointF inside(widget->width() / 2.0, widget->height() / 2.0);
  QEnterEvent event(inside, widget->mapToGlobal(inside), widget->mapToGlobal(inside));
  QApplication::sendEvent(widget, &event);
}

// Delivered at once like enter(). A leave event carries no position, so a plain QEvent of that
// type is enough.
void leave(QWidget* widget) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(widget, &event);
}

// The colour of the button's image near its edge, where no title is drawn.
QRgb edge(QWidget* widget) { return widget->grab().toImage().pixel(6, widget->height() / 2); }

TEST_F(WindowViews, TheDropDownOpensUnderTheItemAndClosesWhenAnotherWindowTakesTheFocus) {
  std::shared_ptr<ui::DropDownWindow> window = ui::makeQtDropDownWindow();
  QWidget* widget = ui::dropDownWidget(*window);
  ASSERT_NE(widget, nullptr);
  // The controller gets the item's place from a function. Here the item is 24 by 24 at x 500 on
  // the top edge of the screen.
  ui::MenuletDropDownWindowController dropDown(window, [] {
    return ui::ScreenRect{500, 0, 24, 24};
  });
  dropDown.awakeFromNib();
  dropDown.showMenuletDropDownWindow();
  // Activation arrives through the event queue, so it is waited for. The later check needs a
  // window that really had the focus to lose.
  ASSERT_TRUE(pump_until([&] { return widget->isActiveWindow(); }));
  // The item's middle is 500 + 12 = 512, and half the window's width is taken off to centre it
  // there. The top is 25, one below the item's height of 24.
  EXPECT_EQ(widget->geometry().topLeft(), QPoint(500 + 12 - widget->width() / 2, 25));
  EXPECT_EQ(window->arrowX(), widget->width() / 2) << "the arrow points at the item";

  // Another of the program's own windows taking the focus counts as
  // elsewhere: the design's click in another application.
  QWidget elsewhere;
  elsewhere.resize(100, 80);
  elsewhere.show();
  elsewhere.activateWindow();
  // Nothing calls the controller here, so the hiding has to come from the loss of focus alone.
  ASSERT_TRUE(pump_until([&] { return !widget->isVisible(); }));
  EXPECT_FALSE(dropDown.holdsTransiencyMonitor());

  // Toggled open again, and closed by toggling without any focus change.
  dropDown.toggleMenuletDropDownWindow();
  // Waits for the focus as well as for the window, because the other window is still shown and
  // held the focus until now.
  ASSERT_TRUE(pump_until([&] { return widget->isVisible() && widget->isActiveWindow(); }));
  dropDown.toggleMenuletDropDownWindow();
  // Checked without pumping events: toggling hides the window before it returns, and the monitor
  // is released with it.
  EXPECT_FALSE(widget->isVisible());
  EXPECT_FALSE(dropDown.holdsTransiencyMonitor());
}

TEST_F(WindowViews, TheDropDownsWindowTakesOnlyThePanelsShape) {
  std::shared_ptr<ui::DropDownWindow> window = ui::makeQtDropDownWindow();
  QWidget* widget = ui::dropDownWidget(*window);
  const QRegion shape = widget->mask();
  // The arrow starts at the window's middle, so the tip is probed there, three pixels below the
  // top edge.
  const int middle = static_cast<int>(window->arrowX());
  EXPECT_TRUE(shape.contains(QPoint(middle, 3))) << "the arrow's tip";
  EXPECT_FALSE(shape.contains(QPoint(3, 3))) << "beside the arrow, above the body";
  EXPECT_TRUE(shape.contains(QPoint(widget->width() / 2, widget->height() / 2)));
  EXPECT_FALSE(shape.contains(QPoint(0, widget->height() - 1))) << "a rounded corner";
  // Moving the arrow has to rebuild the mask. It is read from the widget again below, since the
  // region held in shape is a copy from before the move.
  window->setArrowX(40);
  EXPECT_TRUE(widget->mask().contains(QPoint(40, 3)));
  EXPECT_FALSE(widget->mask().contains(QPoint(middle, 3)));
}

TEST_F(WindowViews, AHoverButtonChangesOnEnterLeaveAndPress) {
  ui::QtHoverButton button(QStringLiteral("Upload"));
  button.resize(160, 120);
  button.setHoverImage("border_hover");
  button.setIdleImage("border");
  button.show();
  ASSERT_TRUE(pump_until([&] { return button.isVisible(); }));
  // The window may have come up under the pointer.
  leave(&button);
  // The colours of the resting and hovered states are kept, so that the end of the test can show
  // the button returning to exactly the same look.
  const QRgb resting = edge(&button);

  enter(&button);
  EXPECT_EQ(button.state().image(), "border_hover");
  EXPECT_DOUBLE_EQ(button.state().titleAlpha(), 1.0);
  const QRgb hovered = edge(&button);
  EXPECT_NE(hovered, resting);

  // The point (80, 60) is the middle of the 160 by 120 button, so the release at the same point
  // counts as a click.
  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(80, 60));
  EXPECT_TRUE(button.state().pressed());
  const QRgb pressed = edge(&button);
  // qGray reduces each colour to its brightness, so the check holds whatever the hue of the image
  // is.
  EXPECT_LT(qGray(pressed), qGray(hovered)) << "a press darkens";
  int clicks = 0;
  // Connected between press and release, so the single count shows that the click comes with the
  // release.
  QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(80, 60));
  EXPECT_FALSE(button.state().pressed());
  EXPECT_EQ(clicks, 1);
  // After the release the button looks hovered, not resting, because no leave event has come yet.
  EXPECT_EQ(edge(&button), hovered);

  leave(&button);
  EXPECT_EQ(button.state().image(), "border");
  EXPECT_DOUBLE_EQ(button.state().titleAlpha(), 0.66);
  EXPECT_EQ(edge(&button), resting);
}

TEST_F(WindowViews, TheFrameAnimationRunsOnItsTimerUntilStopped) {
  ui::QtFrameAnimationView view;
  view.resize(96, 96);
  view.show();
  // A short cycle, so the frames move on quickly.
  view.start(ui::FrameAnimation("brevantologo%d", 3, 0.2));
  EXPECT_TRUE(view.isAnimating());
  ASSERT_FALSE(view.pixmap().isNull());
  // Kept as an image, because images compare by their pixels, which is what the next check needs.
  const QImage first = view.pixmap().toImage();
  ASSERT_TRUE(pump_until([&] { return view.currentFrame() != 0; }));
  EXPECT_NE(view.pixmap().toImage(), first) << "another frame is drawn";
  // Frame 0 comes back without a second start, so the sequence repeats by itself after its last
  // frame.
  ASSERT_TRUE(pump_until([&] { return view.currentFrame() == 0; })) << "and round again";

  view.stop();
  EXPECT_FALSE(view.isAnimating());
  // Stopping also clears the picture, so no frame is left standing.
  EXPECT_TRUE(view.pixmap().isNull());
  // A frame count of -1 gives nothing to show, and start must then leave the timer off.
  view.start(ui::FrameAnimation("brevantologo%d", -1, 2.0));
  EXPECT_FALSE(view.isAnimating()) << "no frames, nothing runs";
}

TEST_F(WindowViews, APortalCellComesUpHoveredUnderThePointer) {
  QWidget holder;
  holder.resize(400, 200);
  // The holder is the parent and deletes the cell, so the raw pointer is valid as long as the
  // holder lives.
  auto* cell = new ui::QtHoverTableCell(&holder);
  cell->move(20, 20);
  cell->portalNameTextField->setText(QStringLiteral("https://portal.example.com"));
  holder.show();
  ASSERT_TRUE(pump_until([&] { return cell->isVisible(); }));
  // No enter event is sent here. createTrackingArea has to find the pointer over the cell by
  // itself, as when a cell appears under a resting pointer.
  QCursor::setPos(cell->mapToGlobal(QPoint(cell->width() / 2, cell->height() / 2)));
  cell->createTrackingArea();
  EXPECT_EQ(cell->state().look().mask, "maskHover");
  EXPECT_FALSE(cell->highlight->pixmap().isNull());
  // The cursor still lies over the cell, yet the leave event alone is enough to put the resting
  // look back.
  leave(cell);
  EXPECT_EQ(cell->state().look().mask, "mask");
  EXPECT_TRUE(cell->highlight->pixmap().isNull());
  // This point is inside the 400 by 200 holder but away from the cell, so setting up tracking
  // again must not mark the cell as hovered.
  QCursor::setPos(holder.mapToGlobal(QPoint(380, 180)));
  cell->createTrackingArea();
  EXPECT_EQ(cell->state().look().mask, "mask");
  enter(cell);
  EXPECT_EQ(cell->state().look().highlight, "portalHover");
}

TEST_F(WindowViews, TheMainWindowsButtonsStartTheLoadingAnimationAndItsCloseBoxEndsTheProgram) {
  auto owned = qt_screen();
  ui::QtScreen& screen = *owned;
  NotificationCenter center;
  int terminations = 0;
  int chosen = 0;
  center.addObserver(ui::kUserDidChooseTransferDirectionNotification,
                     [&](const Notification&) { ++chosen; });
  // The parts hold plain pointers to the loop and the center. Both are declared before the
  // controller and so are destroyed after it.
  ui::MainApplicationWindowController::Parts parts;
  parts.window = screen.createMainWindow();
  parts.loop = &screen.mainLoop();
  parts.center = &center;
  parts.terminateApplication = [&] { ++terminations; };
  ui::MainApplicationWindowController controller(parts);
  controller.showWindow();
  const ui::MainWindowWidgets w = ui::mainWindowWidgets(controller.window());
  ASSERT_NE(w.window, nullptr);
  ASSERT_TRUE(pump_until([&] { return w.window->isVisible(); }));
  EXPECT_TRUE(w.upload->isVisible());
  EXPECT_FALSE(w.loadingMask->isVisible());
  EXPECT_EQ(w.upload->state().image(), "border") << "resting until the pointer comes";

  QTest::mouseClick(w.upload, Qt::LeftButton);
  // The direction and the notice are there as soon as the click returns, while the loading mask
  // below is waited for.
  EXPECT_EQ(controller.transferDirection(), 2);
  EXPECT_EQ(chosen, 1);
  ASSERT_TRUE(pump_until([&] { return w.loadingMask->isVisible(); }));
  EXPECT_FALSE(w.upload->isVisible());
  EXPECT_TRUE(w.loadingMaskImageView->isAnimating());

  // Closed by the program: nothing ends.
  controller.close();
  EXPECT_FALSE(w.window->isVisible());
  EXPECT_FALSE(w.loadingMaskImageView->isAnimating());
  // close() on the controller hides the window and stops the animation without calling
  // terminateApplication.
  EXPECT_EQ(terminations, 0);

  // The close box: the program ends.
  controller.showWindow();
  ASSERT_TRUE(pump_until([&] { return w.window->isVisible(); }));
  // QWidget::close sends the close event that the close box would send, and returns true when the
  // window accepted it.
  EXPECT_TRUE(w.window->close());
  // Exactly one in the whole test, so neither the earlier close by the program nor showing the
  // window again has added to the count.
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(w.window->isVisible());
}

}  // namespace
