// brevanto-engine-drive: moves files to or from a brevanto-transfer-server
// through the transfer engine alone, calling it in the order the transfer
// library will: create the session, hand it the previous attempt's restart
// list, connect, run the transfer, then collect the restart list and the
// statistics. An attempt that ends with files left over is repeated (the
// engine resumes them) up to --attempts times. A progress line on standard
// error shows bytes, rate and files while the transfer runs, on a terminal (a
// pipe or a file gets plain lines). The password is
// read from standard input, without echo on a terminal.
//
//   brevanto-engine-drive --port 49221 --ca server.pem --user alice upload /in a.txt dir
//   brevanto-engine-drive --port 49221 --ca server.pem --user alice download ./got in

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/runtime/msg.h"
#include "engine/runtime/msgcat.h"
#include "engine/runtime/prop_table.h"
#include "engine/runtime/trace.h"
#include "engine/session/agent_launch.h"
#include "engine/session/control_connect.h"
#include "engine/session/file_list.h"
#include "engine/session/session.h"
#include "engine/session/session_control.h"
#include "engine/session/session_create.h"
#include "engine/transport/channel_ssl.h"
#include "engine/wire/list_entry.h"
#include "tools/common/drive_input.h"
#include "tools/common/exit_status.h"

namespace {

constexpr char kProgram[] = "brevanto-engine-drive";

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "49221";
  std::string server;  // name in the URL and the certificate; default: host
  std::string user;
  std::string ca_file;
  std::string encrypt = "strong";
  std::string trace_file;  // engine trace; none by default
  std::string scheme = "yzqtcp";  // "yzqwan": UDP; "http": the HTTP tunnel
  std::string proxy_host;         // HTTP proxy for the tunnel; none by default
  std::string proxy_port;
  std::vector<std::pair<std::string, std::string>> properties;  // --set NAME=VALUE
  int attempts = 5;
  bool progress = true;
  std::string direction;  // "upload" or "download"
  std::string destination;
  std::vector<std::string> files;
};

const char kUsage[] =
    "Usage: brevanto-engine-drive [options] upload REMOTE_DIR FILE...\n"
    "       brevanto-engine-drive [options] download LOCAL_DIR REMOTE_PATH...\n"
    "Moves files through the transfer engine; the password is read from standard input.\n"
    "  --host HOST        server address (default 127.0.0.1)\n"
    "  --port PORT        its port (default 49221)\n"
    "  --server NAME      server name the certificate must carry (default: HOST)\n"
    "  --user USER        user to log on as (required)\n"
    "  --ca FILE          CA certificate to trust (PEM), e.g. the server's own\n"
    "  --encrypt MODE     strong, none or unsigned (default strong)\n"
    "  --transport T      tcp, udp or http (the HTTP tunnel) (default tcp)\n"
    "  --proxy HOST:PORT  HTTP proxy the tunnel goes through\n"
    "  --set NAME=VALUE   engine property, e.g. udp.ceiling=25000000\n"
    "  --attempts N       attempts before giving up (default 5)\n"
    "  --trace FILE       write the engine's trace to FILE\n"
    "  --no-progress      no progress line (only a terminal gets one)\n"
    "  --help, --version  this help; the version\n";

using brevanto::tools::Failure;
using brevanto::tools::read_password;

Options parse_options(int argc, char* argv[]) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << brevanto::tools::kExitStatusHelp;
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
    } else if (arg == "--transport") {
      std::string transport = value();
      if (transport == "tcp") options.scheme = "yzqtcp";
      else if (transport == "udp") options.scheme = "yzqwan";
      else if (transport == "http") options.scheme = "http";
      else throw Failure("--transport takes tcp, udp or http");
    } else if (arg == "--proxy") {
      std::string proxy = value();
      size_t colon = proxy.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == proxy.size())
        throw Failure("--proxy takes HOST:PORT");
      options.proxy_host = proxy.substr(0, colon);
      options.proxy_port = brevanto::tools::port_option(arg, proxy.substr(colon + 1));
    } else if (arg == "--set") {
      std::string setting = value();
      size_t equals = setting.find('=');
      if (equals == std::string::npos || equals == 0)
        throw Failure("--set takes NAME=VALUE");
      options.properties.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    } else if (arg == "--trace") {
      options.trace_file = value();
    } else if (arg == "--attempts") {
      options.attempts = static_cast<int>(brevanto::tools::number(arg, value(), 1, 100));
    } else if (arg == "--no-progress") {
      options.progress = false;
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw Failure("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (options.user.empty()) throw Failure("--user is required");
  if (positional.size() < 3) throw Failure("a direction, a destination and at least one file are required");
  options.direction = positional[0];
  if (options.direction != "upload" && options.direction != "download")
    throw Failure("the direction is upload or download, not " + options.direction);
  options.destination = positional[1];
  options.files.assign(positional.begin() + 2, positional.end());
  if (options.direction == "download") brevanto::tools::refuse_climbing_names(options.files);
  for (const std::string& file : options.files)
    if (file.find('\n') != std::string::npos || file.find("\\n") != std::string::npos)
      throw Failure("a file name holds a line break or \"\\n\", which the file list cannot carry: " + file);
  if (options.server.empty()) options.server = options.host;
  return options;
}

// Set by a message about a file or folder of this machine: a work file that
// cannot be opened or written, a folder that cannot be made, a source that
// cannot be opened.
std::atomic<bool> local_file_cause{false};

bool is_local_file_message(unsigned int id) {
  return id == 30113 || id == 30151 || id == 30199 || id == 30202;
}

// Set by a message that gives a full disk as its cause, here or the
// server's: another attempt moments later would meet it again.
std::atomic<bool> no_space_cause{false};

// Engine messages go to standard error, one line each, and each text once:
// the next attempt meeting the same cause adds nothing.
void print_message(void*, unsigned int id, int severity, const char* text, int) {
  static std::mutex mutex;
  static std::set<std::string> shown;
  if (is_local_file_message(id)) local_file_cause = true;
  if (session_text_says_no_space(text)) no_space_cause = true;
  std::lock_guard<std::mutex> lock(mutex);
  if (!shown.insert(text).second) return;
  // On a terminal it ends the progress line first.
  std::fprintf(stderr, "%s%s: engine message %u (severity %d): %s\n",
               brevanto::tools::stderr_is_terminal() ? "\n" : "", kProgram, id, severity, text);
}

int print_milestone(void*, const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  bounded_vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "%s%s", brevanto::tools::stderr_is_terminal() ? "\r\033[K" : "", line);
  return 0;
}

