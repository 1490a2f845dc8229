#include "user/ui/consent_gate.h"

#include <algorithm>

#include "user/messaging/link_question_keys.h"

namespace ui {

ConsentGate::ConsentGate() : ConsentGate(Timing{}) {}

ConsentGate::ConsentGate(Timing timing, Clock clock) : timing_(timing), clock_(std::move(clock)) {}

std::string ConsentGate::siteOf(const Asker& asker) {
  // A line feed ends no host name and no origin a page's handshake accepted.
  switch (asker.kind) {
    case Asker::Kind::link: return "link\n" + asker.site;
    case Asker::Kind::page: return "page\n" + asker.site;
    case Asker::Kind::user: break;
  }
  return "user\n";
}

std::string ConsentGate::identity(const Asker& asker) {
  return siteOf(asker) + "\n" + asker.session;
}

const char* ConsentGate::backingOff(const Asker& asker, std::chrono::steady_clock::time_point now) {
  if (asker.kind == Asker::Kind::user) return nullptr;
  const Refusals* refusals = refusals_.find(siteOf(asker));
  if (refusals == nullptr || refusals->inARow < 2) return nullptr;
  auto pause = std::chrono::duration_cast<std::chrono::seconds>(timing_.firstPause);
  for (unsigned n = 2; n < refusals->inARow && pause < timing_.longestPause; ++n) pause *= 2;
  pause = std::min(pause, timing_.longestPause);
  if (now >= refusals->last + pause) return nullptr;
  return asker.kind == Asker::Kind::link ? link_question::kLinkRefusedLately
                                         : link_question::kPageRefusedLately;
}

bool ConsentGate::open(const Asker& asker, const std::string& request, std::string& refusal) {
  const auto now = clock_();
  const std::string who = identity(asker);
  std::lock_guard<std::mutex> lock(mutex_);
  if (const char* why = backingOff(asker, now)) {
    refusal = why;
    return false;
  }
  if (open_) {
    if (open_->kind == Asker::Kind::user) {
      refusal = link_question::kOwnQuestionOpen;
    } else if (identity(*open_) == who) {
      refusal = asker.kind == Asker::Kind::page ? link_question::kPageQuestionOpen
                                                : link_question::kAnotherQuestionOpen;
    } else {
      refusal = link_question::kQuestionOpen;
    }
    return false;
  }
  if (!request.empty()) {
    bool& asked = asked_.use(who + "\n" + request);
    if (asked) {
      refusal = link_question::kAskedAlready;
      return false;
    }
    asked = true;
  }
  open_ = asker;
  return true;
}

void ConsentGate::close(const Asker& asker, Answer answer) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_ && identity(*open_) == identity(asker)) open_.reset();
  if (asker.kind == Asker::Kind::user) return;
  const std::string site = siteOf(asker);
  switch (answer) {
    case Answer::agreed: refusals_.take(site); break;
    case Answer::refused: {
      Refusals& refusals = refusals_.use(site);
      if (now - refusals.last >= timing_.forgetAfter) refusals.inARow = 0;
      ++refusals.inARow;
      refusals.last = now;
      break;
    }
    case Answer::unanswered: break;
  }
}

void ConsentGate::guard(AlertSpec& alert) const {
  if (!alert.buttons.empty()) alert.defaultButton = alert.buttons.size() - 1;
  alert.inputPause = timing_.inputPause;
}

void ConsentGate::guard(OpenPanelSpec& panel) const {
  panel.refuseOnEnter = true;
  panel.inputPause = timing_.inputPause;
}

}  // namespace ui
