/*
 * Defines the engine's session calls so that they follow a FakeEngineScript instead of
 * transferring anything. A test calls FakeEngine::reset with a script, runs the code under test,
 * and then asks the FakeEngine getters what was called and with which values. Both sides meet in
 * one process-wide State guarded by a single mutex; most session calls first record their name
 * there and then answer from the script. Client callbacks and waits run without that mutex held,
 * because they may lead back into the fake.
 */
#include "tests/support/fake_engine.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/runtime/clock.h"
#include "engine/session/agent_launch.h"
#include "engine/session/control_connect.h"
#include "engine/session/file_list.h"
#include "engine/session/server_command.h"
#include "engine/session/session_control.h"
#include "engine/session/session_create.h"
#include "engine/session/url_list.h"
#include "tests/support/wait.h"

// The fake's session: what the engine was given and what the script says.
struct session {
  // Borrowed: session_terminate leaves this table to whoever created it.
  prop_table* properties = nullptr;
  prop_table* parameters = nullptr;  // the connect's copy, owned from then on
  std::string name;
  const channel_trace_sinks* channels = nullptr;
  session_sinks* sinks = nullptr;
  client_context* client = nullptr;
  SSL_CTX* ssl_context = nullptr;
  jhx_file_io_interface io{};
  session_compare_fn compare = nullptr;
  session_filter_fn filter = nullptr;
  // Owned once session_set_completion_list has accepted it; session_terminate frees it.
  file_item* completion_list = nullptr;
  file_status_entry* status_list = nullptr;
  // Both flags are set by set_flag and awaited by wait_for under the State mutex, and neither is
  // cleared during the life of a session.
  bool cancelled = false;
  bool stopped = false;
};

namespace brevanto::test {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  FakeEngineScript script;
  // Positions in the script's connect_results and exit_codes. They belong to the State, so several
  // sessions after one reset use up the same sequence.
  size_t next_connect = 0;
  size_t next_exit = 0;
  std::vector<std::string> calls;
  // Sessions created and not yet terminated. reset leaves this count alone, so a session left over
  // from before it still shows.
  int live = 0;
  // The session created most recently, or nullptr once that one is terminated; the getters that
  // look into a session use it.
  session* last = nullptr;
  std::string session_name;
  int connect_timeout = 0;
  int32_t own_bandwidth = -1;
  // Only the address is kept, for comparing; the list may be freed after the call.
  const file_item* finalized = nullptr;
  bool finalized_with_sinks = false;
};

// A function-local static is built on first use, so it is ready even for calls made while other
// globals are being initialised.
State& state() {
  static State s;
  return s;
}

// Takes the mutex itself, and std::mutex is not recursive, so the engine calls below record before
// they lock.
void record(const char* call) {
  std::lock_guard lock(state().mutex);
  state().calls.push_back(call);
}

// Uses calloc and strdup because file_item_list_free releases these parts with free; the zeroed
// memory also leaves next as nullptr.
file_item* new_item(const std::string& path, uint32_t mode) {
  auto* item = static_cast<file_item*>(calloc(1, sizeof(file_item)));
  item->descriptor = static_cast<file_descriptor*>(calloc(1, sizeof(file_descriptor)));
  item->descriptor->path = strdup(path.c_str());
  item->descriptor->mode = mode;
  return item;
}

// Leaves status_list at nullptr, so it can run again on the same session.
void free_status_list(session* s) {
  while (file_status_entry* entry = s->status_list) {
    s->status_list = entry->next;
    free(entry->path);
    free(entry);
  }
}

// Waits (bounded) until `flag` of the session is set.
void wait_for(session* s, bool session::*flag) {
  std::unique_lock lock(state().mutex);
  // The predicate is checked before sleeping, so a flag set earlier returns at once. Running into
  // the bound is not reported; the caller goes on the same way as if the flag had been set.
  state().changed.wait_for(lock, kWaitBound, [&] { return s->*flag; });
}

void set_flag(session* s, bool session::*flag) {
  // Setting the flag under the mutex keeps a waiter from missing it between its check and its
  // sleep. notify_all is needed because all sessions share one condition variable.
  std::lock_guard lock(state().mutex);
  s->*flag = true;
  state().changed.notify_all();
}

void write_lines(const std::vector<std::string>& lines, transport_trace_fn print, void* context) {
  if (!print) return;
  // The line is passed as an argument and not as the format, so a percent sign in a script line is
  // printed as it stands.
  for (const std::string& line : lines) print(context, "%s\n", line.c_str());
}

void deliver(client_context* client, const std::vector<FakeNotification>& notifications) {
  if (!client || !client->callback) return;
  for (const FakeNotification& n : notifications) {
    // A notification either carries its number in the pointer itself or points at the script's
    // payload bytes. Those bytes belong to the caller's script copy, so a client must not keep the
    // pointer after the callback.
    void* payload = n.in_pointer ? reinterpret_cast<void*>(n.value)
                                 : const_cast<unsigned char*>(n.payload.data());
    client->callback(client, n.type, payload);
  }
}

}  // namespace

