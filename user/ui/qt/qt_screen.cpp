#include "user/ui/qt/qt_screen.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cstdlib>

#include "platform/display.h"
#include "user/ui/alert_layout.h"
#include "user/ui/drop_zone_controller.h"
#include "user/ui/qt/qt_views.h"

namespace ui {

namespace {

std::uint32_t modifierFlags(Qt::KeyboardModifiers held) {
  std::uint32_t flags = 0;
  if (held & Qt::ShiftModifier) flags |= modifiers::kShift;
  if (held & Qt::ControlModifier) flags |= modifiers::kControl;
  if (held & Qt::AltModifier) flags |= modifiers::kOption;
  if (held & Qt::MetaModifier) flags |= modifiers::kCommand;
  return flags;
}

QString text(const std::string& value) { return QString::fromStdString(value); }

// The alert window: its parts placed by the alert layout, so it sizes itself
// to its message. Closing it any other way than its buttons is its cancel.
class AlertWindow : public QDialog {
 public:
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (onClose) onClose();
    QDialog::closeEvent(event);
  }
  void reject() override {
    if (onClose) onClose();
    QDialog::reject();
  }
};

class QtCustomDialog : public CustomDialog {
 public:
  QtCustomDialog() {
    window_.setObjectName("brevantoAlertWindow");
    window_.setWindowFlag(Qt::WindowStaysOnTopHint);
    icon_ = new QLabel(&window_);
    icon_->setObjectName("icon");
    // Its top level with the message's, as the layout places them.
    icon_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    message_ = new QLabel(&window_);
    message_->setObjectName("message");
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    link_ = new QPushButton(&window_);
    link_->setObjectName("link");
    link_->setFlat(true);
    link_->setCursor(Qt::PointingHandCursor);
    link_->setStyleSheet("QPushButton { color: blue; border: none; text-align: left; padding: 0; }");
    cancel_ = new QPushButton(&window_);
    cancel_->setObjectName("cancel");
    submit_ = new QPushButton(&window_);
    submit_->setObjectName("submit");
    submit_->setDefault(true);
    QObject::connect(submit_, &QPushButton::clicked, &window_,
                     [this] { press(callbacks_.submit); });
    QObject::connect(cancel_, &QPushButton::clicked, &window_,
                     [this] { press(callbacks_.cancel); });
    QObject::connect(link_, &QPushButton::clicked, &window_, [this] {
      std::function<void()> link = callbacks_.link;
      if (link) link();
    });
    window_.onClose = [this] {
      if (open_) press(callbacks_.cancel);
    };
  }

  void show(const CustomDialogSpec& spec, Callbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    window_.setWindowTitle(text(spec.title));
    if (spec.cautionIcon) caution_ = true;
    icon_->setPixmap(QApplication::style()
                         ->standardIcon(caution_ ? QStyle::SP_MessageBoxWarning
                                                 : QStyle::SP_MessageBoxInformation)
                         .pixmap(kIconSide, kIconSide));
    message_->setText(text(spec.message));
    message_->setTextFormat(Qt::PlainText);
    submit_->setText(text(spec.submitText));
    cancel_->setVisible(spec.cancelText.has_value());
    if (spec.cancelText) cancel_->setText(text(*spec.cancelText));
    const bool linked = !spec.linkText.empty() && !spec.linkUrl.empty();
    link_->setVisible(linked);
    if (linked) link_->setText(text(spec.linkText));
    layOut(linked);
    open_ = true;
    window_.show();
    window_.raise();
    window_.activateWindow();
  }

  void bringToFront() override {
    if (!open_) return;
    window_.show();
    window_.raise();
    window_.activateWindow();
  }
  void close() override {
    open_ = false;
    window_.hide();
  }
  bool isOpen() const override { return open_; }

  QDialog& window() { return window_; }

 private:
  static constexpr int kIconSide = 64;
  static constexpr int kIconX = 20;
  static constexpr int kLabelX = 104;

  // Qt places from the top left; the layout counts from the bottom left.
  static QPoint topLeft(const LayoutPoint& p, double height, double windowHeight) {
    return QPoint(static_cast<int>(p.x), static_cast<int>(windowHeight - p.y - height));
  }

