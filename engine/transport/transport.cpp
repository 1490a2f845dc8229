/*
 * Posts a transport's wrong-state message through the session's sinks, naming protocol and
 * operation.
 */
#include "engine/transport/transport.h"

#include <stddef.h>

void transport_post_incorrect_state(const session_sinks* sinks, unsigned int id,
                                    const char* protocol, const char* operation) {
  SINKS_MESSAGE(sinks, id, 0, "api='%s_%s'", protocol, operation);
}
