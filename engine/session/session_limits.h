#pragma once
// The session's limits: the capacities of its texts, which the lists the
// session record holds (request list, URL list) size their fields with, and
// the defaults and bounds of its settings. Nothing here needs the session.

// Capacities of the session's texts (characters, terminator not counted).
enum {
  SESSION_NAME_MAX = 255,
  SESSION_HOST_NAME_MAX = 127,  // 128-byte field
  SESSION_USER_NAME_MAX = 383,  // 384-byte field
  SESSION_PATH_MAX = 1023,      // 1024-byte fields
  SESSION_PROXY_MAX = 255,      // 256-byte field
  SESSION_SERVER_NAME_MAX = 127,
  // A UDP data channel's key as the agent names it: 32 bytes in hex.
  SESSION_DATA_CHANNEL_KEY_HEX = 64,
};

enum {
  SESSION_CONNECT_TIMEOUT_DEFAULT = 15,  // seconds
  SESSION_RETRIES_DEFAULT = 4,
  SESSION_FLUSH_LIMIT_DEFAULT = 50,
  SESSION_FLUSH_LIMIT_MAX = 1000,
  SESSION_STATISTICS_PERIOD = 1,
  SESSION_AGENT_PORT = 49221,
};

// Raised for a name longer than SESSION_PATH_MAX (severity 0, "name='%s'").
enum { SESSION_MSG_NAME_TOO_LONG = 41130 };
