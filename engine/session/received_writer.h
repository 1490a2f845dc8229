#pragma once
// A large downloaded file's bytes are written on a thread of their own, so
// that receiving and decrypting the next elements overlaps writing these.
// The receiving thread copies each element's payload into a chunk of 1 MiB;
// a full chunk goes to the session's writer thread, which writes it at its
// place in the work file and starts it on its way to the disk, so the flush
// before the file counts finds little left. A few chunks are in flight at
// most: a receiver that gets ahead of the disk waits for one to come back.
// A small file (and one written through a caller's file-I/O operations) is
// written by the receiving thread itself.

#include <stdint.h>

struct session;
struct session_stream;

// Whether the stream's file just opened goes through the writer: 1 for a
// large file on the session's own file descriptors.
int received_writer_wanted(struct session_stream* stream);

// Takes length bytes of the stream's file, written after the bytes taken
// before: 0, or the errno of a chunk of the file that could not be written
// (ECANCELED when the session ends while waiting for room, ENOMEM).
int received_writer_append(struct session_stream* stream, const unsigned char* bytes, int length);

// Waits until every byte taken for the stream's file is written: 0, or the
// errno of the first write that failed (ECANCELED when the session ends
// meanwhile: chunks may still be in flight, received_writer_release waits for them).
int received_writer_finish(struct session_stream* stream);

// Writes what the stream's file still has on its way (nothing more after a
// failed write) and waits for it, so that the file may be closed and keeps
// every byte taken for a resume; then the stream is ready for its next file.
void received_writer_release(struct session_stream* stream);

// Stops the writer thread and frees the chunks, as the session ends (every
// stream has released its file).
void received_writer_close(struct session* session);