std::string human_bytes(double bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1000.0 && unit < 4) {
    bytes /= 1000.0;
    unit++;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// Polls the running session's statistics and redraws one progress line.
class ProgressLine {
 public:
  ProgressLine(session* s, bool enabled) : session_(s) {
    if (enabled) thread_ = std::thread([this] { run(); });
  }
  ~ProgressLine() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
      std::fprintf(stderr, "\n");
    }
  }

 private:
  void run() {
    auto started = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
      session_stats stats{};
      session_get_stats(session_, &stats);
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      double rate = seconds > 0 ? static_cast<double>(stats.target_file_bytes) / seconds : 0;
      std::string line = human_bytes(static_cast<double>(stats.target_file_bytes));
      if (stats.bytes_to_transfer > 0)
        line += " of " + human_bytes(static_cast<double>(stats.bytes_to_transfer));
      line += "  " + human_bytes(rate) + "/s  files " + std::to_string(stats.files_transferred) +
              "/" + std::to_string(stats.files_to_transfer);
      if (rate > 0 && stats.bytes_to_transfer > stats.target_file_bytes) {
        double left = static_cast<double>(stats.bytes_to_transfer - stats.target_file_bytes) / rate;
        line += "  " + std::to_string(static_cast<long>(left + 0.5)) + " s left";
      }
      std::fprintf(stderr, "\r\033[K%s", line.c_str());
    }
  }

  session* session_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Engine property names carry this prefix.
void set_property(prop_table* table, const std::string& name, const std::string& value) {
  prop_set(table, (std::string(PROP_ENGINE_PREFIX) + name).c_str(), value.c_str());
}

struct Attempt {
  int completion = SESSION_EXIT_INTERNAL;
  bool connected = false;
  file_item* restart_list = nullptr;  // files left for the next attempt
  session_stats stats{};
};

// Joins the files into the engine's list text.
std::string file_list_text(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& file : files) {
    if (!text.empty()) text += LIST_ENTRY_SEPARATOR;
    text += file;
  }
  return text;
}

