#pragma once
// Downloaded files reach the disk here before they count as done. The stream
// hands each whole, closed work file over and goes on with the next file; a
// worker takes every file handed over meanwhile as one group: one syncfs (a
// flush each for a few) puts their bytes on disk, then each work file is
// renamed over its target and every folder is flushed once. Only then is a
// file counted done and reported complete to the agent, so a crash at any
// moment leaves each target either as it was or whole, and nothing counted
// done is lost. A group costs about two disk commits however many files it
// holds, and none of them is waited for on the receiving path.

struct session;
struct session_stream;

// Numbered messages of a file that could not be stored (severity 0).
enum {
  RECEIVED_MSG_RENAME_FAILED = 30039,  // "work='%s' name='%s' err='%s'"
  RECEIVED_MSG_FLUSH_FAILED = 30086,   // "name='%s' err='%s'": the close message, a flush ends it
};

// Takes the stream's current file (closed, its times set) with its work
// path, and leaves the stream idle for the next one. Without a worker (none
// could be started) the file is stored before this returns. The caller holds
// the data lock.
void received_store_add(struct session_stream* stream);

// Stores every file still handed over, counts each, and stops the worker;
// a later add starts it again. The caller holds no session lock.
void received_store_drain(struct session* session);
// The same for good, as the session ends: a file handed over later (its
// stream was finishing it meanwhile) is stored by the thread that hands it
// over.
void received_store_close(struct session* session);
