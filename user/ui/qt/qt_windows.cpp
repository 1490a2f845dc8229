// The desktop mode's windows and the small views they are made of: hover
// buttons, the portal table cell, the frame animation, the drop-down with
// its panel and the main window. Their artwork is drawn here.

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStackedLayout>
#include <QWindow>
#include <cmath>
#include <utility>

#include "user/ui/drop_down_geometry.h"
#include "user/ui/qt/qt_views.h"

namespace ui {

namespace {

// Draws the windows' pictures with QPainter at whatever size is asked for, and builds the
// drop-down and main windows around them. Pointer and press events change a small state object,
// and the redraw that follows turns the image name it holds into a pixmap through controlImage.
// The two window classes hold their widget by value and pass the interface's calls on to it, so
// the widget lives as long as the window object. The drop-down derives both its painting and its
// window mask from one outline that depends on the arrow's position. The main window swaps a page
// of buttons for a loading page; its clicks and close requests go to the callbacks given to load.
const QColor kBrand(20, 110, 200);
const QColor kBrandLight(0x78, 0xd3, 0xff);
const QColor kQuiet(0xc8, 0xc8, 0xc8);

// An array and not a pointer, so that sizeof gives its length. The widgets below add a frame
// number to it, and controlImage takes that number off again.
constexpr char kLogoPrefix[] = "brevantologo";

// Scales with the shorter side and centres itself, so a size that isn't square leaves empty bands
// and doesn't stretch the logo.
void drawLogoFrame(QPainter& painter, const QSize& size, int frame) {
  const double side = std::min(size.width(), size.height());
  const QRectF ring((size.width() - side) / 2 + side * 0.1, (size.height() - side) / 2 + side * 0.1,
                    side * 0.8, side * 0.8);
  painter.setPen(QPen(kQuiet, side / 14.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(ring);
  // A quarter of the ring runs round once in 28 frames.
  painter.setPen(QPen(kBrand, side / 14.0, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so 90 * 16
  // is the top and the negative span runs clockwise. Frame 0 covers twelve to three o'clock; frame
  // 7 gives 1440 - 1440 = 0 and covers three to six. Frame 28 is a full turn on and looks like
  // frame 0.
  const int start = 90 * 16 - frame * 360 * 16 / 28;
  painter.drawArc(ring, start, -90 * 16);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kBrand);
  const QPointF c = ring.center();
  // The arrow is laid out on a grid of 64 units: its tip is 14 above the centre and its shaft ends
  // 14 below. The shaft starts one unit inside the head, so no seam shows between them.
  const double u = side / 64.0;
  const QPointF arrow[3] = {c + QPointF(0, -14 * u), c + QPointF(12 * u, 2 * u),
                            c + QPointF(-12 * u, 2 * u)};
  painter.drawPolygon(arrow, 3);
  painter.drawRect(QRectF(c.x() - 4 * u, c.y() + 1 * u, 8 * u, 13 * u));
}

}  // namespace

QPixmap controlImage(const std::string& name, const QSize& size) {
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  // An empty size makes a null pixmap, which a QPainter cannot paint on.
  if (size.isEmpty()) return pixmap;
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // A pen 2 wide reaches 1 to either side of its line, so an inset of 1.5 keeps the whole stroke
  // inside the picture.
  const QRectF all(1.5, 1.5, size.width() - 3.0, size.height() - 3.0);
  if (name == "border" || name == "border_hover") {
    const bool hover = name == "border_hover";
    painter.setPen(QPen(hover ? kBrand : kQuiet, 2));
    painter.setBrush(hover ? QColor(0xee, 0xf8, 0xff) : QColor(Qt::white));
    painter.drawRoundedRect(all, 8, 8);
  } else if (name == "close" || name == "close_hovered") {
    const bool hover = name == "close_hovered";
    painter.setPen(Qt::NoPen);
    painter.setBrush(hover ? QColor(90, 90, 90) : kQuiet);
    painter.drawEllipse(all);
    painter.setPen(
        QPen(Qt::white, std::max(1.5, size.width() / 10.0), Qt::SolidLine, Qt::RoundCap));
    // The cross takes the middle 40 percent of the disc. At 16 by 16 the disc is 13 wide, the
    // inset 3.9 and the cross 5.2.
    const QRectF x = all.adjusted(all.width() * 0.3, all.height() * 0.3, -all.width() * 0.3,
                                  -all.height() * 0.3);
    painter.drawLine(x.topLeft(), x.bottomRight());
    painter.drawLine(x.topRight(), x.bottomLeft());
  } else if (name == "mask" || name == "maskHover") {
    painter.setPen(QPen(name == "maskHover" ? kBrand : kQuiet, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(all, 6, 6);
  } else if (name == "portalHover") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xee, 0xf8, 0xff));
    painter.drawRect(QRectF(0, 0, size.width(), size.height()));
  } else if (name.rfind(kLogoPrefix, 0) == 0) {
    const std::string number = name.substr(sizeof(kLogoPrefix) - 1);
    int frame = 0;
    for (const char digit : number) {
      // Anything but digits after the prefix gives the transparent picture. The bound is tested
      // before the next digit is added, so the number stays below 10010 and the angle arithmetic
      // cannot overflow an int. With no digits at all the frame is 0.
      if (digit < '0' || digit > '9' || frame > 1000) return pixmap;
      frame = frame * 10 + (digit - '0');
    }
    drawLogoFrame(painter, size, frame);
  }
  return pixmap;
}

QtHoverButton::QtHoverButton(const QString& title, QWidget* parent)
    : QPushButton(title, parent), state_("border") {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
}

// Changes the state without asking for a repaint; the new image shows when the button is next
// painted.
void QtHoverButton::setHoverImage(const std::string& name) { state_.setHoverImage(name); }

void QtHoverButton::setIdleImage(const std::string& name) { state_.setIdleImage(name); }

void QtHoverButton::enterEvent(QEnterEvent* event) {
  state_.mouseEntered();
  update();
  QPushButton::enterEvent(event);
}

void QtHoverButton::leaveEvent(QEvent* event) {
  state_.mouseExited();
  update();
  QPushButton::leaveEvent(event);
}

void QtHoverButton::mousePressEvent(QMouseEvent* event) {
  state_.setPressed(true);
  QPushButton::mousePressEvent(event);
  update();
}

void QtHoverButton::mouseReleaseEvent(QMouseEvent* event) {
  // Cleared before the base class runs, because that is where clicked is emitted: a handler then
  // already finds the button released.
  state_.setPressed(false);
  QPushButton::mouseReleaseEvent(event);
  update();
}

// Paints the whole button and leaves out the base class, so the style's own frame, background and
// focus mark do not appear. The order matters: image, then the dark veil of a press, then the
// title, which the veil therefore doesn't dim.
void QtHoverButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRect area = rect();
  if (!state_.image().empty()) painter.drawPixmap(area, controlImage(state_.image(), area.size()));
  if (state_.pressed()) {
    // A pressed button darkens, as any does.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 60));
    painter.drawRoundedRect(QRectF(area).adjusted(1, 1, -1, -1), 8, 8);
  }
  QColor ink(Qt::black);
  ink.setAlphaF(static_cast<float>(state_.titleAlpha()));
  painter.setPen(ink);
  painter.setFont(font());
  painter.drawText(area, Qt::AlignCenter, text());
}

QtHoverTableCell::QtHoverTableCell(QWidget* parent) : QWidget(parent) {
  setFixedSize(kWidth, kHeight);
  setAttribute(Qt::WA_Hover);
  // Child widgets stack in the order they are made, so the highlight comes first to lie beneath
  // the logo, the images and the name.
  highlight = new QLabel(this);
  highlight->setObjectName("highlight");
  highlight->setGeometry(rect());
  logo = new QLabel(this);
  logo->setObjectName("logo");
  logo->setGeometry(8, 8, kHeight - 16, kHeight - 16);
  logo->setPixmap(controlImage(std::string(kLogoPrefix) + "0", logo->size()));
  portalImage = new QLabel(this);
  portalImage->setObjectName("portalImage");
  portalImage->setGeometry(kWidth - 28, (kHeight - 16) / 2, 16, 16);
  mask = new QLabel(this);
  mask->setObjectName("mask");
  // Two pixels larger than the logo on every side: the logo is 32 square at 8, 8 and the mask 36
  // square at 6, 6, so the frame runs round it.
  mask->setGeometry(logo->geometry().adjusted(-2, -2, 2, 2));
  portalNameTextField = new QLabel(this);
  portalNameTextField->setObjectName("portalNameTextField");
  // Fills the room between the logo and the portal image: from 48 to 248, with the image starting
  // at 252.
  portalNameTextField->setGeometry(kHeight, 0, kWidth - kHeight - 32, kHeight);
  portalNameTextField->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
  render();
}

// Reads the pointer's position directly, since a cell that appears beneath a resting pointer
// should not depend on a later move to look hovered.
void QtHoverTableCell::createTrackingArea() {
  state_.createTrackingArea(rect().contains(mapFromGlobal(QCursor::pos())));
  render();
}

void QtHoverTableCell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  createTrackingArea();
}

void QtHoverTableCell::enterEvent(QEnterEvent* event) {
  state_.mouseEntered();
  render();
  QWidget::enterEvent(event);
}

void QtHoverTableCell::leaveEvent(QEvent* event) {
  state_.mouseExited();
  render();
  QWidget::leaveEvent(event);
}

void QtHoverTableCell::render() {
  const HoverCellState::Look& look = state_.look();
  mask->setPixmap(controlImage(look.mask, mask->size()));
  // An empty name means no highlight; clearing the label removes the picture left from the last
  // hover.
  if (look.highlight.empty()) {
    highlight->clear();
  } else {
    highlight->setPixmap(controlImage(look.highlight, highlight->size()));
  }
}

QtFrameAnimationView::QtFrameAnimationView(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { showFrame(); });
}

