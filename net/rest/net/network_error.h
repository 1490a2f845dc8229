#pragma once
// The failures of the client's sockets. Inside a request they become error
// responses whose reason is the exception's text.

#include <stdexcept>
#include <string>

namespace rest::net {

// "Network error: " + text.
class network_error : public std::runtime_error {
 public:
  explicit network_error(const std::string& text) : std::runtime_error("Network error: " + text) {}
};

// "Connection failed: " + message + " Error: " + system error text.
class connection_error : public std::runtime_error {
 public:
  connection_error(const std::string& message, const std::string& error_text)
      : std::runtime_error("Connection failed: " + message + " Error: " + error_text) {}
};

// strerror text, " (", the number, ")": "Connection refused (111)".
std::string errno_text(int error);

}  // namespace rest::net
