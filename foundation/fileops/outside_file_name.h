#pragma once
// File names made from ids that come from outside (a transfer id): only
// letters, digits, ".", "_" and "-" are kept, every other byte becomes "_",
// so the name can never leave its folder or hide a control character.

#include <string>

std::string outsideIdFileName(const std::string& id);