  void layOut(bool linked) {
    const QRect measured = QFontMetrics(message_->font())
                               .boundingRect(QRect(0, 0, static_cast<int>(alert_layout::kMaxMessageWidth),
                                                   100000),
                                             Qt::TextWordWrap, message_->text());
    AlertMeasures m;
    m.labelX = kLabelX;
    m.message = {static_cast<double>(measured.width()), static_cast<double>(measured.height())};
    m.logoX = kIconX;
    m.logoHeight = kIconSide;
    submit_->adjustSize();
    cancel_->adjustSize();
    m.submit = {static_cast<double>(submit_->width()), static_cast<double>(submit_->height())};
    m.cancel = {static_cast<double>(cancel_->width()), static_cast<double>(cancel_->height())};
    m.cancelShown = !cancel_->isHidden();
    if (linked) {
      link_->adjustSize();
      m.linkHeight = link_->height();
    }
    const AlertLayout l = layoutAlert(m);
    const double h = l.window.height;
    window_.setFixedSize(static_cast<int>(l.window.width), static_cast<int>(h));
    message_->setGeometry(QRect(topLeft(l.label, l.labelSize.height, h),
                                QSize(static_cast<int>(l.labelSize.width) + 1,
                                      static_cast<int>(l.labelSize.height))));
    icon_->setGeometry(QRect(topLeft(l.logo, kIconSide, h), QSize(kIconSide, kIconSide)));
    submit_->move(topLeft(l.submit, m.submit.height, h));
    cancel_->move(topLeft(l.cancel, m.cancel.height, h));
    if (linked) link_->move(topLeft(l.link, m.linkHeight, h));
  }

  void press(const std::function<void()>& callback) {
    open_ = false;
    // A copy: the callback may show the dialog again.
    std::function<void()> run = callback;
    if (run) run();
    if (!open_) window_.hide();
  }

  AlertWindow window_;
  QLabel* icon_;
  QLabel* message_;
  QPushButton* link_;
  QPushButton* submit_;
  QPushButton* cancel_;
  Callbacks callbacks_;
  bool open_ = false;
  bool caution_ = false;
};

// The picture a drop zone shows: a sheet of paper, blue while a drag is
// over the zone.
QPixmap dropImage(const std::string& name, int side) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dragged = name == "files_dragged";
  const QColor ink = dragged ? QColor(0x78, 0xd3, 0xff) : QColor(0x8a, 0x8a, 0x8a);
  painter.setPen(QPen(ink, side / 24.0));
  painter.setBrush(dragged ? QColor(0xe8, 0xf7, 0xff) : Qt::white);
  const double w = side * 0.55;
  const double h = side * 0.7;
  const QRectF back(side * 0.3, side * 0.1, w, h);
  const QRectF front(side * 0.15, side * 0.2, w, h);
  painter.drawRoundedRect(back, side / 20.0, side / 20.0);
  painter.drawRoundedRect(front, side / 20.0, side / 20.0);
  for (int line = 1; line <= 3; ++line) {
    const double y = front.top() + front.height() * line / 4.0;
    painter.drawLine(QPointF(front.left() + w * 0.2, y), QPointF(front.right() - w * 0.2, y));
  }
  return pixmap;
}

class DropWindow : public QWidget {
 public:
  DropZone::Events events;
  bool dragSeen = false;
  bool closedReported = false;

  DropWindow() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("brevantoDropZone");
    setAcceptDrops(true);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
  }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override {
    dragSeen = true;
    const QByteArray list = event->mimeData()->data("text/uri-list");
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (events.entered) events.entered(pathsFromUriList(list.toStdString()));
  }
  void dragMoveEvent(QDragMoveEvent* event) override {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  }
  void dragLeaveEvent(QDragLeaveEvent*) override {
    if (events.exited) events.exited();
  }
  void dropEvent(QDropEvent* event) override {
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (events.ended) events.ended();
  }
  bool event(QEvent* event) override {
    // Where the design watched for a click elsewhere: focus leaving the zone,
    // or the pointer leaving it, before any drag came.
    if ((event->type() == QEvent::WindowDeactivate || event->type() == QEvent::Leave) &&
        !dragSeen && isVisible() && events.outside) {
      events.outside();
    }
    return QWidget::event(event);
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    if (closedReported) return;
    closedReported = true;
    // After this event: the owner may let go of the zone in its answer.
    std::function<void()> closed = events.closed;
    if (closed) QMetaObject::invokeMethod(this, [closed] { closed(); }, Qt::QueuedConnection);
  }
};

