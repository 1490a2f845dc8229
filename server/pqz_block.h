#pragma once
// The parameter block a peer sends before its password. It arrives as the
// texts of "pqz_param " lines, which are joined: a chunk ends wherever the
// sender's line size ends, also inside an entry or its end mark. The joined
// block is a sequence of entries "name=value", each ended by the two
// characters backslash and n; a line break inside a value travels as the three
// characters backslash, backslash, n.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::server {

class PqzBlock {
 public:
  static constexpr size_t kMaxSize = 1 << 20;

  // Appends one line's text; false (nothing appended) when the block would
  // grow past kMaxSize.
  bool add_chunk(std::string_view chunk);
  size_t size() const { return text_.size(); }

  // Splits the block into `entries` (a later entry replaces an earlier one of
  // the same name); returns the reason when the block is malformed: an entry
  // without "=" or with an empty name, a NUL or control character in a name,
  // a NUL anywhere, or text after the last end mark.
  std::optional<std::string> parse(std::map<std::string, std::string>& entries) const;

 private:
  std::string text_;
};

}  // namespace brevanto::server