Attempt run_attempt(const Options& options, const std::string& password, msg_system* messages,
                    trace_object* trace, file_item* previous_restart_list) {
  Attempt attempt;
  attempt.restart_list = previous_restart_list;
  prop_table* properties = prop_table_create();
  set_property(properties, "user", options.user);
  set_property(properties, "password", password);
  set_property(properties, "mode", options.direction == "upload" ? "send" : "receive");
  set_property(properties, "destination_dir", options.destination);
  set_property(properties, "encrypt", options.encrypt);
  set_property(properties, "files", file_list_text(options.files));
  set_property(properties, "url_list",
               options.scheme + "://" + options.server + "@" + options.host + ":" + options.port);
  if (options.scheme == "yzqwan") set_property(properties, "allow_udp", "yes");
  if (options.scheme == "http") set_property(properties, "allow_http", "yes");
  if (!options.proxy_host.empty()) {
    set_property(properties, "http.proxy_host", options.proxy_host);
    set_property(properties, "http.proxy_port", options.proxy_port);
  }
  for (const auto& [name, value] : options.properties) set_property(properties, name, value);

  session_sinks sinks{};
  sinks.message = msg_emit;
  sinks.message_context = messages;
  sinks.milestone = print_milestone;
  channel_trace_sinks traces{};
  if (trace != nullptr) {
    sinks.trace = trace_printf_general;
    sinks.trace_context = trace;
    traces.control_context = trace;
    traces.control = trace_printf_control;
    traces.data_context = trace;
    traces.data = trace_printf_data;
  }
  session* s = session_create(properties, "engine-drive", &traces, &sinks, nullptr);
  if (s == nullptr) {
    prop_table_free(properties);
    return attempt;
  }
  if (!options.ca_file.empty() &&
      SSL_CTX_load_verify_locations(session_get_ssl_context(s), options.ca_file.c_str(), nullptr) != 1)
    std::fprintf(stderr, "%s: cannot read the CA certificate %s\n", kProgram, options.ca_file.c_str());
  if (previous_restart_list != nullptr && session_set_completion_list(s, previous_restart_list))
    attempt.restart_list = nullptr;  // the session owns it now

  int connect = CONNECT_RESULT_TRY_NEXT;
  while (connect == CONNECT_RESULT_TRY_NEXT)
    connect = session_connect_control_channel(s, prop_table_copy_engine(properties));
  attempt.completion = session_connect_exit_code(connect);
  if (connect == CONNECT_RESULT_CONNECTED) {
    attempt.connected = true;
    char used_url[SESSION_SERVER_NAME_MAX + 1] = {};
    {
      ProgressLine progress(s, options.progress && brevanto::tools::stderr_is_terminal());
      attempt.completion = session_perform_transfer(s, used_url);
    }
    session_wait_work_idle(s);
    file_item* restart = session_get_restart_list(s);
    if (restart != nullptr) {
      file_item_list_free(attempt.restart_list);
      attempt.restart_list = restart;
    }
    session_finalize_stats(s, attempt.restart_list);
    session_get_stats(s, &attempt.stats);
  }
  session_terminate(s);
  prop_table_free(properties);
  return attempt;
}

void print_summary(const Attempt& attempt) {
  const session_stats& stats = attempt.stats;
  double seconds = stats.start_time > 0 && stats.end_time > stats.start_time
                       ? static_cast<double>(stats.end_time - stats.start_time) / 1e6
                       : 0;
  // Names that were not there, or not sent, failed too.
  std::fprintf(stderr, "%s: files %d transferred, %d skipped, %d failed; folders %d; %s in %.1f s",
               kProgram, stats.files_transferred, stats.files_skipped,
               stats.files_failed + stats.files_missing, stats.dirs_transferred,
               human_bytes(static_cast<double>(stats.target_file_bytes)).c_str(), seconds);
  if (seconds > 0)
    std::fprintf(stderr, " (%s/s)",
                 human_bytes(static_cast<double>(stats.target_file_bytes) / seconds).c_str());
  std::fprintf(stderr, "\n");
}

// Completion codes after which another attempt cannot help, and files here
// that could not be read; so is a port where nothing ever listened (or a
// host name not found), and a full disk.
bool final_attempt(const Attempt& attempt, bool reached_server) {
  int completion = attempt.completion;
  if (completion == SESSION_EXIT_SUCCESS) return true;
  if (session_attempt_is_final(completion, attempt.connected ? &attempt.stats : nullptr)) return true;
  if (no_space_cause) return true;
  return completion == SESSION_EXIT_CONNECTION && !reached_server;
}

}  // namespace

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

  ssl_lib_init();
  msgcat_load();
  msg_system* messages = msg_system_open(1, &options, print_message, nullptr);
  trace_object* trace = nullptr;
  if (!options.trace_file.empty()) {
    trace = trace_create();
    int fd = ::open(options.trace_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::fprintf(stderr, "%s: cannot write the trace file %s\n", kProgram, options.trace_file.c_str());
      return 2;
    }
    // Without a sink the object writes nothing; this one has no line
    // callback, so the lines go to the file.
    static const trace_sink file_sink{nullptr, nullptr};
    trace->sink = &file_sink;
    trace_set_output(trace, fd, 1, 0);
  }

  int completion = SESSION_EXIT_INTERNAL;
  file_item* restart_list = nullptr;
  bool reached_server = false;
  bool some_arrived = false;
  for (int round = 1; round <= options.attempts; ++round) {
    if (round > 1) std::fprintf(stderr, "%s: attempt %d of %d\n", kProgram, round, options.attempts);
    Attempt attempt = run_attempt(options, password, messages, trace, restart_list);
    restart_list = attempt.restart_list;
    completion = attempt.completion;
    reached_server = reached_server || attempt.connected;
    if (attempt.connected) {
      print_summary(attempt);
      some_arrived = attempt.stats.files_transferred + attempt.stats.files_skipped > 0;
    }
    if (final_attempt(attempt, reached_server)) break;
  }
  file_item_list_free(restart_list);
  OPENSSL_cleanse(password.data(), password.size());

  if (trace != nullptr) trace_free(trace, 1);
  msg_system_close(messages);
  msgcat_free();
  if (completion != SESSION_EXIT_SUCCESS) {
    std::fprintf(stderr, "%s: the transfer ended with completion code %d (%s)\n", kProgram,
                 completion, exit_code_name(completion));
    return brevanto::tools::exit_status(completion, options.direction == "upload", local_file_cause,
                                        some_arrived);
  }
  std::fprintf(stderr, "%s: done\n", kProgram);
  return 0;
}