class QtDropZone : public DropZone {
 public:
  QtDropZone() {
    window_ = std::make_unique<DropWindow>();
    image_ = new QLabel(window_.get());
    image_->setObjectName("image");
    image_->setAlignment(Qt::AlignCenter);
    label_ = new QLabel(window_.get());
    label_->setObjectName("label");
    label_->setAlignment(Qt::AlignCenter);
    QFont font = label_->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    label_->setFont(font);
    or_ = new QLabel(QObject::tr("or"), window_.get());
    or_->setObjectName("or");
    or_->setAlignment(Qt::AlignCenter);
    select_ = new QPushButton(QObject::tr("Select files"), window_.get());
    select_->setObjectName("selectFiles");
    close_ = new QPushButton(QString::fromUtf8("\u00d7"), window_.get());
    close_->setObjectName("close");
    close_->setFlat(true);
    close_->setFixedSize(24, 24);
    QObject::connect(select_, &QPushButton::clicked, window_.get(), [this] {
      if (window_->events.pressed) window_->events.pressed(1);
    });
    QObject::connect(close_, &QPushButton::clicked, window_.get(), [this] {
      if (window_->events.pressed) window_->events.pressed(2);
    });
  }

  void show(Kind kind, const StatusItem::Place& anchor, Events events) override {
    kind_ = kind;
    window_->events = std::move(events);
    const bool large = kind == Kind::large;
    const QSize size = large ? QSize(320, 240) : QSize(260, 230);
    window_->setFixedSize(size);
    or_->setVisible(!large);
    select_->setVisible(!large);
    close_->setVisible(!large);
    place(anchor, size);
    window_->show();
    window_->raise();
  }

  void render(const Look& look) override {
    const bool large = kind_ == Kind::large;
    const int side = large ? 120 : 80;
    const int width = window_->width();
    const int top = (large ? 30 : 24) + look.shiftDown;
    image_->setPixmap(dropImage(look.image, side));
    image_->setGeometry((width - side) / 2, top, side, side);
    label_->setText(text(look.label));
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText,
                     QColor(look.labelColour.red, look.labelColour.green, look.labelColour.blue));
    label_->setPalette(palette);
    label_->setGeometry(0, top + side + 8, width, 28);
    or_->setGeometry(0, top + side + 40, width, 20);
    select_->adjustSize();
    select_->move((width - select_->width()) / 2, top + side + 64);
    close_->move(width - close_->width() - 6, 6);
    if (!large) {
      or_->setVisible(look.optionsShown);
      select_->setVisible(look.optionsShown);
    }
  }

  void close() override { window_->hide(); }

  QWidget* window() { return window_.get(); }

 private:
  void place(const StatusItem::Place& anchor, const QSize& size) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    int x = area.right() - size.width() - 8;
    int y = area.top() + 8;
    if (anchor.width > 0 && anchor.height > 0) {
      // Centred below the item, kept on the screen.
      x = anchor.x + anchor.width / 2 - size.width() / 2;
      y = anchor.y + anchor.height + 1;
      x = std::clamp(x, area.left(), std::max(area.left(), area.right() - size.width()));
      if (y + size.height() > area.bottom()) y = anchor.y - size.height() - 1;
    }
    window_->move(x, y);
  }

  Kind kind_ = Kind::large;
  std::unique_ptr<DropWindow> window_;
  QLabel* image_;
  QLabel* label_;
  QLabel* or_;
  QPushButton* select_;
  QPushButton* close_;
};

}  // namespace

void QtMainLoop::run() {
  if (terminating_) return;
  QApplication::exec();
}