void FakeEngine::reset(const FakeEngineScript& script) {
  std::lock_guard lock(state().mutex);
  State& s = state();
  s.script = script;
  s.next_connect = 0;
  s.next_exit = 0;
  s.calls.clear();
  // Forgets the session without ending it; whoever holds it must still call session_terminate.
  s.last = nullptr;
  s.session_name.clear();
  s.connect_timeout = 0;
  s.own_bandwidth = -1;
  s.finalized = nullptr;
  s.finalized_with_sinks = false;
}

std::vector<std::string> FakeEngine::calls() {
  std::lock_guard lock(state().mutex);
  return state().calls;
}

int FakeEngine::count(const std::string& call) {
  std::lock_guard lock(state().mutex);
  return static_cast<int>(std::count(state().calls.begin(), state().calls.end(), call));
}

int FakeEngine::live_sessions() {
  std::lock_guard lock(state().mutex);
  return state().live;
}

std::string FakeEngine::session_name() {
  std::lock_guard lock(state().mutex);
  // Kept in the State and not in the session, so the name can still be read after the session has
  // ended.
  return state().session_name;
}

int FakeEngine::connect_timeout() {
  std::lock_guard lock(state().mutex);
  return state().connect_timeout;
}

jhx_file_io_interface FakeEngine::file_io() {
  std::lock_guard lock(state().mutex);
  return state().last ? state().last->io : jhx_file_io_interface{};
}

bool FakeEngine::has_compare_callback() {
  std::lock_guard lock(state().mutex);
  return state().last && state().last->compare;
}

bool FakeEngine::has_filter_callback() {
  std::lock_guard lock(state().mutex);
  return state().last && state().last->filter;
}

std::string FakeEngine::connect_property(const std::string& short_name) {
  std::lock_guard lock(state().mutex);
  // Empty before the first connect and after the session has ended, as well as for a property that
  // is not set.
  if (!state().last || !state().last->parameters) return {};
  const char* value =
      prop_get(state().last->parameters, (std::string(PROP_ENGINE_PREFIX) + short_name).c_str());
  return value ? value : "";
}

prop_table* FakeEngine::session_properties() {
  std::lock_guard lock(state().mutex);
  return state().last ? state().last->properties : nullptr;
}

int32_t FakeEngine::last_own_bandwidth() {
  std::lock_guard lock(state().mutex);
  return state().own_bandwidth;
}

const file_item* FakeEngine::finalized_list() {
  std::lock_guard lock(state().mutex);
  return state().finalized;
}

bool FakeEngine::finalized_with_sinks() {
  std::lock_guard lock(state().mutex);
  return state().finalized_with_sinks;
}

int FakeEngine::trusted_certificates() {
  std::lock_guard lock(state().mutex);
  if (!state().last || !state().last->ssl_context) return 0;
  // get0 returns a borrowed pointer, so nothing is freed here. The count covers every object in
  // the store, which in OpenSSL can be revocation lists as well as certificates.
  STACK_OF(X509_OBJECT)* objects =
      X509_STORE_get0_objects(SSL_CTX_get_cert_store(state().last->ssl_context));
  return objects ? sk_X509_OBJECT_num(objects) : 0;
}

int FakeEngine::compare(const file_item* item, int default_disposition) {
  session* s = nullptr;
  {
    // The lock covers only fetching the pointer. The callback runs without it, since it may call
    // engine functions that lock the same mutex; the session must therefore stay alive until it
    // returns.
    std::lock_guard lock(state().mutex);
    s = state().last;
  }
  if (!s || !s->compare) return default_disposition;
  return s->compare(s, const_cast<file_item*>(item), nullptr, default_disposition);
}

int FakeEngine::filter(const char* path) {
  session* s = nullptr;
  {
    std::lock_guard lock(state().mutex);
    s = state().last;
  }
  // With no session or no filter installed the answer is 1.
  if (!s || !s->filter) return 1;
  return s->filter(s, path, nullptr);
}

file_item* FakeEngine::make_file_list(const std::vector<std::string>& paths, uint32_t mode) {
  file_item* head = nullptr;
  // Walking backwards and putting each item in front keeps the order without a tail pointer: for
  // a, b the item b is made first, then a pointing to b. No paths give nullptr. The caller frees
  // the list with file_item_list_free.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    file_item* item = new_item(*it, mode);
    item->next = head;
    head = item;
  }
  return head;
}

}  // namespace brevanto::test

using brevanto::test::FakeEngine;
using brevanto::test::record;
using brevanto::test::state;

