#pragma once
// HTTP tunnel transport: the protocol-3 entry of the transport operations
// table, putting the HTTP tunnel (httptrans.h) under the contract every
// channel expects of a transport. options of create is the proxy text
// "host:port" (NULL or empty: direct). wait_for_events loops on
// httptrans_select with an interrupt control, so registering a callback,
// feigning an event or aborting wakes it.
//
// Messages (through the sinks given to create):
// clang-format off
//   41400 "server='%s' err=%s"              httptrans_init fails
//   41401 "server='%s' port='%d' err=%s"    httptrans_connect fails
//   41402 "server='%s'"                     out of memory in create
//   41403 "err='%s'"                        httptrans_select fails in the wait loop
//   41404 "api='http_<operation>'"          an operation in the wrong state
//   41405 "server='%s'"                     the proxy text is not host:port
//   41406 "proxy='%s' port='%d' server='%s' err=%s"
//                                           the proxy cannot be reached (41401 not raised)
// clang-format on

#include "engine/transport/transport.h"

const transport_ops* http_get_ops(void);
