// brevanto-link-emulator: joins two TUN devices into one emulated link with a
// rate, a one-way delay, random loss and a queue per direction. The kernel here
// has no netem, so real lossy, long links are made with this program instead
// (scripts/link-emulator puts each device into a network namespace of its own).
//
// A packet read from one device waits in that direction's queue (tail drop
// when the queue holds more than its size in bytes), is serialised at the
// direction's rate, lost with the direction's probability, and written to the
// other device after the delay. One thread, poll on both devices.

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

struct Direction {
  // Settings.
  double rate_bps = 0;  // bits per second; 0 = no limit
  int64_t delay_ns = 0;
  double loss = 0;  // 0 .. 1
  int64_t queue_bytes = 1 << 20;
  // State.
  struct Packet {
    int64_t due_ns;  // when it leaves the far end
    std::vector<uint8_t> bytes;
  };
  std::deque<Packet> in_flight;
  int64_t link_free_ns = 0;  // when the last accepted packet is fully serialised
  uint64_t received = 0, sent = 0, lost = 0, queue_drops = 0;
};

// Bytes still waiting to be serialised at time now.
int64_t backlog_bytes(const Direction& d, int64_t now) {
  if (d.rate_bps <= 0 || d.link_free_ns <= now) return 0;
  return (int64_t)((double)(d.link_free_ns - now) * d.rate_bps / 8e9);
}

void accept_packet(Direction& d, const uint8_t* bytes, size_t length, std::mt19937_64& random) {
  int64_t now = now_ns();
  d.received++;
  if (backlog_bytes(d, now) + (int64_t)length > d.queue_bytes) {
    d.queue_drops++;
    return;
  }
  int64_t start = d.link_free_ns > now ? d.link_free_ns : now;
  int64_t serialise = d.rate_bps > 0 ? (int64_t)((double)length * 8e9 / d.rate_bps) : 0;
  d.link_free_ns = start + serialise;
  // Loss happens on the wire: the packet still took its time on the link.
  if (d.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random) < d.loss) {
    d.lost++;
    return;
  }
  d.in_flight.push_back({d.link_free_ns + d.delay_ns, std::vector<uint8_t>(bytes, bytes + length)});
}

// Writes every packet that is due; the time of the next one, or -1.
int64_t deliver_due(Direction& d, int out_fd) {
  int64_t now = now_ns();
  while (!d.in_flight.empty() && d.in_flight.front().due_ns <= now) {
    const auto& p = d.in_flight.front().bytes;
    // A full device queue on the far side loses the packet, as a link would.
    if (write(out_fd, p.data(), p.size()) == (ssize_t)p.size()) d.sent++;
    d.in_flight.pop_front();
  }
  return d.in_flight.empty() ? -1 : d.in_flight.front().due_ns;
}

int open_tun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct ifreq request;
  memset(&request, 0, sizeof request);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// "200mbit", "1gbit", "512kbit", "1000000" (bits per second).
bool parse_rate(const char* text, double* out) {
  char* end = nullptr;
  double v = strtod(text, &end);
  if (end == text || v < 0) return false;
  std::string unit(end);
  double scale = unit == "" || unit == "bit" ? 1 : unit == "kbit" ? 1e3 : unit == "mbit" ? 1e6
                                             : unit == "gbit" ? 1e9 : -1;
  if (scale < 0) return false;
  *out = v * scale;
  return true;
}

// "50ms", "1.5ms", "200us", "0".
bool parse_delay(const char* text, int64_t* out) {
  char* end = nullptr;
  double v = strtod(text, &end);
  if (end == text || v < 0) return false;
  std::string unit(end);
  double scale = unit == "" || unit == "ms" ? 1e6 : unit == "us" ? 1e3 : unit == "s" ? 1e9 : -1;
  if (scale < 0) return false;
  *out = (int64_t)(v * scale);
  return true;
}

