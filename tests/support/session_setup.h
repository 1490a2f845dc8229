#pragma once
// An engine session for tests: the property table it is made from, with
// names given without the engine prefix, and the session, terminated when the
// setup goes (a fixture whose sinks are its own members terminates in its own
// destructor, before they go). The environment switches that change a
// session's behaviour are unset while it lives. Header only, so only the session tests, which link
// the session library, pay for it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/prop_table.h"
#include "engine/session/session.h"
#include "engine/session/session_create.h"
#include "tests/support/temp_dir.h"

namespace brevanto::test {

// An engine property change: a value, or nullopt to remove the property.
using Setting = std::pair<std::string, std::optional<std::string>>;

class SessionSetup {
 public:
  SessionSetup() {
    env_.unset("KAVL_MANIFEST_FLUSH_LIMIT");
    env_.unset("KAVL_LOCK_TRACE");
    env_.unset(PROP_ENGINE_PREFIX "manifest.flush_limit");
  }
  ~SessionSetup() {
    // Terminating also ends connector threads of an entry still being tried.
    session_terminate(session_);
    prop_table_free(table_);
  }
  SessionSetup(const SessionSetup&) = delete;
  SessionSetup& operator=(const SessionSetup&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    prop_set(table_, (PROP_ENGINE_PREFIX + name).c_str(), value ? value->c_str() : nullptr);
  }
  void apply(const std::vector<Setting>& settings) {
    for (const Setting& setting : settings) set(setting.first, setting.second);
  }
  // The value, or "<absent>".
  std::string property(const std::string& name) {
    const char* value = prop_get(table_, (PROP_ENGINE_PREFIX + name).c_str());
    return value ? value : "<absent>";
  }

  // Terminates the session made before and makes a new one from the table.
  session* make_session(const char* name, const channel_trace_sinks* traces, session_sinks* sinks,
                        client_context* client) {
    terminate();
    session_ = session_create(table_, name, traces, sinks, client);
    return session_;
  }
  void terminate() {
    session_terminate(session_);
    session_ = nullptr;
  }

 protected:
  ScopedEnv env_;
  prop_table* table_ = prop_table_create();
  session* session_ = nullptr;
};

}  // namespace brevanto::test
