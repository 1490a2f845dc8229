#pragma once
// Writing a whole buffer to a descriptor: write(2) may take less than asked
// and may be interrupted by a signal.

#include <cstddef>
#include <string_view>

namespace fileops {

// Writes all of `data`, retrying after short writes and EINTR. Returns the
// bytes written; when that is less than data.size(), errno tells why.
std::size_t writeAll(int fd, std::string_view data);

}  // namespace fileops
