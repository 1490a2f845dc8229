/*
 * Sleeps in poll on two descriptors: a signalfd that reports the held stop signals, and an eventfd
 * that other threads write to. post and terminate first change the state under mutex_ and then
 * wake the loop, so the queue and the flag carry the meaning and the eventfd only ends the sleep.
 * run checks that state before each sleep.
 */
#include "client/main_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

void MainLoop::installTerminationSignalHandler() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  const sigset_t held = stopSignals();
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

sigset_t MainLoop::stopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  // Ctrl-C in a terminal takes the same ordered stop.
  sigaddset(&stop, SIGINT);
  return stop;
}

MainLoop::MainLoop() {
  const sigset_t stop = stopSignals();
  signalFd_ = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    // close may change errno, so the value is kept first. The destructor does not run when a
    // constructor throws, so signalFd_ has to be closed here.
    const int error = errno;
    close(signalFd_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
}

MainLoop::~MainLoop() {
  close(signalFd_);
  close(wakeFd_);
}

void MainLoop::wake() {
  const std::uint64_t one = 1;
  // A full counter still wakes the loop.
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

void MainLoop::post(Notification notification) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(notification);
  }
  wake();
}

void MainLoop::terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    terminating_ = true;
  }
  wake();
}

void MainLoop::run(const std::function<void(Notification)>& handle) {
  for (;;) {
    std::vector<Notification> ready;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (terminating_) return;
      // Swapped out so that handle runs without the mutex and may itself call post or terminate.
      ready.swap(posted_);
    }
    for (Notification notification : ready) handle(notification);
    // Handlers take time and may post more, so the flag and queue are looked at again before
    // sleeping.
    if (!ready.empty()) continue;
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading sets the counter back to zero; left unread, it would make every later poll return
      // at once.
      [[maybe_unused]] const ssize_t n = read(wakeFd_, &count, sizeof count);
    }
  }
}
