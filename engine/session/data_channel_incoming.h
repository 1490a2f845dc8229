#pragma once
// What the data channel brings in: first the text lines that bring it up
// (launch, TLS renewal, "#data_channel_started"), then data elements,
// reassembled into the session's input buffers and queued for the data
// element processing thread. A length field the payload area cannot hold is
// a protocol error, never a write past the buffer.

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