// Keeps its own copy of the animation, so the caller's may go. Starting while another one plays
// replaces it and begins again at time zero.
void QtFrameAnimationView::start(const FrameAnimation& animation) {
  animation_ = animation;
  frame_ = 0;
  if (animation_->frames().empty()) {
    // Nothing to show, nothing to run.
    stop();
    return;
  }
  // The clock must start before the first showFrame, which reads it. That direct call puts the
  // first picture up at once, without waiting one timer interval.
  clock_.start();
  timer_.start(animation_->frameMilliseconds());
  showFrame();
}

void QtFrameAnimationView::stop() {
  timer_.stop();
  animation_.reset();
  frame_ = 0;
  clear();
}

void QtFrameAnimationView::showFrame() {
  if (!animation_ || animation_->frames().empty()) return;
  // The frame follows from the time elapsed, in seconds, and not from a count of ticks: a late
  // tick skips frames but the animation keeps its pace. The index is used unchecked on the next
  // line, so frameAt must stay below the number of frames.
  frame_ = animation_->frameAt(static_cast<double>(clock_.elapsed()) / 1000.0);
  setPixmap(controlImage(animation_->frames()[frame_], size()));
}

namespace {

class DropDownWidget : public QWidget {
 public:
  static constexpr int kWidth = 300;
  static constexpr int kHeight = 200;

