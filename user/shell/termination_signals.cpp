/*
 * Turns SIGTERM and SIGINT into calls of a callback on an ordinary thread, which is free of the
 * limits on code in a signal handler. install must have blocked both signals first, since one left
 * unblocked in some thread can take its default action instead of waiting for the descriptor. The
 * destructor writes to the eventfd to end the endless poll, and joins the thread before closing
 * the descriptors it uses.
 */
#include "user/shell/termination_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "user/portal/dv_rest_client.h"

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void TerminationSignals::install() {
  ignorePipeAndHangupSignals();
  const sigset_t held = terminationSet();
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

TerminationSignals::TerminationSignals(std::function<void()> terminate)
    : terminate_(std::move(terminate)) {
  const sigset_t set = terminationSet();
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    // Saved because close may overwrite errno. The destructor does not run when a constructor
    // throws, so the first descriptor is closed here.
    const int error = errno;
    ::close(signalFd_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  thread_ = std::thread([this] { watch(); });
}

TerminationSignals::~TerminationSignals() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(signalFd_);
  ::close(wakeFd_);
}

void TerminationSignals::watch() {
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the signal: when both are ready, the thread ends without calling terminate_.
    if (fds[0].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) terminate_();
  }
}
