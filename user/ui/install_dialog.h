#pragma once
// The application's own alert window with an optional link line: the install
// prompt, the check-for-update result and update errors. One per process,
// reused; the update control fills it and sets what its buttons do.
//
// Every showing ends in exactly one of its callbacks: a button, or closing
// the window any other way (which counts as cancel), or being replaced by
// the next showing while still open (also cancel). So a request waiting for
// the answer always gets one. The link opens only an https address (http
// too when allowed) and is announced on the command bus (type 44) in any
// case. Main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/module/i_event_notifier.h"
#include "user/ui/desktop_opener.h"
#include "user/ui/screen.h"

namespace ui {

class InstallDialog : public std::enable_shared_from_this<InstallDialog> {
 public:
  InstallDialog(std::shared_ptr<CustomDialog> view, std::shared_ptr<DesktopOpener> opener,
                bool allowHttpLinks = false);

  void setEventNotifier(std::shared_ptr<IEventNotifier> notifier) {
    eventNotifier_ = std::move(notifier);
  }
  // The next showing's callbacks. Set while a showing is still open, the
  // open one is answered "cancel" first.
  void setButtonCallbacks(std::function<void()> submit, std::function<void()> cancel);

  // Without a cancel title the cancel button is hidden; the link line shows
  // when both its text and its address are given. Once set, the caution
  // icon stays for later showings.
  void showWithMessageLabelText(const std::string& message, const std::string& submitText,
                                const std::optional<std::string>& cancelText,
                                const std::string& urlText, const std::string& urlLink,
                                bool displayWarnIcon);

  bool isOpen() const { return isWindowOpen_; }
  void bringToFront();

  // The view's reports.
  void submitButtonClicked();
  void cancelButtonClicked();
  void linkClick();

  const CustomDialogSpec& shownSpec() const { return spec_; }

 private:
  void answer(bool submit);

  std::shared_ptr<CustomDialog> view_;
  std::shared_ptr<DesktopOpener> opener_;
  const bool allowHttpLinks_;
  std::shared_ptr<IEventNotifier> eventNotifier_;
  std::shared_ptr<logger::logger> logger_;
  std::function<void()> submitBtnCallback_;
  std::function<void()> cancelBtnCallback_;
  // The callbacks of the showing on screen, until one of them runs.
  std::function<void()> shownSubmit_;
  std::function<void()> shownCancel_;
  std::string urlLink_;
  CustomDialogSpec spec_;
  bool isWindowOpen_ = false;
  bool caution_ = false;
};

}  // namespace ui