  // Called when the window loses activation while visible; the argument is true when the newly
  // active window is this one or descends from it.
  std::function<void(bool)> watch;

  DropDownWidget()
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("brevantoDropDown");
    setFixedSize(kWidth, kHeight);
    using namespace drop_down_panel;
    auto* logo = new QLabel(this);
    logo->setObjectName("logo");
    logo->setGeometry((kWidth - 72) / 2, static_cast<int>(kArrowHeight) + 28, 72, 72);
    logo->setPixmap(controlImage(std::string(kLogoPrefix) + "0", logo->size()));
    auto* name = new QLabel(QObject::tr("Brevanto App"), this);
    name->setObjectName("name");
    name->setAlignment(Qt::AlignCenter);
    QFont font = name->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    name->setFont(font);
    name->setGeometry(0, logo->geometry().bottom() + 12, kWidth, 28);
    // Needs the fixed size set above, since the outline is computed from width and height.
    reshape();
  }

  // The mask has to change together with the picture: with the old one, the arrow would be cut off
  // at its new place.
  void setArrowX(std::int64_t x) {
    arrowX_ = x;
    reshape();
    update();
  }
  std::int64_t arrowX() const { return arrowX_; }

  // The panel's outline in the widget's coordinates (y downward).
  QPainterPath panel() const {
    const PanelRect bounds{0, 0, static_cast<double>(width()), static_cast<double>(height())};
    const double h = height();
    // The outline is computed with y upward and Qt's runs downward, so y is flipped: at height
    // 200, a point at y 200 lands on the top edge, 0.
    const auto at = [h](const PanelPoint& p) { return QPointF(p.x, h - p.y); };
    QPainterPath path;
    for (const PathStep& step : dropDownPanelPath(bounds, static_cast<double>(arrowX_))) {
      switch (step.op) {
        case PathStep::Op::move: path.moveTo(at(step.to)); break;
        case PathStep::Op::line: path.lineTo(at(step.to)); break;
        case PathStep::Op::curve:
          // A curve step carries one control point, which serves as both control points of Qt's
          // cubic curve.
          path.cubicTo(at(step.control), at(step.control), at(step.to));
          break;
        case PathStep::Op::close: path.closeSubpath(); break;
      }
    }
    return path;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = panel();
    painter.fillPath(path, Qt::white);
    // Only the outer half of the stroke shows: clipped to what lies outside.
    QPainterPath outside;
    outside.addRect(QRectF(rect()));
    outside = outside.subtracted(path);
    painter.save();
    painter.setClipPath(outside);
    painter.strokePath(path, QPen(QColor(0xd0, 0xd0, 0xd0), 2.0));
    painter.restore();
  }
  bool event(QEvent* event) override {
    // The visibility test keeps a deactivation that comes with hiding the window from being
    // reported as lost focus.
    if (event->type() == QEvent::WindowDeactivate && isVisible() && watch) {
      // A copy: the watcher may close the window and let go of itself.
      std::function<void(bool)> left = watch;
      left(isOwn(QApplication::activeWindow()));
    }
    // The widget is still used after the watcher returns, so the watcher may hide it but must not
    // destroy it.
    return QWidget::event(event);
  }

