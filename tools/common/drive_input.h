#pragma once
// What the hand-run tools share: their usage error, their --version answer,
// their numeric options, the CA file and the server's names they are given,
// the password read from standard input, without echo on a terminal, and
// whether standard error takes a live progress line. Header only.

#include <errno.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/password_prompt.h"
#include "platform/version_checker_linux.h"

namespace brevanto::tools {

// A command line the program cannot use; main prints it with the usage.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --version: the program's name and the product's version, then the end.
[[noreturn]] inline void show_version(const char* program) {
  std::printf("%s %s\n", program, VersionCheckerLinux().getCurrentVersion().c_str());
  std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

// A line redrawn in place (carriage returns, erase codes) only on a terminal:
// a pipe or a file gets plain lines.
inline bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

// A whole number from `low` to `high` for `option`, or the usage error.
inline long number(const std::string& option, const std::string& text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
    throw Failure(option + " takes a number from " + std::to_string(low) + " to " +
                  std::to_string(high));
  return value;
}

// A port: refused here, before anything is tried, when no connection could use it.
inline std::string port_option(const std::string& option, const std::string& text) {
  return std::to_string(number(option, text, 1, 65535));
}

// A CA file (PEM) to trust: one that cannot be read, or holds no
// certificate, is refused here, named, before anything is tried; later it
// would only show as a server certificate that is not trusted.
inline std::string ca_file_option(const std::string& option, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) throw Failure(option + " " + path + ": " + std::strerror(errno));
  X509* first = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ERR_clear_error();
  if (first == nullptr) throw Failure(option + " " + path + ": no PEM certificate in it");
  X509_free(first);
  return path;
}

// Names on the server: one with a ".." part is refused (the server refuses
// it too), so that it is not reported later as a file not found.
inline void refuse_climbing_names(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    for (std::size_t start = 0; start <= name.size();) {
      std::size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      if (name.compare(start, end - start, "..") == 0)
        throw Failure("the name '" + name + "' is refused: '..' in a name");
      start = end + 1;
    }
  }
}

inline std::string read_password(const std::string& prompt = "Password: ") {
  std::optional<std::string> password = platform::readPassword(prompt);
  if (!password) throw Failure("no password on standard input");
  return *password;
}

}  // namespace brevanto::tools
