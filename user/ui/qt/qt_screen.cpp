#include "user/ui/qt/qt_screen.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdlib>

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

class QtCustomDialog : public CustomDialog {
 public:
  explicit QtCustomDialog(Screen& screen) : screen_(screen) {
    window_.setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(&window_);
    message_ = new QLabel(&window_);
    message_->setWordWrap(true);
    link_ = new QLabel(&window_);
    link_->setTextFormat(Qt::RichText);
    link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    cancel_ = new QPushButton(&window_);
    submit_ = new QPushButton(&window_);
    submit_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(submit_);
    layout->addWidget(message_);
    layout->addWidget(link_);
    layout->addLayout(buttons);
    QObject::connect(submit_, &QPushButton::clicked, &window_,
                     [this] { press(callbacks_.submit); });
    QObject::connect(cancel_, &QPushButton::clicked, &window_,
                     [this] { press(callbacks_.cancel); });
    QObject::connect(link_, &QLabel::linkActivated, &window_, [this](const QString&) {
      screen_.openLocation(url_);
      if (callbacks_.link) callbacks_.link();
    });
  }

  void show(const CustomDialogSpec& spec, Callbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    url_ = spec.linkUrl;
    window_.setWindowTitle(text(spec.title));
    message_->setText(text(spec.message));
    submit_->setText(text(spec.submitText));
    cancel_->setVisible(spec.cancelText.has_value());
    if (spec.cancelText) cancel_->setText(text(*spec.cancelText));
    const bool linked = !spec.linkText.empty() && !spec.linkUrl.empty();
    link_->setVisible(linked);
    if (linked) link_->setText("<a href=\"#\">" + text(spec.linkText).toHtmlEscaped() + "</a>");
    open_ = true;
    window_.adjustSize();
    window_.show();
    window_.raise();
  }

  void bringToFront() override {
    if (!open_) return;
    window_.show();
    window_.raise();
    window_.activateWindow();
  }
  void close() override { window_.hide(); }
  bool isOpen() const override { return open_; }

 private:
  void press(const std::function<void()>& callback) {
    open_ = false;
    // A copy: the callback may show the dialog again.
    std::function<void()> run = callback;
    if (run) run();
    if (!open_) window_.hide();
  }

  Screen& screen_;
  QDialog window_;
  QLabel* message_;
  QLabel* link_;
  QPushButton* submit_;
  QPushButton* cancel_;
  Callbacks callbacks_;
  std::string url_;
  bool open_ = false;
};

class DropArea : public QDialog {
 public:
  std::function<void(std::vector<std::string>, int)> finish;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
  }
  void dropEvent(QDropEvent* event) override {
    std::vector<std::string> paths;
    for (const QUrl& url : event->mimeData()->urls()) {
      if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    }
    event->acceptProposedAction();
    if (finish && !paths.empty()) finish(std::move(paths), DropZone::kSubmit);
  }
};

class QtDropZone : public DropZone {
 public:
  QtDropZone() {
    area_.setAcceptDrops(true);
    area_.setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(&area_);
    label_ = new QLabel(&area_);
    label_->setAlignment(Qt::AlignCenter);
    label_->setMinimumSize(kLargeSide, kLargeSide / 2);
    auto* cancel = new QPushButton(QObject::tr("Cancel"), &area_);
    layout->addWidget(label_);
    layout->addWidget(cancel);
    QObject::connect(cancel, &QPushButton::clicked, &area_, [this] { end({}, kCancel); });
    area_.finish = [this](std::vector<std::string> paths, int button) {
      end(std::move(paths), button);
    };
  }

  void show(Kind kind, const std::string& message, Completion completion) override {
    completion_ = std::move(completion);
    label_->setText(text(message));
    label_->setMinimumSize(kind == Kind::large ? kLargeSide : kPromptSide, kPromptSide / 2);
    area_.show();
    area_.raise();
  }
  void close() override { area_.hide(); }

 private:
  static constexpr int kLargeSide = 360;
  static constexpr int kPromptSide = 240;

