/*
 * Turns one engine session into an EngineAttempt. An attempt writes the job into a property table,
 * creates the session, installs the job's callbacks and the kept restart list, connects, transfers
 * and collects the results. The property table, trace sinks and recorder stay alive until
 * session_terminate has returned. restart_list_ carries progress from one attempt to the next.
 * WriteGate works apart from this: a test puts its table into the job's file_io to hold a
 * receiving engine at a chosen byte count.
 */
#include "tests/support/engine_attempt.h"

#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/runtime/msg.h"
#include "engine/runtime/msgcat.h"
#include "engine/runtime/prop_table.h"
#include "engine/session/agent_launch.h"
#include "engine/session/control_connect.h"
#include "engine/session/file_list.h"
#include "engine/session/session_control.h"
#include "engine/session/session_create.h"
#include "engine/transport/channel_ssl.h"
#include "engine/wire/file_item.h"
#include "engine/wire/list_entry.h"
#include "tests/support/sinks_recorder.h"

namespace brevanto::test {

namespace {

// This setup is process-wide, so call_once runs it a single time however many EngineRuns a test
// creates.
void engine_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssl_lib_init();
    msgcat_load();
  });
}

void set_property(prop_table* table, const std::string& name, const std::string& value) {
  prop_set(table, (std::string(PROP_ENGINE_PREFIX) + name).c_str(), value.c_str());
}

std::string file_list_text(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& file : files) {
    if (!text.empty()) text += LIST_ENTRY_SEPARATOR;
    text += file;
  }
  return text;
}

}  // namespace

EngineRun::EngineRun(EngineJob job) : job_(std::move(job)) { engine_once(); }

// Frees the list still held here; one that a session took over was set to nullptr, so it is not
// freed twice.
EngineRun::~EngineRun() { file_item_list_free(restart_list_); }

EngineAttempt EngineRun::attempt(const std::function<void(session*)>& running) {
  EngineAttempt attempt;
  prop_table* properties = prop_table_create();
  set_property(properties, "user", job_.user);
  set_property(properties, "password", job_.password);
  set_property(properties, "mode", job_.direction == "upload" ? "send" : "receive");
  set_property(properties, "destination_dir", job_.destination);
  set_property(properties, "encrypt", job_.encrypt);
  set_property(properties, "files", file_list_text(job_.files));
  set_property(properties, "url_list",
               !job_.url_list.empty()
                   ? job_.url_list
                   : job_.scheme + "://" + job_.server + "@127.0.0.1:" + std::to_string(job_.port));
  if (job_.scheme == "http") set_property(properties, "allow_http", "yes");
  for (const auto& [name, value] : job_.properties) set_property(properties, name, value);

  SinksRecorder recorder(SinksRecorder::kMessageSystem);
  channel_trace_sinks traces{};
  session* s = session_create(properties, "e2e", &traces, recorder.sinks(), nullptr);
  if (s != nullptr) {
    if (!job_.ca_file.empty())
      SSL_CTX_load_verify_locations(session_get_ssl_context(s), job_.ca_file.c_str(), nullptr);
    if (job_.file_io != nullptr) session_set_file_io_ops(s, job_.file_io);
    if (job_.filter != nullptr) session_set_file_filter_callback(s, job_.filter);
    if (restart_list_ != nullptr && session_set_completion_list(s, restart_list_))
      restart_list_ = nullptr;  // the session owns it now

    // Starting at TRY_NEXT makes the loop run at least once; each round passes a fresh copy of the
    // properties, which is not freed here.
    int connect = CONNECT_RESULT_TRY_NEXT;
    while (connect == CONNECT_RESULT_TRY_NEXT)
      connect = session_connect_control_channel(s, prop_table_copy_engine(properties));
    if (connect == CONNECT_RESULT_CONNECTED) {
      attempt.connected = true;
      std::thread helper;
      // session_perform_transfer blocks this thread, so a test that wants to act during the
      // transfer needs another one. The join below keeps s valid for as long as the helper uses
      // it.
      if (running) helper = std::thread([&running, s] { running(s); });
      char used_url[SESSION_SERVER_NAME_MAX + 1] = {};
      attempt.completion = session_perform_transfer(s, used_url);
      if (helper.joinable()) helper.join();
      session_wait_work_idle(s);
      // A returned list belongs to this object and outlives the session, which is why the loop
      // after session_terminate can still read it.
      if (file_item* restart = session_get_restart_list(s)) {
        file_item_list_free(restart_list_);
        restart_list_ = restart;
      }
      session_finalize_stats(s, restart_list_);
      session_get_stats(s, &attempt.stats);
    }
    session_terminate(s);
  }
  prop_table_free(properties);
  for (const file_item* item = restart_list_; item != nullptr; item = item->next) {
    if (item->disposition == FILE_DONE && item->descriptor != nullptr && item->descriptor->path)
      attempt.done.emplace_back(item->descriptor->path);
    if (item->disposition != FILE_DONE && item->disposition != FILE_SKIPPED &&
        item->disposition != FILE_SKIP_COUNTED)
      attempt.files_left++;
  }
  for (const RecordedMessage& m : recorder.messages())
    attempt.messages += std::to_string(m.id) + ": " + m.text + "\n";
  return attempt;
}

// Each round resumes from the restart list of the one before. With attempts at 0 nothing runs and
// the default result, completion -1, comes back.
EngineAttempt EngineRun::until_done(int attempts) {
  EngineAttempt last;
  for (int i = 0; i < attempts; ++i) {
    last = attempt();
    if (last.completion == SESSION_EXIT_SUCCESS) break;
  }
  return last;
}

WriteGate::WriteGate(int64_t threshold) : threshold_(threshold) {
  io_ops_init_default(&defaults_, nullptr);
  table_ = defaults_;
  table_.context = this;
  table_.xvq_write = &WriteGate::write;
}

ssize_t WriteGate::write(void* context, int handle, const void* buffer, size_t size) {
  auto* gate = static_cast<WriteGate*>(context);
  // fetch_add returns the total before this write, so size is added again to include it. With a
  // threshold of 100 and writes of 60 bytes, the first passes (60) and the second (120) is held
  // before its bytes reach the file.
  if (gate->written_.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size) >=
      gate->threshold_) {
    gate->reached.open();
    gate->release.wait();
  }
  return gate->defaults_.xvq_write(gate->defaults_.context, handle, buffer, size);
}

}  // namespace brevanto::test
