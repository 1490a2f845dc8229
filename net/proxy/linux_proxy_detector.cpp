/*
 * Asks a helper program for the proxy of a target and turns its first answer into a Proxy object.
 * detect passes on to detectForUrl, which checks that the URL parses, has systemProxiesForUrl run
 * the helper through runQuery and split its output into lines, lets proxyOf read the first line,
 * and then writes the address as the proxy's URL. lastError_ is reset at the start of each
 * detection and set by the steps that fail. The calling thread blocks until the helper has
 * answered or the bound has passed.
 */
#include "net/proxy/linux_proxy_detector.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "net/rest/url.h"
#include "platform/program_location.h"

extern char** environ;

namespace {

constexpr char kQueryProgram[] = "brevanto-proxy-query";
// More than any list of proxies; a helper that writes more is not trusted.
constexpr std::size_t kMaxOutput = 64 * 1024;

struct QueryOutcome {
  bool finished = false;
  std::string output;
  std::string failure;
};

// Runs the helper for `target` and reads what it writes until it ends or the
// deadline passes; a helper still running then is killed. Every child is reaped.
QueryOutcome runQuery(const std::filesystem::path& program, const std::string& target,
                      std::chrono::steady_clock::time_point deadline) {
  QueryOutcome outcome;
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; a stray copy of
  // the write end would hold back the end of the output. The helper still gets its own end,
  // because the dup2 action below makes a copy without the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.failure = std::string("no pipe: ") + std::strerror(errno);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv needs writable char pointers, hence the local copies. No shell is involved: the target
  // reaches the helper as one argument, whatever characters it holds.
  std::string programText = program.string();
  std::string targetText = target;
  char* argv[] = {programText.data(), targetText.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, programText.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never report the end of the output and each
  // look-up would last until the deadline.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    // posix_spawn returns its error number instead of setting errno. systemProxiesForUrl
    // recognises this case by the words "cannot start", so the two texts must change together.
    outcome.failure = "cannot start " + programText + ": " + std::strerror(spawned);
    return outcome;
  }

  bool ended = false;
  while (!ended && outcome.output.size() <= kMaxOutput) {
    // Worked out anew on each turn, so interrupted calls and output that comes in small pieces
    // cannot stretch the total time. Less than a whole millisecond left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{pipeFds[0], POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Covers the timeout (0) and a failed poll; ended stays false, so the helper is killed below.
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t count = read(pipeFds[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // A read error ends the loop just like the end of the output; the helper's exit status then
    // decides the outcome.
    if (count <= 0) {
      ended = true;
    } else {
      outcome.output.append(buffer, static_cast<std::size_t>(count));
    }
  }
  close(pipeFds[0]);
  // The helper closes its output only when it exits, so after the end of its
  // output this wait is short; otherwise it is stopped now.
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output beyond kMaxOutput also comes this way, because the loop then stops with ended still
  // false.
  if (!ended) {
    outcome.failure = "no answer within the time limit";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.failure = "the look-up failed";
  } else {
    outcome.finished = true;
  }
  return outcome;
}

// Skips empty lines and accepts a last line without a line feed: "a\n\nb" gives "a" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// 1 to 65535, or 0.
std::int32_t portOf(const std::string& text) {
  // Five digits at most keep std::stoi within range; "99999" passes this test and becomes 0 below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int port = std::stoi(text);
  return port <= 65535 ? port : 0;
}

}  // namespace

LinuxProxyDetector::LinuxProxyDetector()
    : LinuxProxyDetector(platform::LinuxProgramLocation().executablePath().parent_path() / kQueryProgram,
                         std::chrono::seconds(10)) {}

LinuxProxyDetector::LinuxProxyDetector(std::filesystem::path queryProgram, std::chrono::milliseconds bound)
    : queryProgram_(std::move(queryProgram)),
      bound_(bound),
      errorMessages_{{kUnknownError, "Unknown core foundation error"},
                     {kPacTimeout, "Timed out while resolving proxy pac URL"}} {}

std::shared_ptr<Proxy::Proxy> LinuxProxyDetector::detect(const std::string& targetUrl) {
  return detectForUrl(targetUrl);
}

std::shared_ptr<Proxy::Proxy> LinuxProxyDetector::detectForUrl(const std::string& targetUrl) {
  lastError_ = 0;
  try {
    rest::url parsed(targetUrl);
  } catch (const std::exception&) {
    lastError_ = kUnknownError;
  }
  if (lastError_ == 0) {
    const std::vector<std::string> answers = systemProxiesForUrl(targetUrl);
    std::shared_ptr<Proxy::Proxy> proxy;
    // Only the first answer is read; later ones are not tried if it turns out to be unusable.
    if (!answers.empty()) proxy = proxyOf(answers.front(), configuredByPac(targetUrl));
    if (!proxy || proxy->getType() == Proxy::Proxy::no_proxy) {
      // A failed look-up arrives here too, with no answers, and its code is cleared: it has been
      // logged already and counts as having no proxy.
      lastError_ = 0;
      return nullptr;
    }
    std::wstring address = proxy->getHostW();
    // An IPv6 host needs its brackets back, or its colons would run into the port: "::1" with port
    // 3128 becomes "[::1]:3128". The protocol is still missing here; getProxy adds it through
    // normalizeUrl.
    if (address.find(L':') != std::wstring::npos) address = L"[" + address + L"]";
    if (proxy->getPort() > 0) address += L":" + std::to_wstring(proxy->getPort());
    proxy->setUrl(address);
    return proxy;
  }
  if (log_->isEnabled(logger::ERROR)) {
    log_->error("Error detecting proxy using ", targetUrl, ", ", errorMessage(lastError_));
  }
  return nullptr;
}

std::vector<std::string> LinuxProxyDetector::systemProxiesForUrl(const std::string& targetUrl) {
  const QueryOutcome outcome = runQuery(queryProgram_, targetUrl, std::chrono::steady_clock::now() + bound_);
  if (!outcome.finished) {
    lastError_ = kUnknownError;
    // A helper that cannot be started is a fault of the installation, not of
    // the settings: worth more than the DEBUG line of an empty result.
    const logger::level level = outcome.failure.rfind("cannot start", 0) == 0 ? logger::WARN : logger::DEBUG;
    if (log_->isEnabled(level)) {
      if (level == logger::WARN) {
        log_->warn("Proxy look-up for ", targetUrl, " failed: ", outcome.failure);
      } else {
        log_->debug("Proxy look-up for ", targetUrl, " failed: ", outcome.failure);
      }
    }
    return {};
  }
  return lines(outcome.output);
}

std::shared_ptr<Proxy::Proxy> LinuxProxyDetector::proxyOf(const std::string& answer, bool fromPac) {
  auto proxy = std::make_shared<Proxy::Proxy>();
  proxy->setType(Proxy::Proxy::no_proxy);
  if (answer == "direct://") return proxy;

  const std::size_t separator = answer.find("://");
  const std::string scheme = separator == std::string::npos ? "" : answer.substr(0, separator);
  std::string authority = separator == std::string::npos ? answer : answer.substr(separator + 3);
  authority = authority.substr(0, authority.find('/'));
  // Credentials are not used, and must not travel on into log lines.
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // Stays as it is when there is no bracket and not exactly one colon: a bare "::1" is all host
  // and has no port.
  std::string host = authority;
  std::string port;
  if (authority.rfind('[', 0) == 0) {
    // An IPv6 address: the host is the address itself, the URL brackets it.
    const std::size_t close = authority.find(']');
    // For "[::1]:3128" the bracket closes at index 4, so the host is "::1" and the port text
    // starts at index 6. Without a closing bracket the host stays empty and the answer is refused
    // below.
    host = close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    if (close != std::string::npos && authority.compare(close + 1, 1, ":") == 0) port = authority.substr(close + 2);
  } else if (const std::size_t colon = authority.find(':');
             colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }

  // A proxy that wants TLS on the way to it is not spoken to in the clear:
  // the client opens plain connections to a proxy, so it cannot use one.
  const bool http = scheme.empty() || scheme == "http";
  if (http && !host.empty()) {
    proxy->setType(fromPac ? Proxy::Proxy::auto_config : Proxy::Proxy::manual);
    proxy->setHost(Proxy::Proxy::fromUtf8(host));
    // A missing or invalid port becomes 0, and detectForUrl then leaves it out of the URL.
    proxy->setPort(portOf(port));
    return proxy;
  }
  if (log_->isEnabled(logger::WARN)) {
    log_->warn(
        "Unsupported proxy: ", scheme.empty() ? std::string() : scheme + "://", authority,
        scheme == "https"
            ? " (a connection to this proxy needs TLS, which this client does not speak to a proxy)"
            : "",
        fromPac ? "; going without a proxy" : "");
  }
  // An unknown proxy is handed on to the caller as an object, whereas detectForUrl turns no_proxy
  // into null.
  proxy->setType(fromPac ? Proxy::Proxy::no_proxy : Proxy::Proxy::unknown);
  return proxy;
}

// Looks at the environment alone and stops at the first variable that is set, even to an empty
// text. With none set the result is false, and proxyOf marks a usable answer as manual.
bool LinuxProxyDetector::configuredByPac(const std::string& targetUrl) const {
  const char* setting = nullptr;
  if (targetUrl.rfind("https://", 0) == 0) {
    setting = std::getenv("https_proxy");
    if (!setting) setting = std::getenv("HTTPS_PROXY");
  }
  if (!setting) setting = std::getenv("http_proxy");
  if (!setting) setting = std::getenv("HTTP_PROXY");
  if (!setting) return false;
  const std::string text(setting);
  return text.rfind("pac+", 0) == 0 || text.rfind("wpad:", 0) == 0;
}

std::string LinuxProxyDetector::errorMessage(std::int32_t code) const {
  auto found = errorMessages_.find(code);
  return found == errorMessages_.end() ? "Unexpected Error Code" : found->second;
}
