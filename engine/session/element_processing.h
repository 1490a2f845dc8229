#pragma once
// What each element the data channel brings in does, once the data element
// processing thread (data_channel_incoming.h) hands it over. A download
// feeds the source's manifest to the decoder, answers it, and receives each
// file into a work file beside its target, which replaces the target in one
// rename once the file is complete and on disk (received_store.h; resumable
// through a checkpoint side file). An upload feeds the target's responses to
// the decoder and handles its completion, abort and acknowledgement elements.
// Protocol violations end the transfer with the protocol-error code.

#include <stdint.h>

#include "engine/wire/data_element.h"
#include "engine/session/session.h"
#include "engine/wire/data_element.h"
#include "engine/wire/file_item.h"

struct session_stream;

enum {
  ELEMENT_MSG_BYTE_COUNT = 30060,      // "name='%s'"
  ELEMENT_MSG_PEER_ABORT = 30062,      // "name='%s' host='%s' why='%s'"
  ELEMENT_MSG_CLOSE_FAILED = 30086,    // "name='%s' err='%s'"
  ELEMENT_MSG_WRITE_FAILED = 30113,    // "name='%s' err='%s'"
  ELEMENT_MSG_BAD_ACTIVATE = 30117,    // "seq='%d'"
  ELEMENT_MSG_BAD_LOCATION = 30149,    // "name='%s'"
  ELEMENT_MSG_SEEK_FAILED = 30150,     // "name='%s' err='%s'"
  ELEMENT_MSG_ABORT_UNKNOWN = 30185,   // "host='%s'"
  ELEMENT_MSG_NO_MEMORY = 30191,       // "name='%s'"
  ELEMENT_MSG_UNSUPPORTED = 30193,     // "name='%s'"
  ELEMENT_MSG_OPEN_FAILED = 30202,     // "name='%s' err='%s'"
  ELEMENT_MSG_NONE_FOUND = 41029,
  ELEMENT_MSG_MALFORMED = 41115,       // "type='%s' server='%s'"
  ELEMENT_MSG_BAD_SEQUENCE = 41116,    // "seq='%d' type='%s' server='%s'"
  ELEMENT_MSG_UNEXPECTED = 41128,      // "server='%s' type='%s'"
  ELEMENT_MSG_TOO_LARGE = 41129,       // "name='%s'"
  ELEMENT_MSG_BAD_DISPOSITION = 41131, // "name='%s' disp='%d'"
  ELEMENT_MSG_TIMES = 41136,           // "name='%s' err='%s'"
};

enum { ELEMENT_PATH_LIMIT = 1006 };  // paths this long leave no room for the work marker

// Acts on one received element by its type, the direction and the state of
// its stream. The caller holds the data lock and releases the element.
void data_element_process(session* session, data_element* element);

// Traces the element that came in the wrong stream state, raises 41128 and
// ends the transfer with the protocol-error code.
void stream_protocol_error(session* session, const data_element* element,
                           const struct session_stream* stream);