void QtMainLoop::terminate() {
  terminating_ = true;
  // quit() ends nested loops (an open modal window's) too.
  QMetaObject::invokeMethod(
      qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void QtMainLoop::wake() {
  // One queued call drains everything posted before it runs.
  if (wakePosted_.exchange(true)) return;
  QMetaObject::invokeMethod(
      &context_,
      [this] {
        wakePosted_ = false;
        runPending([this] { return terminating_.load(); });
      },
      Qt::QueuedConnection);
}

QIcon statusImage(const std::string& name) {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  if (name == "paused") {
    painter.setBrush(QColor(90, 90, 90));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(14, 10, 13, 44, 3, 3);
    painter.drawRoundedRect(37, 10, 13, 44, 3, 3);
  } else if (name == "error") {
    painter.setBrush(QColor(200, 30, 30));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(4, 4, 56, 56);
    painter.setBrush(Qt::white);
    painter.drawRect(28, 14, 8, 24);
    painter.drawRect(28, 44, 8, 8);
  } else {
    painter.setPen(QPen(QColor(20, 110, 200), 6));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(6, 6, 52, 52);
    painter.setBrush(QColor(20, 110, 200));
    painter.setPen(Qt::NoPen);
    const QPoint arrow[3] = {QPoint(32, 14), QPoint(48, 34), QPoint(16, 34)};
    painter.drawPolygon(arrow, 3);
    painter.drawRect(27, 32, 10, 18);
  }
  return QIcon(pixmap);
}

QtStatusItem::QtStatusItem(bool trayAvailable) : menu_(std::make_unique<QMenu>()) {
  if (trayAvailable) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    // Most panels open an item's menu on a left click, which comes as a
    // trigger; the right click's context menu is the toolkit's own.
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason != QSystemTrayIcon::Trigger) return;
                       if (model_) {
                         if (!menu_->isVisible()) menu_->popup(QCursor::pos());
                       } else if (clickAction_) {
                         clickAction_();
                       }
                     });
  }
  QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] {
    if (model_) model_->willOpen(modifierFlags(QGuiApplication::queryKeyboardModifiers()));
  });
  // Queued: a click's entry is triggered after its menu hides, and must
  // still be there.
  QObject::connect(menu_.get(), &QMenu::aboutToHide, menu_.get(), [this] {
    if (!rebuildOwed_) return;
    QMetaObject::invokeMethod(
        menu_.get(),
        [this] {
          if (rebuildOwed_) sync();
        },
        Qt::QueuedConnection);
  });
  setImage("active_01", true);
}

QtStatusItem::~QtStatusItem() {
  if (model_) model_->setChangeListener({});
}

void QtStatusItem::setImage(const std::string& name, bool) {
  imageName_ = name;
  if (tray_) tray_->setIcon(statusImage(name));
  if (tray_ && !tray_->isVisible()) tray_->show();
}

void QtStatusItem::setToolTip(const std::string& text) {
  toolTip_ = QString::fromStdString(text);
  if (tray_) tray_->setToolTip(toolTip_);
}

void QtStatusItem::setMenu(std::shared_ptr<MenuModel> menu) {
  if (model_) model_->setChangeListener({});
  model_ = std::move(menu);
  if (model_) model_->setChangeListener([this] { render(); });
  if (tray_) tray_->setContextMenu(model_ ? menu_.get() : nullptr);
  render();
}

void QtStatusItem::setClickAction(std::function<void()> action) {
  clickAction_ = std::move(action);
}

bool QtStatusItem::isShown() const { return tray_ && tray_->isVisible(); }

StatusItem::Place QtStatusItem::place() const {
  if (!tray_) return {};
  const QRect where = tray_->geometry();
  if (!where.isValid()) return {};
  return {where.x(), where.y(), where.width(), where.height()};
}

void QtStatusItem::render() {
  if (!menu_->isVisible()) {
    sync();
    return;
  }
  // Open: once the work that changes the model is done, so entries it
  // removes and adds back never show half-way.
  if (syncPosted_) return;
  syncPosted_ = true;
  QMetaObject::invokeMethod(
      menu_.get(),
      [this] {
        syncPosted_ = false;
        sync();
      },
      Qt::QueuedConnection);
}

void QtStatusItem::sync() {
  if (!model_) {
    menu_->clear();
    shownActions_.clear();
    rebuildOwed_ = false;
    return;
  }
  const std::vector<MenuItem>& items = model_->items();
  const QList<QAction*> actions = menu_->actions();
  bool sameShape = static_cast<std::size_t>(actions.size()) == items.size();
  for (std::size_t i = 0; sameShape && i < items.size(); ++i)
    sameShape = actions[static_cast<qsizetype>(i)]->isSeparator() == items[i].separator;
  if (sameShape) {
    // In place: an open menu stays open under the user's pointer.
    for (std::size_t i = 0; i < items.size(); ++i)
      fill(*actions[static_cast<qsizetype>(i)], items[i], i);
    rebuildOwed_ = false;
    return;
  }
  if (menu_->isVisible()) {
    // Rebuilt once it closes; until then its entries do what they show.
    rebuildOwed_ = true;
    return;
  }
  rebuildOwed_ = false;
  menu_->clear();
  shownActions_.assign(items.size(), {});
  for (std::size_t index = 0; index < items.size(); ++index) {
    const MenuItem& item = items[index];
    QAction* action = item.separator ? menu_->addSeparator() : menu_->addAction(QString());
    fill(*action, item, index);
    if (item.separator) continue;
    // The entry as shown when clicked, run after the click's own event:
    // the action may rebuild this menu, which deletes the QAction whose
    // signal is being sent.
    QObject::connect(action, &QAction::triggered, menu_.get(),
                     [this, model = std::weak_ptr<MenuModel>(model_), index] {
                       if (index >= shownActions_.size() || !shownActions_[index]) return;
                       std::function<void()> run = shownActions_[index];
                       QMetaObject::invokeMethod(
                           menu_.get(),
                           [model, run] {
                             if (model.lock()) run();
                           },
                           Qt::QueuedConnection);
                     });
  }
  menu_->setToolTipsVisible(true);
}

