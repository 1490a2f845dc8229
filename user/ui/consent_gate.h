#pragma once
// The one gate that every question letting files move or allowing a folder
// passes: a link's transfer and set-up questions, a page's file and folder
// warnings and its end of a subscription, and the chooser of "Confirm its
// folder...". Its rules hold for all of them at once, whoever asks:
//
// - One question at a time. Another asker is refused at once with its
//   reason (link_question_keys.h): the same link's or page's with "of this
//   link"/"of this page", any other with "Another link or page has a
//   question open"; a request already put to the user is not put again.
// - An asker the user refused backs off: after the second refusal in a row
//   a link's session or a page's site is not asked again for a while
//   (Timing::firstPause, twice as long after each further refusal, at most
//   Timing::longestPause); its requests meanwhile are refused, saying so.
//   Only what the refused asker itself controls waits: every link shares its
//   push service, so a link is its own session and never stands for
//   another; a page is its site, its origin compared in its normal form.
//   The first refusal costs nothing (Enter refuses, and a deliberate second
//   try follows it often); a "yes" or a long quiet wipes the slate.
// - Every question's refusal is its default, and it takes no key or click
//   until the keyboard and the pointer have been still over it for
//   Timing::inputPause: a key meant for another window, or for the question
//   that just closed, cannot answer it.
// - The choosers whose pick lets files move or allows a folder are
//   questions of the gate too; a drop zone opens only while no question is
//   open (busy).
//
// Any thread; what a question shows is the caller's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "user/messaging/recent_pages.h"
#include "user/ui/screen.h"

namespace ui {

class ConsentGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Timing {
    std::chrono::milliseconds inputPause{1500};
    std::chrono::seconds firstPause{10};
    std::chrono::seconds longestPause{300};
    // Refusals this long ago no longer count.
    std::chrono::seconds forgetAfter{900};
  };

  struct Asker {
    enum class Kind { link, page, user } kind = Kind::user;
    std::string site;     // a link's push service host, a page's origin
    // The link's or page's session: for a link, the connection it came on
    // where known (MessagingService::pageKey), which no link chooses.
    std::string session;
  };

  enum class Answer {
    agreed,
    refused,     // by the user: Cancel, Escape, the window closed
    unanswered,  // nobody could answer (no screen)
  };

  ConsentGate();
  explicit ConsentGate(Timing timing, Clock clock = std::chrono::steady_clock::now);

  // True when the question of `asker` about `request` (its message id;
  // empty for none) may open now: the gate is then held until close. False
  // with `refusal` saying why.
  bool open(const Asker& asker, const std::string& request, std::string& refusal);
  // The question open is answered; the gate is free again.
  void close(const Asker& asker, Answer answer);
  // Whether a question is open now, and then why `asker` could not open one.
  bool busy(const Asker& asker, std::string& refusal);

  // `origin` in the form that names one site once: scheme and host in lower
  // case, without a trailing dot or the scheme's default port.
  static std::string normalOrigin(const std::string& origin);

  // The question's window as the rules want it: its last button (the
  // refusal) the default, and no input for its first moment.
  void guard(AlertSpec& alert) const;
  void guard(OpenPanelSpec& panel) const;

 private:
  static std::string identity(const Asker& asker);
  static std::string siteOf(const Asker& asker);
  // Whether a question is open, and the refusal of `asker`; under mutex_.
  bool busyFor(const Asker& asker, std::string& refusal) const;
  // Why the site must wait, or nothing; under mutex_.
  const char* backingOff(const Asker& asker, std::chrono::steady_clock::time_point now);

  struct Refusals {
    unsigned inARow = 0;
    std::chrono::steady_clock::time_point last{};
  };

  const Timing timing_;
  const Clock clock_;
  std::mutex mutex_;
  std::optional<Asker> open_;
  // The latest requests put to the user, and the sites' refusals.
  static constexpr std::size_t kKept = 1000;
  messaging::RecentPages<std::string, bool> asked_{kKept};
  messaging::RecentPages<std::string, Refusals> refusals_{kKept};
};

}  // namespace ui
