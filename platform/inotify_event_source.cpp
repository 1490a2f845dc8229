/*
 * Turns inotify's byte stream into FolderEvent values and lets another thread end the waiting.
 * wait polls two descriptors, an eventfd for wake and the inotify one, and unpacks one read's
 * worth of records through readEvents. wake touches only the eventfd, so it can run while another
 * thread waits; waits themselves share buffer_ and must not overlap.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/folder_event_source.h"

namespace platform {

namespace {

class InotifyEventSource final : public FolderEventSource {
 public:
  InotifyEventSource() {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
      // Saved because close may overwrite errno. The destructor does not run when a constructor
      // throws, so the first descriptor is closed by hand.
      const int error = errno;
      ::close(inotify_);
      throw std::system_error(error, std::generic_category(), "eventfd");
    }
  }

  ~InotifyEventSource() override {
    ::close(inotify_);
    ::close(wake_);
  }

  InotifyEventSource(const InotifyEventSource&) = delete;
  InotifyEventSource& operator=(const InotifyEventSource&) = delete;

  int addWatch(const std::string& folder, std::uint32_t mask) override {
    // For a folder already watched, the kernel replaces the old mask with this one unless
    // IN_MASK_ADD is set in it.
    const int watch = ::inotify_add_watch(inotify_, folder.c_str(), mask);
    return watch >= 0 ? watch : -errno;
  }

  // Events already queued for the watch can still arrive, and the kernel adds an IN_IGNORED event
  // after the removal.
  void removeWatch(int watch) override { ::inotify_rm_watch(inotify_, watch); }

  Wait wait(std::vector<FolderEvent>& events, int timeoutMs) override {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) return Wait::events;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // The wake counter is never drained, so every later wait ends too.
    if (fds[0].revents != 0) return Wait::woken;
    // Tested after the wake descriptor, so a wake wins over events that are ready at the same
    // time; those stay unread in the kernel.
    if (ready == 0) return Wait::timeout;
    readEvents(events);
    return Wait::events;
  }

  void wake() override {
    const std::uint64_t one = 1;
    // Fails only when the counter is about to overflow, which still wakes.
    [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
  }

 private:
  void readEvents(std::vector<FolderEvent>& events) {
    // The kernel hands over whole records only; what does not fit waits for the next call.
    const ssize_t got = ::read(inotify_, buffer_, sizeof buffer_);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      throw std::system_error(errno, std::generic_category(), "read inotify");
    }
    // Records vary in length. With a header of 16 bytes, the name "a.txt" is padded to 16, so the
    // next record starts 32 bytes further on.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* raw = reinterpret_cast<const inotify_event*>(buffer_ + at);
      FolderEvent event;
      event.watch = raw->wd;
      event.mask = raw->mask;
      event.cookie = raw->cookie;
      // The name is padded with NUL bytes to an aligned length.
      if (raw->len > 0) event.name.assign(raw->name, ::strnlen(raw->name, raw->len));
      events.push_back(std::move(event));
      at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
    }
  }

  int inotify_ = -1;
  int wake_ = -1;
  // Room for a few thousand events per read.
  alignas(inotify_event) char buffer_[64 * 1024];
};

}  // namespace

std::unique_ptr<FolderEventSource> openInotifySource() {
  return std::make_unique<InotifyEventSource>();
}

}  // namespace platform
