#pragma once
// Files holding secrets (the users file, the server's key and certificate) are
// replaced atomically and are private to their owner: foundation's FileWriter
// writes them, private, so a reader sees the old file or the new one and a
// failed write keeps the old file.

#include <filesystem>
#include <string_view>

namespace brevanto::server {

// Throws ConfigError naming the file and the cause when the write fails.
void write_private_file(const std::filesystem::path& target, std::string_view content);

// True when the group or other users may read or write the file.
bool is_shared_with_others(const std::filesystem::path& file);

}  // namespace brevanto::server
