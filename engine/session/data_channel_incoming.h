#pragma once
// What the data channel brings in: first the text lines that bring it up
// (launch, TLS renewal, "#data_channel_started"), then data elements,
// reassembled into the session's input buffers. A download hands each to
// element_processing.h right there, on the channel's thread; an upload queues
// them for the data element processing thread, which hands each over and
// resumes reading once a buffer is free again. A length field the payload
// area cannot hold is a protocol error, never a write past the buffer.
//
// The session becomes active here, once: from whichever channel is ready
// last, the data channel's "#data_channel_started" or the agent's start on
// the control channel.

#include "engine/session/session.h"

enum {
  DATA_CHANNEL_MSG_READ_ERROR = 41112,      // "server='%s' err='%s'"
  DATA_CHANNEL_MSG_BAD_LENGTH = 41113,      // "type='%s' len='%d'"
  DATA_CHANNEL_MSG_NO_THREAD = 41114,       // "server='%s'"
  DATA_CHANNEL_MSG_NO_ELEMENT_MODE = 41126,
};

// Incoming callback of the data channel (argument: the session), run on the
// channel's event-wait thread whenever it is readable. Holds the data lock.
void data_channel_incoming_callback(void* session);

// Makes the session active: streams idle, the peer statistics timer, the
// data channel's incoming callback and, on an upload, the manifest stream.
// Only the first call acts. The caller holds the data lock, or no session
// lock at all.
void session_activate(session* session);

// Starts the session's data element processing thread: 1, or 0 when it
// cannot be started.
int data_element_processing_start(session* session);
// Thread body (argument: the session); returns 0.
int data_element_processing_thread(void* session);
