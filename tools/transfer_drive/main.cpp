// brevanto-transfer-drive: moves files to or from a brevanto-transfer-server
// through the transfer library, as the transfer client service does: an
// Upload or a Download configured with the server, the user, the files and
// the CA certificate to trust, started, and watched through its
// notifications. The library restarts failed attempts and resumes them. A
// progress line on a terminal's standard error shows bytes, rate, files and
// the time left; a pipe or a file gets plain lines.
// The password is read from standard input, without echo on a terminal.
//
//   brevanto-transfer-drive --port 49221 --ca server.pem --user alice upload /in a.txt dir
//   brevanto-transfer-drive --port 49221 --ca server.pem --user alice download ./got in

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/format/byte_formatter.h"
#include "tools/common/drive_input.h"
#include "tools/common/exit_status.h"
#include "transferlib/transfer.h"
#include "transferlib/transfer_error.h"
#include "transferlib/transfer_library.h"
#include "transferlib/transfer_properties.h"
#include "transferlib/validation_exception.h"

namespace {

using namespace Brevanto::Dvt;

constexpr char kProgram[] = "brevanto-transfer-drive";

// After parse_options returns, user is not empty, direction is one of its two words, files holds
// at least one name and server is filled in. run relies on this and does not check again.
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "49221";
  std::string server;  // name in the URL and the certificate; default: host
  std::string user;
  std::string ca_file;
  // Handed to the library as typed; parse_options does not compare it with the modes the usage
  // text lists.
  std::string encrypt = "strong";
  int restarts = 4;
  uint64_t throttle = 0;  // bits per second, 0: none
  bool progress = true;
  bool verbose = false;
  std::string direction;  // "upload" or "download"
  std::string destination;
  std::vector<std::string> files;
};

const char kUsage[] =
    "Usage: brevanto-transfer-drive [options] upload REMOTE_DIR FILE...\n"
    "       brevanto-transfer-drive [options] download LOCAL_DIR REMOTE_PATH...\n"
    "Moves files through the transfer library; the password is read from standard input.\n"
    "  --host HOST        server address (default 127.0.0.1)\n"
    "  --port PORT        its port (default 49221)\n"
    "  --server NAME      server name the certificate must carry (default: HOST)\n"
    "  --user USER        user to log on as (required)\n"
    "  --ca FILE          CA certificate to trust (PEM), e.g. the server's own\n"
    "  --encrypt MODE     strong, none or unsigned (default strong)\n"
    "  --restarts N       restarts after a failed attempt (default 4)\n"
    "  --throttle BITS    bandwidth limit in bits per second\n"
    "  --verbose          the transfer's log on standard error\n"
    "  --no-progress      no progress line (only a terminal gets one)\n"
    "  --help, --version  this help; the version\n";

using brevanto::tools::Failure;
using brevanto::tools::number;
using brevanto::tools::read_password;

