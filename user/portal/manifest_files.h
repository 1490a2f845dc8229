#pragma once
// The rules for manifest files the user program reads, changes, moves or
// removes on someone else's word (a transfer event from BrevantoClient, a
// command on the bus): only a regular file lying directly in one of the
// program's own manifest folders is touched; a link, a folder, or a path that
// leads anywhere else is refused. Nothing here ever removes a folder.

#include <string>

#include "foundation/fileops/file_path.h"

namespace manifest_files {

// True when `path` names a regular file itself, not a link to one.
bool isRegularFile(const std::string& path);

// True when `path` is absolute, has no "." or ".." segments, and names a
// regular file (not a link to one) whose folder is `folder`.
bool isFileDirectlyIn(const fileops::FilePath& folder, const std::string& path);

// Removes the file at `path` when it is a regular file (a link is removed as
// the link); never a folder. True when nothing is left at the path;
// otherwise false with the reason in `error`.
bool removeFile(const std::string& path, std::string& error);

// Moves the file into `folder` (made private, mode 0700, when missing) under
// its own name, or under that name with ".1", ".2", ... when the name is
// taken: nothing there is replaced. The new path; empty with the reason in
// `error` when the file could not be moved.
std::string moveInto(const std::string& path, const fileops::FilePath& folder, std::string& error);

}  // namespace manifest_files
