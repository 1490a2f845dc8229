#pragma once
// The entries of an engine list text ("files" and the other lists of names a
// transfer carries in one text) exactly as the transfer engine reads them,
// for the checks that must judge what the engine will do: up to a NUL;
// separated by backslash, backslash, "n" while the rest holds one, else by
// backslash, "n", else by a line feed; empty entries skipped; "\x5c",
// "\x0d" and "\x0a" decoded.

#include <string>
#include <vector>

namespace engine_list {

std::vector<std::string> entries(const std::string& list);

}  // namespace engine_list