// Sorts arguments into options and positionals, which may be mixed in any order. Bad input throws
// Failure, which main answers with the usage text and status 2.
Options parse_options(int argc, char* argv[]) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i onto the value, so the loop does not look at it again. The value is taken even when
    // it looks like an option: "--user --verbose" names the user "--verbose".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << brevanto::tools::kExitStatusHelp;
      // Ends the program while arguments are still being read, so help needs no user and no files.
      // An unknown option placed before it still fails first.
      std::exit(0);
    } else if (arg == "--version") {
      brevanto::tools::show_version(kProgram);
    } else if (arg == "--host") {
      options.host = value();
    } else if (arg == "--port") {
      options.port = brevanto::tools::port_option(arg, value());
    } else if (arg == "--server") {
      options.server = value();
    } else if (arg == "--user") {
      options.user = value();
    } else if (arg == "--ca") {
      options.ca_file = brevanto::tools::ca_file_option(arg, value());
    } else if (arg == "--encrypt") {
      options.encrypt = value();
    } else if (arg == "--restarts") {
      options.restarts = static_cast<int>(number(arg, value(), 0, 100));
    } else if (arg == "--throttle") {
      options.throttle = static_cast<uint64_t>(number(arg, value(), 8, 2000000000L));
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--no-progress") {
      // Can only switch the line off: run also asks whether standard error is a terminal.
      options.progress = false;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is too short for this branch and counts as a positional argument.
      throw Failure("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (options.user.empty()) throw Failure("--user is required");
  // With "upload /in a.txt dir" the four positionals become direction "upload", destination "/in"
  // and files "a.txt" and "dir". Three is the least that leaves one file.
  if (positional.size() < 3)
    throw Failure("a direction, a destination and at least one file are required");
  options.direction = positional[0];
  if (options.direction != "upload" && options.direction != "download")
    throw Failure("the direction is upload or download, not " + options.direction);
  options.destination = positional[1];
  options.files.assign(positional.begin() + 2, positional.end());
  // Applied to download names, which are paths on the server; the files of an upload are paths on
  // this machine and skip it.
  if (options.direction == "download") brevanto::tools::refuse_climbing_names(options.files);
  // Done after the loop so that a --host given later on the command line still supplies the
  // default.
  if (options.server.empty()) options.server = options.host;
  return options;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path);
  std::ostringstream text;
  // Copies the whole file, byte for byte. An empty file makes this insertion set the stream's fail
  // bit, but str() does not look at it and returns an empty string.
  text << in.rdbuf();
  return text.str();
}