void QtStatusItem::fill(QAction& action, const MenuItem& item, std::size_t index) {
  action.setData(item.tag);
  action.setVisible(!item.hidden);
  if (item.separator) return;
  action.setText(text(item.title));
  action.setToolTip(text(item.toolTip));
  action.setCheckable(item.checked);
  action.setChecked(item.checked);
  action.setEnabled(item.enabled());
  if (index < shownActions_.size()) shownActions_[index] = item.action;
}

namespace {

// A name from outside on a line of its own: never wrapped, cut in the middle
// when wider than its place, so no part of it stands where a line of the
// alert's own would.
class NameLine : public QLabel {
 public:
  NameLine(const QString& name, QWidget* parent) : QLabel(parent), name_(name) {
    setObjectName("brevantoName");
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Read left to right whatever letter the name begins with: its mark
    // stays first and its parts in order.
    setLayoutDirection(Qt::LeftToRight);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setText(name_);
  }

  QSize sizeHint() const override {
    return {fontMetrics().horizontalAdvance(name_), fontMetrics().height()};
  }
  QSize minimumSizeHint() const override { return {0, fontMetrics().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // Cut only when it does not fit: the toolkit's cut measures otherwise
    // and would cut a name that fits whole.
    const int width = contentsRect().width();
    const QString shown = fontMetrics().horizontalAdvance(name_) <= width
                              ? name_
                              : fontMetrics().elidedText(name_, Qt::ElideMiddle, width);
    if (shown != text()) setText(shown);
  }

 private:
  QString name_;
};

// The widest a name line makes the alert: most of the screen, at most 600.
int widestNameLine() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int width = screen != nullptr ? screen->availableGeometry().width() : 800;
  return std::clamp(width - 300, 240, 600);
}

// The tallest the informative lines make the alert: what its message, icon,
// buttons and frame leave of the screen.
int tallestNameLines() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int height = screen != nullptr ? screen->availableGeometry().height() : 600;
  return std::max(120, height - 280);
}