// ---- The engine's calls ----

session* session_create(prop_table* properties, const char* name,
                        const channel_trace_sinks* channel_traces, session_sinks* sinks,
                        client_context* client) {
  // Recorded before the scripted failure, so a failed creation is counted among the calls too,
  // though not in live.
  record("session_create");
  std::lock_guard lock(state().mutex);
  state().session_name = name ? name : "";
  if (state().script.create_fails) return nullptr;
  auto* s = new session;
  s->properties = properties;
  s->name = state().session_name;
  s->channels = channel_traces;
  s->sinks = sinks;
  s->client = client;
  if (state().script.ssl_context) s->ssl_context = SSL_CTX_new(TLS_client_method());
  state().last = s;
  state().live++;
  return s;
}

void session_terminate(session* s) {
  if (!s) return;
  record("session_terminate");
  {
    std::lock_guard lock(state().mutex);
    state().live--;
    // Ending an older session must not hide a newer one from the getters.
    if (state().last == s) state().last = nullptr;
  }
  prop_table_free(s->parameters);
  file_item_list_free(s->completion_list);
  brevanto::test::free_status_list(s);
  SSL_CTX_free(s->ssl_context);
  delete s;
}

client_context* session_get_client_context(session* s) { return s ? s->client : nullptr; }

void session_set_file_compare_callback(session* s, session_compare_fn callback) {
  record("session_set_file_compare_callback");
  std::lock_guard lock(state().mutex);
  if (s) s->compare = callback;
}

void session_set_file_filter_callback(session* s, session_filter_fn callback) {
  record("session_set_file_filter_callback");
  std::lock_guard lock(state().mutex);
  if (s) s->filter = callback;
}

SSL_CTX* session_get_ssl_context(session* s) {
  record("session_get_ssl_context");
  return s ? s->ssl_context : nullptr;
}

void session_set_file_io_ops(session* s, const jhx_file_io_interface* table) {
  record("session_set_file_io_ops");
  std::lock_guard lock(state().mutex);
  // Copies the table, so the caller's own may go away; the context it points to is still the
  // caller's.
  if (s && table) s->io = *table;
}

void session_set_connect_timeout(session* s, int seconds) {
  record("session_set_connect_timeout");
  std::lock_guard lock(state().mutex);
  state().connect_timeout = seconds;
}

int session_connect_control_channel(session* s, prop_table* parameters) {
  record("session_connect_control_channel");
  if (!s) return CONNECT_RESULT_GIVE_UP;
  bool waits = false;
  int result = CONNECT_RESULT_EXHAUSTED;
  {
    std::lock_guard lock(state().mutex);
    // The session takes over the table and frees the one from the previous connect. Passing the
    // same table again must not free it while it is in use.
    if (parameters != s->parameters) {
      prop_table_free(s->parameters);
      s->parameters = parameters;
    }
    // A stop that came earlier wins and uses up no scripted result.
    if (s->stopped) return CONNECT_RESULT_GIVE_UP;
    waits = state().script.connect_waits_for_stop;
    auto& results = state().script.connect_results;
    // With connect_results of TRY_NEXT and CONNECTED, the first two calls return these in turn and
    // a third returns EXHAUSTED.
    if (!waits && state().next_connect < results.size()) result = results[state().next_connect++];
  }
  // Done after the block above has released the mutex, because wait_for locks it again and
  // session_stop_connecting needs it to set the flag.
  if (waits) {
    brevanto::test::wait_for(s, &session::stopped);
    return CONNECT_RESULT_GIVE_UP;
  }
  return result;
}

int LBProbe(session* s) {
  record("LBProbe");
  if (!s) return SVR_CONNECT_PROBE_FAILED;
  std::lock_guard lock(state().mutex);
  return state().script.probe_result;
}

void LBProbe_cancel(session*) { record("LBProbe_cancel"); }

void session_stop_connecting(session* s) {
  record("session_stop_connecting");
  if (s) brevanto::test::set_flag(s, &session::stopped);
}

int session_perform_transfer(session* s, char* used_url) {
  record("session_perform_transfer");
  if (!s) return SESSION_EXIT_CONNECTION;
  brevanto::test::FakeEngineScript script;
  int exit_code;
  {
    std::lock_guard lock(state().mutex);
    // Works on a copy so that the sinks and client callbacks below run without the mutex and may
    // call the fake again.
    script = state().script;
    // The exit_codes entries are used first, one for each transfer, then exit_code for every
    // further one. An entry is used up even if the transfer then waits for a cancel.
    exit_code = state().next_exit < script.exit_codes.size()
                    ? script.exit_codes[state().next_exit++]
                    : script.exit_code;
  }
  brevanto::test::write_lines(script.general_trace, s->sinks->trace, s->sinks->trace_context);
  if (s->channels) {
    brevanto::test::write_lines(script.control_trace, s->channels->control,
                                s->channels->control_context);
    brevanto::test::write_lines(script.data_trace, s->channels->data, s->channels->data_context);
  }
  for (const auto& m : script.messages)
    SINKS_MESSAGE(s->sinks, m.id, m.severity, m.parameters.c_str());
  // Clients get their notifications on a thread other than the one that runs the transfer. The
  // join means that all of them have arrived before this call returns or starts waiting for a
  // cancel.
  std::thread notifier(brevanto::test::deliver, s->client, script.notifications);
  notifier.join();
  if (script.perform_waits_for_cancel) {
    brevanto::test::wait_for(s, &session::cancelled);
    return SESSION_EXIT_CANCELLED;
  }
  return exit_code;
}