// Shows the two largest units and cuts off the rest: 3725 gives "1h02m" (the 5 seconds are
// dropped), 125 gives "2m05s", 59 gives "59s". Even the largest uint64_t fits the buffer, with 16
// digits of hours.
std::string seconds_text(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lluh%02llum",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds % 3600 / 60));
  else if (seconds >= 60)
    std::snprintf(text, sizeof text, "%llum%02llus", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%llus", static_cast<unsigned long long>(seconds));
  return text;
}

// Everything the transfer reports, written to standard error; the progress
// notifications redraw one line in place.
class Console {
 public:
  explicit Console(bool progress) : progress_(progress) {}

  // Builds the line piece by piece and leaves out what has no value yet: the total and percentage
  // while the total is 0, the skipped count while it is 0, and the time left while the estimate is
  // 0.
  void onProgress(const TransferProgress& p) {
    if (!progress_) return;
    const ByteFormatter bytes;
    std::string line = bytes.formatBytes(p.getBytesTransferred(), 1);
    if (p.getTotalBytes() > 0)
      line += " of " + bytes.formatBytes(p.getTotalBytes(), 1) + " (" +
              std::to_string(p.getPercentComplete()) + "%)";
    line += "  " + bytes.formatBits(p.getFormattedRate(), 1) + "/s";
    line += "  files " + std::to_string(p.getCounters().filesTransferred) + " done";
    if (p.getCounters().filesSkipped > 0)
      line += ", " + std::to_string(p.getCounters().filesSkipped) + " skipped";
    if (p.getETA() > 0) line += "  " + seconds_text(p.getETA()) + " left";
    // The carriage return goes back to the first column and the escape sequence erases to the end
    // of the line, so a shorter text leaves no tail of the longer one before it. This needs a
    // terminal.
    print("\r\033[K" + line, true);
  }

  void onState(const TransferStateEvent& e) {
    const TransferState state = e.getTransferState();
    // Depends on the numeric order of TransferState: apart from CONNECTED, a state below FAILURE
    // prints nothing, while one added after FAILURE would be printed.
    if (state == CONNECTED || state >= FAILURE)
      print(std::string(kProgram) + ": " + TransferStateEvent::stateName(state));
  }

  void onEvent(const TransferEvent& e) {
    switch (e.getEventType()) {
      case PRE_TRANSFER_EVENT:
        print(std::string(kProgram) + ": connected to " + e.getAttribute("connected_server") +
              " over " + e.getEventMessage());
        break;
      case RESTART_EVENT:
        // The same number serves twice because restart n follows failed attempt n: with
        // currentRetry 1 and maxRetries 4 the text reads "attempt 1 failed; restart 1 of 4".
        print(std::string(kProgram) + ": attempt " + e.getAttribute("currentRetry") +
              " failed; restart " + e.getAttribute("currentRetry") + " of " +
              e.getAttribute("maxRetries") + " after a pause");
        break;
      case POST_TRANSFER_EVENT:
        print(std::string(kProgram) + ": " + e.getAttribute("status") + ", " +
              e.getAttribute("transferSize") + " bytes");
        break;
      default: break;
    }
  }

  // Each cause once: a restart that meets it again adds nothing.
  void onError(const TransferError& e) {
    const TransferErrorType type = e.getErrorType();
    // Noted before the duplicate check below, so the flag does not depend on whether the message
    // is printed. run reads it to choose the exit status.
    if (type == LOCAL_FILE_ERROR || type == FILE_ENTRY_CANNOT_BE_OPENED) localFileCause_ = true;
    // Trailing line feeds and spaces are cut first, so that messages differing only in them count
    // as the same cause, and because print adds its own line feed.
    std::string text = e.getErrorMessage();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    {
      // The lock is confined to this block because print takes the same mutex, which is not
      // recursive; holding it across that call would deadlock.
      std::lock_guard lock(mutex_);
      if (!errorsShown_.insert(text).second) return;
    }
    print(std::string(kProgram) + ": " + text);
  }

  // A file or folder of this machine was named as a cause.
  bool localFileCause() const { return localFileCause_; }

  void onLog(const std::string& line) {
    std::string text = line;
    // print ends the line itself; a line feed kept here would leave a blank line in the log.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    print(text);
  }

 private:
  // A message ends the progress line first, so that it stays readable.
  void print(const std::string& text, bool progressLine = false) {
    // Held from the test of lineOpen_ to its update, so that handlers running on different threads
    // cannot mix their texts or misjudge whether a progress line is open.
    std::lock_guard lock(mutex_);
    // A progress line is written without a line feed and leaves the cursor at its end. The first
    // message after it supplies the missing one; a second message finds lineOpen_ false and adds
    // none.
    if (!progressLine && lineOpen_) std::fputc('\n', stderr);
    std::fputs(text.c_str(), stderr);
    if (!progressLine) std::fputc('\n', stderr);
    lineOpen_ = progressLine;
  }

  const bool progress_;
  // Guards lineOpen_ and errorsShown_. progress_ is constant and localFileCause_ is atomic, so
  // both are used without it.
  std::mutex mutex_;
  bool lineOpen_ = false;
  std::set<std::string> errorsShown_;
  std::atomic<bool> localFileCause_{false};
};

// Configures the transfer, subscribes, starts it, waits, and turns the outcome into the exit
// status. The password is taken by non-const reference because it is wiped here; the caller's
// string is of no use afterwards.
int run(const Options& options, std::string& password) {
  std::unique_ptr<Transfer> transfer;
  if (options.direction == "upload")
    transfer = std::make_unique<Upload>();
  else
    transfer = std::make_unique<Download>();
  const auto engine = [](const std::string& name) { return TransferProperties::fullName(name); };
  // The name to check comes before the "@" and the address to connect to after it: server A, host
  // B and port 49221 end in "A@B:49221".
  transfer->setProperty(engine("url_list"),
                        "yzqtcp://" + options.server + "@" + options.host + ":" + options.port);
  transfer->setProperty(engine("destination_dir"), options.destination);
  transfer->setProperty(engine("encrypt"), options.encrypt);
  transfer->setUser(options.user);
  transfer->setPassword(password);
  // Must follow setPassword, since it overwrites the characters in place. OPENSSL_cleanse is used
  // because a plain memset of data not read again may be optimised away.
  OPENSSL_cleanse(password.data(), password.size());
  // The library gets the text of the certificate, not its path. Without --ca nothing is set.
  if (!options.ca_file.empty()) transfer->setCaCertificate(read_file(options.ca_file));
  transfer->setFiles(options.files);
  transfer->setRestarts(options.restarts);
  if (options.throttle != 0) transfer->setBandwidthThrottle(options.throttle);

  // Outlives the transfer: its notifications may still be on their way.
  const auto console =
      std::make_shared<Console>(options.progress && brevanto::tools::stderr_is_terminal());
  // The subscriptions come before start(), so that no early notification is missed. Each handler
  // holds its own reference to the console, which therefore lives as long as the last handler
  // does.
  transfer->subscribeForTransferProgress(
      [console](std::shared_ptr<TransferProgress> p) { console->onProgress(*p); });
  transfer->subscribeForTransferStateEvents(
      [console](std::shared_ptr<TransferStateEvent> e) { console->onState(*e); });
  transfer->subscribeForTransferEvents(
      [console](std::shared_ptr<TransferEvent> e) { console->onEvent(*e); });
  transfer->subscribeForTransferErrors(
      [console](std::shared_ptr<TransferError> e) { console->onError(*e); });
  // Log lines pass through the console as well, so they end an open progress line instead of
  // running into it.
  if (options.verbose) {
    transfer->setLogLevel(1);
    transfer->setLogHandler(
        [console](const std::string&, const std::string& line) { console->onLog(line); });
  }

  transfer->start();
  transfer->waitForCompletion();
  // Status and statistics are fetched now because the next step destroys the transfer.
  const int state = transfer->getStatus();
  const TransferStats stats = transfer->getStats();
  transfer.reset();  // delivers what is still queued
  const ByteFormatter bytes;
  std::fprintf(stderr, "%s: files %lld transferred, %lld skipped, %lld failed; %s in %.1f s\n",
               kProgram, static_cast<long long>(stats.filesTransferred),
               static_cast<long long>(stats.filesSkipped),
               static_cast<long long>(stats.filesInError),
               bytes.formatBytes(stats.totalTransferredBytes, 1).c_str(),
               static_cast<double>(stats.elapsedMs) / 1000.0);
  if (state != COMPLETED) {
    std::fprintf(stderr, "%s: the transfer ended %s (exit code %u: %s)\n", kProgram,
                 TransferStateEvent::stateName(static_cast<TransferState>(state)).c_str(),
                 stats.lastExitCode, TransferError::exitCodeName(stats.lastExitCode).c_str());
    // Called after the reset, when the late error notifications have had their chance to set
    // localFileCause. The last argument is true if at least one file was transferred or skipped,
    // which tells a partial result from a total failure.
    const int status = brevanto::tools::exit_status(
        static_cast<int>(stats.lastExitCode), options.direction == "upload",
        console->localFileCause(), stats.filesTransferred + stats.filesSkipped > 0);
    // Ended without an engine code (before the first attempt, or cancelled).
    return status == brevanto::tools::kExitDone ? brevanto::tools::kExitOther : status;
  }
  std::fprintf(stderr, "%s: done\n", kProgram);
  return 0;
}

}  // namespace

// Works in two stages: a bad command line or password input ends with the usage text and status 2
// before the library is initialised; later failures print only their message.
int main(int argc, char* argv[]) {
  Options options;
  std::string password;
  try {
    options = parse_options(argc, argv);
    password = read_password();
  } catch (const Failure& failure) {
    std::cerr << kProgram << ": " << failure.what() << "\n" << kUsage;
    return 2;
  }
  TransferLibrary::initialize();
  // Stays 1 when run throws an exception other than ValidationException, which sets 2.
  int result = 1;
  try {
    result = run(options, password);
  } catch (const ValidationException& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    result = 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
  }
  // Reached after a normal return and after a caught exception alike. The transfer is local to
  // run, so it is already destroyed when the library is shut down.
  TransferLibrary::cleanup();
  return result;
}
