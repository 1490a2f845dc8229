/*
 * Decides under one mutex whether a question may be shown. open() checks the asker's back-off,
 * then whether a question is already open, then whether the request was put before, and only then
 * takes the gate. close() frees the gate and records the answer, which backingOff reads at the
 * next open(). Refusals are counted under siteOf, while identity tells who holds the gate. Each
 * successful open() needs a close() with the same asker, or the gate stays held.
 */
#include "user/ui/consent_gate.h"

#include <algorithm>
#include <cctype>

#include "user/messaging/link_question_keys.h"

namespace ui {

ConsentGate::ConsentGate() : ConsentGate(Timing{}) {}

ConsentGate::ConsentGate(Timing timing, Clock clock) : timing_(timing), clock_(std::move(clock)) {}

std::string ConsentGate::normalOrigin(const std::string& origin) {
  std::string out;
  out.reserve(origin.size());
  for (const char c : origin) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  const std::size_t hostStart = scheme + 3;
  while (!out.empty() && out.back() == '/') out.pop_back();
  // The port after the host's last ":", unless it ends an IPv6 literal.
  std::size_t colon = out.rfind(':');
  if (colon != std::string::npos && (colon < hostStart || out.find(']', colon) != std::string::npos))
    colon = std::string::npos;
  std::string port = colon == std::string::npos ? std::string() : out.substr(colon + 1);
  std::string host = out.substr(hostStart, colon == std::string::npos ? std::string::npos
                                                                       : colon - hostStart);
  while (!host.empty() && host.back() == '.') host.pop_back();
  const std::string name = out.substr(0, scheme);
  while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
  if ((name == "https" && port == "443") || (name == "http" && port == "80")) port.clear();
  return name + "://" + host + (port.empty() ? std::string() : ":" + port);
}

std::string ConsentGate::siteOf(const Asker& asker) {
  // A line feed ends no host name, session key or origin a page's handshake
  // accepted. A link backs off as its own session: every link shares the
  // push service.
  switch (asker.kind) {
    case Asker::Kind::link: return "link\n" + asker.site + "\n" + asker.session;
    case Asker::Kind::page: return "page\n" + normalOrigin(asker.site);
    case Asker::Kind::user: break;
  }
  return "user\n";
}

std::string ConsentGate::identity(const Asker& asker) {
  // A link's site key already holds its session. A page's does not, so two sessions of one page
  // share their refusals but count as different askers.
  if (asker.kind == Asker::Kind::link) return siteOf(asker);
  return siteOf(asker) + "\n" + asker.session;
}

const char* ConsentGate::backingOff(const Asker& asker, std::chrono::steady_clock::time_point now) {
  if (asker.kind == Asker::Kind::user) return nullptr;
  const Refusals* refusals = refusals_.find(siteOf(asker));
  if (refusals == nullptr || refusals->inARow < 2) return nullptr;
  auto pause = std::chrono::duration_cast<std::chrono::seconds>(timing_.firstPause);
  // With the default timing the pause is 10 s after the second refusal, then 20, 40, 80 and 160,
  // and from the seventh on 300, cut down from 320. The loop stops once the longest pause is
  // reached, so a high count cannot overflow it.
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
  // Both this check and busyFor come before the request is recorded, so a request turned away by
  // either can still be put to the user later.
  if (const char* why = backingOff(asker, now)) {
    refusal = why;
    return false;
  }
  if (busyFor(asker, refusal)) return false;
  if (!request.empty()) {
    // The key includes the asker, so the same message id from another asker is a different
    // request. An empty id is not recorded and can be asked again.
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
  // Only the asker holding the gate frees it. A close from another leaves the open question in
  // place, though the answer still counts for that asker's site.
  if (open_ && identity(*open_) == identity(asker)) open_.reset();
  if (asker.kind == Asker::Kind::user) return;
  const std::string site = siteOf(asker);
  switch (answer) {
    case Answer::agreed: refusals_.take(site); break;
    case Answer::refused: {
      Refusals& refusals = refusals_.use(site);
      // Tested before counting: with the default timing, a refusal 900 s or more after the last
      // one starts again at 1 and causes no pause.
      if (now - refusals.last >= timing_.forgetAfter) refusals.inARow = 0;
      ++refusals.inARow;
      refusals.last = now;
      break;
    }
    // Neither adds a refusal nor clears the earlier ones.
    case Answer::unanswered: break;
  }
}

bool ConsentGate::busyFor(const Asker& asker, std::string& refusal) const {
  if (!open_) return false;
  // The user's own question is named first, whoever asks, so the refusal does not blame a link or
  // page for it.
  if (open_->kind == Asker::Kind::user) {
    refusal = link_question::kOwnQuestionOpen;
  } else if (identity(*open_) == identity(asker)) {
    refusal = asker.kind == Asker::Kind::page ? link_question::kPageQuestionOpen
                                              : link_question::kAnotherQuestionOpen;
  } else {
    refusal = link_question::kQuestionOpen;
  }
  return true;
}

bool ConsentGate::busy(const Asker& asker, std::string& refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  return busyFor(asker, refusal);
}

void ConsentGate::guard(AlertSpec& alert) const {
  // Without buttons the default is left alone, since size() - 1 would wrap around.
  if (!alert.buttons.empty()) alert.defaultButton = alert.buttons.size() - 1;
  alert.inputPause = timing_.inputPause;
}

void ConsentGate::guard(OpenPanelSpec& panel) const {
  panel.refuseOnEnter = true;
  panel.inputPause = timing_.inputPause;
  // What a pick allows stands in the panel, not only in its title.
  if (panel.message.empty()) panel.message = panel.title;
}

}  // namespace ui
