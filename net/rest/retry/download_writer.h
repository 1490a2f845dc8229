#pragma once
// rest::download_writer: stores the body of a request's answer in a file,
// streamed through a fixed buffer, as the callback of send_async:
//
//   auto download = std::make_shared<rest::download_writer>(target);
//   request->send_async([download](auto response) { download->write(response); });
//
// Every attempt writes a new private temporary file beside the target, so a
// retried download never appends to what an earlier attempt left; only a body
// read to its end replaces the target (by rename), and a failure removes the
// temporary file and throws, which makes the attempt count as failed. Only
// 2xx answers are stored: the target of any other answer stays as it was.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "net/rest/http_response.h"

namespace rest {

class download_writer {
 public:
  static constexpr std::size_t buffer_size = 64 * 1024;

  explicit download_writer(std::filesystem::path target);
  download_writer(const download_writer&) = delete;
  download_writer& operator=(const download_writer&) = delete;

  // Throws std::runtime_error (or the body's network error) when the body
  // could not be read or stored.
  void write(const std::shared_ptr<http_response>& response);

  // True once a whole body has replaced the target.
  bool completed() const;
  std::uint64_t bytes_written() const;

 private:
  const std::filesystem::path target_;
  std::vector<char> buffer_;
  mutable std::mutex mutex_;
  bool completed_ = false;
  std::uint64_t bytes_ = 0;
};

}  // namespace rest
