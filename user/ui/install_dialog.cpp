/*
 * Runs one reusable window through showings that each end in a single answer. A showing copies the
 * callbacks set beforehand, fills the spec and hands the view closures that lead back here; both
 * buttons then meet in answer(), which runs the matching copy and closes the view. The open flag
 * ties these steps together: it decides whether an answer still counts and whether the view may be
 * closed.
 */
#include "user/ui/install_dialog.h"

#include <utility>

#include "user/ui/gui_texts.h"

namespace ui {

InstallDialog::InstallDialog(std::shared_ptr<CustomDialog> view,
                             std::shared_ptr<DesktopOpener> opener, bool allowHttpLinks)
    : view_(std::move(view)),
      opener_(std::move(opener)),
      allowHttpLinks_(allowHttpLinks),
      logger_(logger::getLogger("InstallDialog")) {}

// Changes only the pair for later showings; an open one keeps the copies it took when it was
// shown.
void InstallDialog::setButtonCallbacks(std::function<void()> submit, std::function<void()> cancel) {
  submitBtnCallback_ = std::move(submit);
  cancelBtnCallback_ = std::move(cancel);
}

void InstallDialog::showWithMessageLabelText(const std::string& message,
                                             const std::string& submitText,
                                             const std::optional<std::string>& cancelText,
                                             const std::string& urlText, const std::string& urlLink,
                                             bool displayWarnIcon) {
  // The showing replaced here never had its answer: it gets "cancel".
  if (isWindowOpen_) answer(false);
  isWindowOpen_ = true;
  shownSubmit_ = submitBtnCallback_;
  shownCancel_ = cancelBtnCallback_;
  if (displayWarnIcon) caution_ = true;
  spec_ = CustomDialogSpec{};
  spec_.title = gui_texts::kDialogTitle;
  spec_.message = message;
  spec_.submitText = submitText;
  spec_.cancelText = cancelText;
  spec_.cautionIcon = caution_;
  if (!urlText.empty() && !urlLink.empty()) {
    urlLink_ = urlLink;
    spec_.linkText = urlText;
    spec_.linkUrl = urlLink;
  }
  if (!view_) return;
  // Weak, because this dialog owns the view: a strong capture kept by the view would hold both
  // alive forever. It needs the dialog to be owned by a shared_ptr; otherwise lock() fails and
  // clicks do nothing.
  std::weak_ptr<InstallDialog> weak = weak_from_this();
  CustomDialog::Callbacks callbacks;
  callbacks.submit = [weak] {
    if (auto self = weak.lock()) self->submitButtonClicked();
  };
  callbacks.cancel = [weak] {
    if (auto self = weak.lock()) self->cancelButtonClicked();
  };
  callbacks.link = [weak] {
    if (auto self = weak.lock()) self->linkClick();
  };
  view_->show(spec_, std::move(callbacks));
}

void InstallDialog::bringToFront() {
  if (isWindowOpen_ && view_) view_->bringToFront();
}

void InstallDialog::submitButtonClicked() { answer(true); }

void InstallDialog::cancelButtonClicked() { answer(false); }

void InstallDialog::answer(bool submit) {
  if (!isWindowOpen_) return;
  // Cleared before the callback and the close, so a cancel reported by either finds no open
  // showing and is ignored.
  isWindowOpen_ = false;
  std::function<void()> callback = submit ? std::move(shownSubmit_) : std::move(shownCancel_);
  // A moved-from std::function has no specified content, and the callback not chosen still holds
  // its captures, so both are emptied.
  shownSubmit_ = nullptr;
  shownCancel_ = nullptr;
  if (callback) callback();
  // The callback may have started another showing in the same view; the flag is then true again
  // and the view must stay up.
  if (!isWindowOpen_ && view_) view_->close();
}

void InstallDialog::linkClick() {
  // A click on the link is no answer: the showing stays open whichever branch is taken.
  if (isOpenableWebAddress(urlLink_, allowHttpLinks_)) {
    if (opener_) opener_->open(urlLink_);
  } else if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("link not opened, only https addresses are: ", urlLink_);
  }
  if (eventNotifier_)
    eventNotifier_->notify(UserCommandMessage(UserCommandType::GUI_LEARN_MORE_CLICK_EVENT));
}

}  // namespace ui