bool parse_number(const char* text, double low, double high, double* out) {
  char* end = nullptr;
  double v = strtod(text, &end);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

void usage(FILE* out = stderr) {
  fprintf(out,
          "usage: brevanto-link-emulator --dev-a NAME --dev-b NAME [settings]\n"
          "settings (both directions, or one with the suffix -ab or -ba):\n"
          "  --rate R     200mbit, 1gbit, 512kbit or bits per second (default: no limit)\n"
          "  --delay D    one-way delay: 50ms, 200us (default 0)\n"
          "  --loss P     random loss in percent, 0 to 100 (default 0)\n"
          "  --queue B    queue size in bytes (default 1048576)\n"
          "  --seed N     seed of the loss pattern (default: random)\n"
          "Prints 'ready' once both devices exist; SIGINT or SIGTERM end it with its counts.\n"
          "  --help, --version  this help; the version\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dev_a, dev_b;
  Direction ab, ba;
  uint64_t seed = std::random_device{}();
  for (int i = 1; i < argc; i++) {
    std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      usage(stdout);
      return 0;
    }
    if (option == "--version") {
      printf("brevanto-link-emulator %s\n", BREVANTO_VERSION);
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const char* value = argv[++i];
    std::string name = option, suffix;
    if (option.size() > 3 && (option.ends_with("-ab") || option.ends_with("-ba"))) {
      name = option.substr(0, option.size() - 3);
      suffix = option.substr(option.size() - 2);
    }
    std::vector<Direction*> targets;
    if (suffix != "ba") targets.push_back(&ab);
    if (suffix != "ab") targets.push_back(&ba);
    bool ok = true;
    if (option == "--dev-a") {
      dev_a = value;
    } else if (option == "--dev-b") {
      dev_b = value;
    } else if (option == "--seed") {
      seed = strtoull(value, nullptr, 10);
    } else if (name == "--rate") {
      double v = 0;
      ok = parse_rate(value, &v);
      for (Direction* d : targets) d->rate_bps = v;
    } else if (name == "--delay") {
      int64_t v = 0;
      ok = parse_delay(value, &v);
      for (Direction* d : targets) d->delay_ns = v;
    } else if (name == "--loss") {
      double v = 0;
      ok = parse_number(value, 0, 100, &v);
      for (Direction* d : targets) d->loss = v / 100;
    } else if (name == "--queue") {
      double v = 0;
      ok = parse_number(value, 1500, 1e10, &v);
      for (Direction* d : targets) d->queue_bytes = (int64_t)v;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "brevanto-link-emulator: bad option %s %s\n", option.c_str(), value);
      usage();
      return 2;
    }
  }
  if (dev_a.empty() || dev_b.empty()) {
    usage();
    return 2;
  }
  int fd_a = open_tun(dev_a);
  int fd_b = fd_a < 0 ? -1 : open_tun(dev_b);
  if (fd_a < 0 || fd_b < 0) {
    fprintf(stderr, "brevanto-link-emulator: cannot open TUN device: %s\n", strerror(errno));
    return 1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  printf("ready\n");
  fflush(stdout);

  std::mt19937_64 random(seed);
  std::vector<uint8_t> buffer(65536);
  struct Side {
    int in_fd, out_fd;
    Direction* d;
  } sides[2] = {{fd_a, fd_b, &ab}, {fd_b, fd_a, &ba}};
  while (!g_stop) {
    int64_t next = -1;
    for (Side& s : sides) {
      int64_t due = deliver_due(*s.d, s.out_fd);
      if (due >= 0 && (next < 0 || due < next)) next = due;
    }
    struct pollfd fds[2] = {{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};
    struct timespec wait;
    struct timespec* wait_for = nullptr;
    if (next >= 0) {
      int64_t left = next - now_ns();
      if (left < 0) left = 0;
      wait = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
      wait_for = &wait;
    }
    int n = ppoll(fds, 2, wait_for, nullptr);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; n > 0 && i < 2; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Bounded batch, so that the other direction and due packets keep moving.
      for (int k = 0; k < 64; k++) {
        ssize_t got = read(sides[i].in_fd, buffer.data(), buffer.size());
        if (got <= 0) break;
        accept_packet(*sides[i].d, buffer.data(), (size_t)got, random);
      }
    }
  }
  for (const char* name : {"a->b", "b->a"}) {
    const Direction& d = name[0] == 'a' ? ab : ba;
    printf("%s: received %llu, delivered %llu, lost %llu, queue drops %llu\n", name,
           (unsigned long long)d.received, (unsigned long long)d.sent, (unsigned long long)d.lost,
           (unsigned long long)d.queue_drops);
  }
  return 0;
}