// The informative text as lines of the alert's own, which wrap, and name
// lines, which never do; in place of the box's own informative label.
void showNameLines(QMessageBox& box, const AlertSpec& spec) {
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel");
  if (grid == nullptr || informative == nullptr) return;
  const int index = grid->indexOf(informative);
  if (index < 0) return;
  int row = 0, column = 0, rows = 0, columns = 0;
  grid->getItemPosition(index, &row, &column, &rows, &columns);
  auto* lines = new QWidget(&box);
  lines->setObjectName("brevantoInformative");
  // Placed and lettered as the label it stands for.
  lines->setContentsMargins(informative->contentsMargins());
  lines->setFont(informative->font());
  auto* layout = new QVBoxLayout(lines);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  int widest = 0;
  QStringList own;
  const auto addOwn = [&] {
    if (own.isEmpty()) return;
    auto* label = new QLabel(own.join('\n'), lines);
    label->setObjectName("brevantoText");
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(informative->textInteractionFlags());
    layout->addWidget(label);
    own.clear();
  };
  const QStringList all = text(spec.informativeText).split('\n');
  for (qsizetype i = 0; i < all.size(); ++i) {
    const bool name = std::find(spec.nameLines.begin(), spec.nameLines.end(),
                                static_cast<std::size_t>(i)) != spec.nameLines.end();
    if (!name) {
      own.append(all[i]);
      continue;
    }
    addOwn();
    auto* line = new NameLine(all[i], lines);
    layout->addWidget(line);
    widest = std::max(widest, line->sizeHint().width());
  }
  addOwn();
  const int width = std::min(widest, widestNameLine());
  lines->setMinimumWidth(width);
  informative->hide();
  grid->removeWidget(informative);
  // Names that would make the alert taller than the screen scroll: its
  // message and its buttons stay on the screen.
  const int tall = lines->hasHeightForWidth() ? lines->heightForWidth(std::max(width, 1))
                                              : lines->sizeHint().height();
  if (tall <= tallestNameLines()) {
    grid->addWidget(lines, row, column, rows, columns);
    return;
  }
  auto* scroll = new QScrollArea(&box);
  scroll->setObjectName("brevantoInformativeScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setWidget(lines);
  scroll->setFixedHeight(tallestNameLines());
  scroll->setMinimumWidth(width + scroll->verticalScrollBar()->sizeHint().width());
  grid->addWidget(scroll, row, column, rows, columns);
}

// What a pick allows, above the panel's own parts: a window's title is not
// shown by every desktop.
void showPanelMessage(QFileDialog& panel, const std::string& message) {
  auto* grid = qobject_cast<QGridLayout*>(panel.layout());
  if (grid == nullptr) return;
  struct Placed {
    QLayoutItem* item;
    int row, column, rows, columns;
  };
  std::vector<Placed> placed;
  while (grid->count() > 0) {
    Placed p{};
    grid->getItemPosition(0, &p.row, &p.column, &p.rows, &p.columns);
    p.item = grid->takeAt(0);
    placed.push_back(p);
  }
  auto* label = new QLabel(text(message), &panel);
  label->setObjectName("brevantoPanelMessage");
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  grid->addWidget(label, 0, 0, 1, std::max(1, grid->columnCount()));
  for (const Placed& p : placed) grid->addItem(p.item, p.row + 1, p.column, p.rows, p.columns);
  grid->removeWidget(label);
  grid->addWidget(label, 0, 0, 1, std::max(1, grid->columnCount()));
}

}  // namespace

InputPause::InputPause(QWidget& window, std::chrono::milliseconds pause,
                       std::function<void()> taken)
    : QObject(&window), window_(&window), pause_(pause), taken_(std::move(taken)) {
  for (QDialogButtonBox* box : window.findChildren<QDialogButtonBox*>()) {
    for (QAbstractButton* button : box->buttons()) {
      if (!button->isEnabled()) continue;
      button->setEnabled(false);
      held_.push_back(button);
    }
  }
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { end(); });
  qApp->installEventFilter(this);
  if (window.isVisible()) start();
}

void InputPause::start() {
  if (started_) return;
  started_ = true;
  timer_.start(pause_);
}

void InputPause::end() {
  qApp->removeEventFilter(this);
  taking_ = true;
  for (const QPointer<QAbstractButton>& button : held_) {
    if (button) button->setEnabled(true);
  }
  // The refusal has the focus again, as it had before its button was held.
  if (auto* box = qobject_cast<QMessageBox*>(window_.data()); box && box->defaultButton())
    box->defaultButton()->setFocus();
  if (taken_) taken_();
}

bool InputPause::eventFilter(QObject* watched, QEvent* event) {
  if (taking_ || window_.isNull()) return false;
  if (watched == window_ && event->type() == QEvent::Show) start();
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: break;
    default: return false;
  }
  // Someone is typing or clicking: the question waits until they have
  // stopped for the whole pause, wherever the input went.
  if (started_) timer_.start(pause_);
  // The question's own input, its popups' included, is dropped.
  for (auto* widget = qobject_cast<QWidget*>(watched); widget != nullptr;
       widget = widget->parentWidget()) {
    if (widget == window_) return true;
  }
  if (auto* shown = qobject_cast<QWindow*>(watched)) {
    for (QWindow* w = shown; w != nullptr; w = w->transientParent())
      if (w == window_->windowHandle()) return true;
  }
  return false;
}

RefuseOnEnter::RefuseOnEnter(QFileDialog& panel) : QObject(&panel), panel_(&panel) {
  qApp->installEventFilter(this);
}

RefuseOnEnter::~RefuseOnEnter() { qApp->removeEventFilter(this); }