  void end(std::vector<std::string> paths, int button) {
    area_.hide();
    Completion done = std::move(completion_);
    completion_ = nullptr;
    if (done) done(std::move(paths), button);
  }

  DropArea area_;
  QLabel* label_;
  Completion completion_;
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
      qApp,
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
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (!model_ && clickAction_ && reason == QSystemTrayIcon::Trigger)
                         clickAction_();
                     });
  }
  QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] {
    if (model_) model_->willOpen(modifierFlags(QGuiApplication::queryKeyboardModifiers()));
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

void QtStatusItem::render() {
  menu_->clear();
  if (!model_) return;
  const std::vector<MenuItem>& items = model_->items();
  for (std::size_t index = 0; index < items.size(); ++index) {
    const MenuItem& item = items[index];
    QAction* action = item.separator ? menu_->addSeparator() : menu_->addAction(text(item.title));
    action->setData(item.tag);
    action->setVisible(!item.hidden);
    if (item.separator) continue;
    action->setToolTip(text(item.toolTip));
    action->setCheckable(item.checked);
    action->setChecked(item.checked);
    action->setEnabled(item.enabled());
    // Queued: the action may rebuild this menu, which deletes the QAction
    // whose signal is being sent.
    QObject::connect(
        action, &QAction::triggered, menu_.get(),
        [model = std::weak_ptr<MenuModel>(model_), index] {
          if (auto held = model.lock()) held->activate(index);
        },
        Qt::QueuedConnection);
  }
  menu_->setToolTipsVisible(true);
}

std::unique_ptr<QMessageBox> makeAlertBox(const AlertSpec& spec) {
  auto box = std::make_unique<QMessageBox>();
  box->setIcon(spec.icon == AlertSpec::Icon::caution ? QMessageBox::Warning
                                                     : QMessageBox::Information);
  box->setText(text(spec.message));
  box->setInformativeText(text(spec.informativeText));
  std::vector<std::string> buttons =
      spec.buttons.empty() ? std::vector<std::string>{"OK"} : spec.buttons;
  for (std::size_t i = 0; i < buttons.size() && i < 3; ++i) {
    QPushButton* button = box->addButton(
        text(buttons[i]), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    button->setProperty("brevantoResponse",
                        static_cast<int>(AlertResponse::first) + static_cast<int>(i));
    if (i == 0) box->setDefaultButton(button);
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

AlertResponse QtScreen::runAlert(const AlertSpec& spec) {
  std::unique_ptr<QMessageBox> box = makeAlertBox(spec);
  auto modal = impl_->loop.beginModal();
  box->exec();
  return alertResponseOf(*box);
}

std::shared_ptr<CustomDialog> QtScreen::createCustomDialog() {
  return std::make_shared<QtCustomDialog>(*this);
}

SelectionResult QtScreen::runOpenPanel(const OpenPanelSpec& spec) {
  QFileDialog panel(nullptr, text(spec.title), text(spec.directory));
  if (spec.chooseFolders && !spec.chooseFiles) {
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    panel.setFileMode(spec.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  if (!spec.prompt.empty()) panel.setLabelText(QFileDialog::Accept, text(spec.prompt));
  SelectionResult result;
  auto modal = impl_->loop.beginModal();
  if (panel.exec() != QDialog::Accepted) {
    result.result = SelectionResult::kCancelled;
    return result;
  }
  for (const QString& path : panel.selectedFiles()) result.paths.push_back(path.toStdString());
  result.result = SelectionResult::kChosen;
  return result;
}

std::shared_ptr<DropZone> QtScreen::createDropZone() { return std::make_shared<QtDropZone>(); }

bool QtScreen::openLocation(const std::string& location) {
  const QUrl url = QUrl::fromUserInput(text(location));
  return url.isValid() && QDesktopServices::openUrl(url);
}

bool displayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace ui

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: allocations the font, X and bus libraries under Qt keep
// for the life of the process are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libdbus\nleak:libxcb\nleak:libX11\nleak:libglib\n";
}
#endif