 private:
  // Climbs the parent chain, which in Qt also leads from a dialog to the window it belongs to. No
  // active window, as when another program takes over, gives false.
  bool isOwn(QWidget* window) const {
    for (QWidget* w = window; w != nullptr; w = w->parentWidget()) {
      if (w == this) return true;
    }
    return false;
  }

  // The window takes only the panel's shape (with the stroke's outer point):
  // no compositor is needed for the corners and the arrow.
  void reshape() {
    const QPainterPath path = panel();
    QPainterPathStroker stroker;
    stroker.setWidth(2.0);
    // The stroke's outline is joined to the panel, which widens the shape by 1 all round; the
    // result is rounded to whole pixels for the region.
    setMask(QRegion(path.united(stroker.createStroke(path)).toFillPolygon().toPolygon()));
  }

  std::int64_t arrowX_ = kWidth / 2;
};

ScreenRect rectOf(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

// The screen the window is on (the primary one before it is shown): all of
// it, or what windows may take.
QRect screenArea(const QWidget& window, bool available) {
  QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  // A made-up area for when there is no screen at all, so that placing a window still has numbers
  // to work with.
  if (screen == nullptr) return QRect(0, 0, 800, 600);
  return available ? screen->availableGeometry() : screen->geometry();
}

class QtDropDownWindow : public DropDownWindow {
 public:
  // The window has no frame, so its geometry is also its outer rectangle; the main window has to
  // use frameGeometry instead.
  ScreenRect frame() const override { return rectOf(widget_.geometry()); }
  ScreenRect availableArea() const override { return rectOf(screenArea(widget_, true)); }
  void setTopLeft(int x, int y) override { widget_.move(x, y); }
  void setArrowX(std::int64_t x) override { widget_.setArrowX(x); }
  std::int64_t arrowX() const override { return widget_.arrowX(); }
  void orderFront(bool key) override {
    widget_.show();
    widget_.raise();
    if (key) widget_.activateWindow();
  }
  void activateApplication() override { widget_.activateWindow(); }
  // Hides and keeps the widget, so the arrow's position and the watcher are still there when it is
  // shown again.
  void close() override { widget_.hide(); }
  bool isVisible() const override { return widget_.isVisible(); }
  void watchFocus(std::function<void(bool)> left) override { widget_.watch = std::move(left); }
  void unwatchFocus() override { widget_.watch = {}; }

  QWidget* widget() { return &widget_; }

 private:
  DropDownWidget widget_;
};

class MainWidget : public QWidget {
 public:
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 300;

  MainWindow::Events events;
  // Set just while the program itself closes the window, so closeEvent doesn't ask shouldClose.
  bool closingByProgram = false;

  MainWidget() {
    setObjectName("brevantoMainWindow");
    setWindowTitle(QObject::tr("Brevanto App"));
    setFixedSize(kWidth, kHeight);
    // White, and told of the pointer's moves.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    setMouseTracking(true);

    pages_ = new QStackedLayout(this);
    auto* choice = new QWidget(this);
    choice->setObjectName("choice");
    upload = new QtHoverButton(QObject::tr("Upload"), choice);
    upload->setObjectName("uploadButton");
    download = new QtHoverButton(QObject::tr("Download"), choice);
    download->setObjectName("downloadButton");
    const QSize button(160, 120);
    // The two buttons lie evenly about the middle: 40 to 200 and 220 to 380 of the width of 420,
    // with 20 between them.
    upload->setGeometry(QRect(QPoint(kWidth / 2 - button.width() - 10, 90), button));
    download->setGeometry(QRect(QPoint(kWidth / 2 + 10, 90), button));
    QFont font = upload->font();
    font.setPointSizeF(font.pointSizeF() * 1.2);
    upload->setFont(font);
    download->setFont(font);
    // The callback is looked up at the click and not at construction, so events may be filled in
    // later by load; an unset one makes the click do nothing.
    QObject::connect(upload, &QPushButton::clicked, this, [this] {
      if (events.uploadClicked) events.uploadClicked();
    });
    QObject::connect(download, &QPushButton::clicked, this, [this] {
      if (events.downloadClicked) events.downloadClicked();
    });
    loadingMask = new QWidget(this);
    loadingMask->setObjectName("loadingMask");
    loadingMaskImageView = new QtFrameAnimationView(loadingMask);
    loadingMaskImageView->setObjectName("loadingMaskImageView");
    loadingMaskImageView->setGeometry((kWidth - 96) / 2, (kHeight - 96) / 2, 96, 96);
    // The first page added becomes the current one, so the window opens on the buttons.
    pages_->addWidget(choice);
    pages_->addWidget(loadingMask);
  }

  // One way: the class has no method that leads back to the page of buttons.
  void showMask() { pages_->setCurrentWidget(loadingMask); }
  bool maskShown() const { return pages_->currentWidget() == loadingMask; }

  QtHoverButton* upload;
  QtHoverButton* download;
  QWidget* loadingMask;
  QtFrameAnimationView* loadingMaskImageView;

 protected:
  // A close goes through if the program asked for it, if no shouldClose is set, or if shouldClose
  // agrees. Then the animation stops too, so its timer doesn't run on behind a hidden window. A
  // refusal leaves both window and animation as they were.
  void closeEvent(QCloseEvent* event) override {
    if (closingByProgram || !events.shouldClose || events.shouldClose()) {
      loadingMaskImageView->stop();
      event->accept();
    } else {
      event->ignore();
    }
  }

 private:
  QStackedLayout* pages_;
};

class QtMainWindow : public MainWindow {
 public:
  void load(Events events) override {
    widget_.events = std::move(events);
    loaded_ = true;
  }
  bool isLoaded() const override { return loaded_; }
  // Includes the title bar and borders, matching setTopLeft: move places a window by its frame's
  // corner.
  ScreenRect frame() const override { return rectOf(widget_.frameGeometry()); }
  ScreenRect screenFrame() const override { return rectOf(screenArea(widget_, false)); }
  void setTopLeft(int x, int y) override { widget_.move(x, y); }
  void setButtonImages(const std::string& hover, const std::string& idle) override {
    for (QtHoverButton* button : {widget_.upload, widget_.download}) {
      button->setHoverImage(hover);
      button->setIdleImage(idle);
    }
  }
  void showLoadingMask() override {
    widget_.showMask();
    widget_.loadingMask->update();
  }
  bool showsLoadingMask() const override { return widget_.maskShown(); }
  // Independent of showLoadingMask: this starts the timer whichever page is up. The view's size is
  // fixed at 96 by 96, so frames fit even before the page is shown.
  void startAnimation(const FrameAnimation& animation) override {
    widget_.loadingMaskImageView->start(animation);
  }
  void stopAnimation() override { widget_.loadingMaskImageView->stop(); }
  bool isAnimating() const override { return widget_.loadingMaskImageView->isAnimating(); }
  void makeKeyAndOrderFront() override {
    widget_.show();
    widget_.raise();
    widget_.activateWindow();
  }
  void close() override {
    widget_.closingByProgram = true;
    widget_.close();
    // The close event is delivered inside close(), so the flag can be dropped right after; a later
    // close by the user is asked about again.
    widget_.closingByProgram = false;
  }
  bool isVisible() const override { return widget_.isVisible(); }

  MainWidget& widget() { return widget_; }

 private:
  MainWidget widget_;
  bool loaded_ = false;
};

}  // namespace

std::shared_ptr<DropDownWindow> makeQtDropDownWindow() {
  return std::make_shared<QtDropDownWindow>();
}

// Gives null for a window of another implementation. The pointer is borrowed and valid as long as
// the window object lives.
QWidget* dropDownWidget(DropDownWindow& window) {
  auto* qt = dynamic_cast<QtDropDownWindow*>(&window);
  return qt != nullptr ? qt->widget() : nullptr;
}

std::shared_ptr<MainWindow> makeQtMainWindow() { return std::make_shared<QtMainWindow>(); }

MainWindowWidgets mainWindowWidgets(MainWindow& window) {
  auto* qt = dynamic_cast<QtMainWindow*>(&window);
  // Another implementation of MainWindow gives a struct of null pointers, so callers check before
  // use.
  if (qt == nullptr) return {};
  MainWidget& w = qt->widget();
  return {&w, w.upload, w.download, w.loadingMask, w.loadingMaskImageView};
}

}  // namespace ui
