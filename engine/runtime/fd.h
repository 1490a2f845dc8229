#pragma once
// Descriptor helpers shared by the engine's modules.

// Closes fd and leaves errno as it was, so that an error path can close what
// it opened and still report the failure that brought it there. An EINTR from
// close counts as closed: on Linux the descriptor is gone and must not be
// closed again.
void fd_close_keep_errno(int fd);