void session_cancel(session* s) {
  record("session_cancel");
  if (s) brevanto::test::set_flag(s, &session::cancelled);
}

void session_get_stats(session* s, session_stats* out) {
  record("session_get_stats");
  if (!s || !out) return;
  std::lock_guard lock(state().mutex);
  *out = state().script.stats;
  // Replaces whatever snapshot time the script's stats hold with the current time.
  time_now_us(&out->snapshot_time);
}

void session_set_own_bandwidth(session* s, int32_t bytes_per_second, bw_entry** effective) {
  record("session_set_own_bandwidth");
  if (!s) return;
  std::lock_guard lock(state().mutex);
  state().own_bandwidth = bytes_per_second;
  // A negative applied_bandwidth leaves *effective untouched; otherwise the caller receives a
  // newly allocated entry that the fake does not keep.
  if (effective && state().script.applied_bandwidth >= 0) {
    *effective = static_cast<bw_entry*>(calloc(1, sizeof(bw_entry)));
    (*effective)->bandwidth = state().script.applied_bandwidth;
  }
}

file_status_entry* session_get_file_status_list(session* s) {
  record("session_get_file_status_list");
  if (!s) return nullptr;
  // The list belongs to the session and is rebuilt on each call, so entries from an earlier call
  // are no longer valid after this one.
  brevanto::test::free_status_list(s);
  std::lock_guard lock(state().mutex);
  file_status_entry** tail = &s->status_list;
  for (const auto& f : state().script.file_status) {
    auto* entry = static_cast<file_status_entry*>(calloc(1, sizeof(file_status_entry)));
    entry->disposition = f.disposition;
    entry->size = f.size;
    entry->checkpoint_offset = f.offset;
    entry->path = strdup(f.path.c_str());
    entry->type = f.type;
    entry->modification_time = f.modification_time;
    *tail = entry;
    // tail points at the link to fill next, which keeps the script's order; calloc has already set
    // the last entry's next to nullptr.
    tail = &entry->next;
  }
  return s->status_list;
}

file_item* session_get_restart_list(session* s) {
  record("session_get_restart_list");
  if (!s) return nullptr;
  std::lock_guard lock(state().mutex);
  // Builds a new list on every call and leaves it to the caller; an empty script list gives
  // nullptr.
  return FakeEngine::make_file_list(state().script.restart_list);
}

int session_set_completion_list(session* s, file_item* list) {
  record("session_set_completion_list");
  std::lock_guard lock(state().mutex);
  // Returning 0 leaves the list with the caller, while 1 means that the session owns it and frees
  // it in session_terminate.
  if (!s || !list || !state().script.takes_completion_list) return 0;
  s->completion_list = list;
  return 1;
}

int session_manifest_complete(session* s) {
  record("session_manifest_complete");
  std::lock_guard lock(state().mutex);
  return s ? state().script.manifest_complete : 0;
}

void session_finalize_stats(session* s, const file_item* list) { record("session_finalize_stats"); }

void session_wait_work_idle(session* s) { record("session_wait_work_idle"); }

void stats_finalize(session_stats* out, const file_item* list, const session_sinks* sinks) {
  record("stats_finalize");
  std::lock_guard lock(state().mutex);
  // Nothing is computed: the fake notes which list was passed and whether sinks came with it, for
  // finalized_list and finalized_with_sinks.
  state().finalized = list;
  state().finalized_with_sinks = sinks != nullptr;
}

void file_item_list_free(file_item* list) {
  while (list) {
    // next is read before the item is freed. An item without a descriptor is fine, as free accepts
    // nullptr, and so is an empty list.
    file_item* next = list->next;
    if (list->descriptor) free(list->descriptor->path);
    free(list->descriptor);
    free(list);
    list = next;
  }
}

const char* url_protocol_name(int protocol) {
  switch (protocol) {
    case TRANSPORT_TCP: return "TCP";
    case TRANSPORT_UDP: return "UDP";
    case TRANSPORT_HTTP: return "HTTP";
    default: return "unknown";
  }
}