bool RefuseOnEnter::eventFilter(QObject* watched, QEvent* event) {
  if (panel_.isNull() || event->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != panel_) return false;
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
  // A button the user moved to answers as it says.
  if (qobject_cast<QAbstractButton*>(widget) != nullptr) return false;
  // Enter never picks. A name typed that is a folder is gone into, so the
  // keyboard still finds a folder; with nothing typed, Enter cancels.
  auto* name = panel_->findChild<QLineEdit*>("fileNameEdit");
  const QString typed = name != nullptr ? name->text().trimmed() : QString();
  if (typed.isEmpty()) {
    panel_->reject();
    return true;
  }
  QString path = typed;
  if (path == "~" || path.startsWith("~/")) path = QDir::homePath() + path.mid(1);
  const QFileInfo folder(QDir(panel_->directory()).absoluteFilePath(path));
  if (folder.isDir()) {
    panel_->setDirectory(folder.absoluteFilePath());
    name->clear();
  }
  return true;
}

std::unique_ptr<QMessageBox> makeAlertBox(const AlertSpec& spec) {
  auto box = std::make_unique<QMessageBox>();
  box->setIcon(spec.icon == AlertSpec::Icon::caution ? QMessageBox::Warning
                                                     : QMessageBox::Information);
  box->setText(text(spec.message));
  box->setInformativeText(text(spec.informativeText));
  // Texts carry names from outside: never read as markup.
  box->setTextFormat(Qt::PlainText);
  if (auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel"))
    informative->setTextFormat(Qt::PlainText);
  if (!spec.nameLines.empty()) showNameLines(*box, spec);
  std::vector<std::string> buttons =
      spec.buttons.empty() ? std::vector<std::string>{"OK"} : spec.buttons;
  const std::size_t shown = std::min<std::size_t>(buttons.size(), 3);
  const std::size_t pressedByEnter = spec.defaultButton < shown ? spec.defaultButton : 0;
  for (std::size_t i = 0; i < shown; ++i) {
    QPushButton* button = box->addButton(
        text(buttons[i]), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    button->setProperty("brevantoResponse",
                        static_cast<int>(AlertResponse::first) + static_cast<int>(i));
    if (i == pressedByEnter) box->setDefaultButton(button);
  }
  if (spec.accessoryWidth > 0) {
    // The accessory view only widens the alert: an empty area under the texts.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (grid != nullptr) {
      grid->addItem(new QSpacerItem(spec.accessoryWidth, spec.accessoryHeight, QSizePolicy::Minimum,
                                    QSizePolicy::Minimum),
                    grid->rowCount(), 0, 1, grid->columnCount());
    }
  }
  return box;
}

AlertResponse alertResponseOf(QMessageBox& box) {
  QAbstractButton* clicked = box.clickedButton();
  if (clicked == nullptr) return AlertResponse::closed;
  const QVariant response = clicked->property("brevantoResponse");
  return response.isValid() ? static_cast<AlertResponse>(response.toInt()) : AlertResponse::closed;
}

struct QtScreen::Impl {
  Impl(int& argc, char** argv) {
    // A test's own application is used as it is.
    if (QCoreApplication::instance() == nullptr)
      application = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }

  std::unique_ptr<QApplication> application;
  QtMainLoop loop;
  // The running open panel; main thread.
  std::shared_ptr<QFileDialog*> panel = std::make_shared<QFileDialog*>(nullptr);
  bool trayReported = false;
};

QtScreen::QtScreen(int& argc, char** argv) : impl_(std::make_unique<Impl>(argc, argv)) {}

QtScreen::~QtScreen() = default;

MainLoop& QtScreen::mainLoop() { return impl_->loop; }

bool QtScreen::hasTray() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

std::shared_ptr<StatusItem> QtScreen::createStatusItem() {
  const bool tray = hasTray();
  if (!tray && !impl_->trayReported) {
    impl_->trayReported = true;
    // Fetched here: the screen is made before logging starts.
    auto log = logger::getLogger("QtScreen");
    if (log->isEnabled(logger::INFO))
      log->info("the desktop has no tray: the menu-bar item is not shown");
  }
  return std::make_shared<QtStatusItem>(tray);
}

namespace {

// What a question's window does once it takes answers: a line, naming the
// window as the display knows it, that a person (or a test driving the
// screen) can wait for.
std::function<void()> tellTaken(QWidget& window) {
  return [window = QPointer<QWidget>(&window)] {
    auto log = logger::getLogger("QtScreen");
    if (window && log->isEnabled(logger::INFO)) {
      log->info("the question in window ", static_cast<unsigned long long>(window->winId()),
                " takes answers now");
    }
  };
}

}  // namespace

AlertResponse QtScreen::runAlert(const AlertSpec& spec) {
  std::unique_ptr<QMessageBox> box = makeAlertBox(spec);
  if (spec.inputPause.count() > 0) new InputPause(*box, spec.inputPause, tellTaken(*box));
  auto modal = impl_->loop.beginModal();
  box->exec();
  return alertResponseOf(*box);
}

std::shared_ptr<CustomDialog> QtScreen::createCustomDialog() {
  return std::make_shared<QtCustomDialog>();
}

std::shared_ptr<CustomDialog> makeQtCustomDialog() { return std::make_shared<QtCustomDialog>(); }

QWidget* customDialogWindow(CustomDialog& dialog) {
  auto* qt = dynamic_cast<QtCustomDialog*>(&dialog);
  return qt != nullptr ? &qt->window() : nullptr;
}

std::shared_ptr<DropZone> makeQtDropZone() { return std::make_shared<QtDropZone>(); }

QWidget* dropZoneWindow(DropZone& zone) {
  auto* qt = dynamic_cast<QtDropZone*>(&zone);
  return qt != nullptr ? qt->window() : nullptr;
}

SelectionResult QtScreen::runOpenPanel(const OpenPanelSpec& spec) {
  QFileDialog panel(nullptr, text(spec.title), text(spec.directory));
  configureOpenPanel(panel, spec);
  if (spec.inputPause.count() > 0) new InputPause(panel, spec.inputPause, tellTaken(panel));
  SelectionResult result;
  auto modal = impl_->loop.beginModal();
  *impl_->panel = &panel;
  const int answer = panel.exec();
  *impl_->panel = nullptr;
  result.result = openPanelResult(answer);
  if (result.result == SelectionResult::kChosen) {
    for (const QString& path : panel.selectedFiles()) result.paths.push_back(path.toStdString());
  }
  return result;
}

void QtScreen::abortOpenPanel() {
  // Only the panel: an alert or dialog open at the time stays.
  // Held weakly: the screen may be gone when the call runs.
  QMetaObject::invokeMethod(
      qApp,
      [slot = std::weak_ptr<QFileDialog*>(impl_->panel)] {
        auto held = slot.lock();
        if (held && *held != nullptr) static_cast<QDialog*>(*held)->done(kOpenPanelAborted);
      },
      Qt::QueuedConnection);
}

void configureOpenPanel(QFileDialog& panel, const OpenPanelSpec& spec) {
  // The toolkit's own panel, never the desktop's: what holds its input and
  // its Enter works only on widgets of ours.
  panel.setOption(QFileDialog::DontUseNativeDialog, true);
  if (spec.chooseFolders && !spec.chooseFiles) {
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    panel.setFileMode(spec.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  if (!spec.prompt.empty()) panel.setLabelText(QFileDialog::Accept, text(spec.prompt));
  if (!spec.message.empty()) showPanelMessage(panel, spec.message);
  if (spec.refuseOnEnter) {
    new RefuseOnEnter(panel);
    // No completion list: its popup takes Return and keys past the panel's
    // filters, and would pick what it completed.
    if (auto* name = panel.findChild<QLineEdit*>("fileNameEdit")) name->setCompleter(nullptr);
    // Cancel is the default: what Enter on a button nobody moved to presses.
    if (auto* box = panel.findChild<QDialogButtonBox*>()) {
      for (QAbstractButton* button : box->buttons()) {
        if (auto* push = qobject_cast<QPushButton*>(button)) {
          const bool cancel = box->buttonRole(button) == QDialogButtonBox::RejectRole;
          push->setAutoDefault(cancel);
          push->setDefault(cancel);
        }
      }
    }
  }
}

std::uint32_t openPanelResult(int answer) {
  if (answer == QDialog::Accepted) return SelectionResult::kChosen;
  if (answer == QDialog::Rejected) return SelectionResult::kCancelled;
  return 0;
}

std::shared_ptr<DropZone> QtScreen::createDropZone() { return std::make_shared<QtDropZone>(); }

std::shared_ptr<DropDownWindow> QtScreen::createDropDownWindow() { return makeQtDropDownWindow(); }

std::shared_ptr<MainWindow> QtScreen::createMainWindow() { return makeQtMainWindow(); }

bool QtScreen::openLocation(const std::string& location) {
  const QUrl url = QUrl::fromUserInput(text(location));
  return url.isValid() && QDesktopServices::openUrl(url);
}

bool displayAvailable() { return platform::displayAvailable(); }

}  // namespace ui

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: allocations the font, X and bus libraries under Qt keep
// for the life of the process are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libdbus\nleak:libxcb\nleak:libX11\nleak:libglib\n";
}
#endif
