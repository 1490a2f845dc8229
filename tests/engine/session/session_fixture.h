#pragma once
// A session made from a sending property set (user, password, an agent over
// TCP) with its sinks recorded, for the tests of the session's core and of
// its creation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/session/session_record.h"
#include "tests/support/session_setup.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/temp_dir.h"

namespace session_test {

const std::string kPrefix = PROP_ENGINE_PREFIX;

using Message = brevanto::test::RecordedMessage;
using brevanto::test::SinksRecorder;
using brevanto::test::TempDir;

class SessionTest : public ::testing::Test, protected brevanto::test::SessionSetup {
 protected:
  SessionTest() {
    set("user", "alice");
    set("password", "s3cret-Passw0rd");
    set("mode", "send");
    set("transport", "tcp");
    set("agent_list", "agent.example.test");
  }
  ~SessionTest() override { terminate(); }

  session* create(const char* name = "transfer-1") {
    return make_session(name, &channel_traces_, capture_.sinks(), &client_);
  }
  // Severity-0 messages raised so far.
  std::vector<Message> errors() {
    std::vector<Message> found;
    for (const Message& message : capture_.messages())
      if (message.severity == 0) found.push_back(message);
    return found;
  }

  TempDir dir_;
  SinksRecorder capture_;
  channel_trace_sinks channel_traces_{};
  client_context client_{};
};

}  // namespace session_test
