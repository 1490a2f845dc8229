/*
 * The constructor stores the properties that stay the same, create() adds the mode and builds the
 * session with its messages recorded, and item() makes file items numbered from 0 upwards.
 * restart_count() reads session_, so a session must exist before it is called. The destructor
 * terminates the session while the folder and the recorder, members of this class, still exist.
 */
#pragma once
// A session of its own (no channels) in a temporary destination folder,
// for driving its file lists and per-file decisions directly.

#include <gtest/gtest.h>

#include <string>

#include "engine/session/session_record.h"
#include "engine/wire/file_item.h"
#include "tests/support/session_setup.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/temp_dir.h"

namespace brevanto::test {

class SessionListsFixture : public ::testing::Test, protected brevanto::test::SessionSetup {
 protected:
  SessionListsFixture() {
    set("user", "alice");
    set("password", "pw");
    set("transport", "tcp");
    set("agent_list", "agent.example.test");
    set("destination_dir", dir_.str());
  }
  ~SessionListsFixture() override { terminate(); }

  session* create(const char* mode) {
    set("mode", mode);
    session* s = make_session("lists", nullptr, sinks_.sinks(), nullptr);
    EXPECT_NE(s, nullptr) << sinks_.all();
    return s;
  }
  // The default mode is a regular file with permissions 0644, 33188 in decimal, which the cast to
  // 16 bits keeps whole.
  file_item* item(const std::string& path, uint32_t mode = 0100644, double size = 100) {
    xvq_stat status{};
    status.mode = (uint16_t)mode;
    status.size = size;
    status.modification_time = 1600000000;
    return file_item_new(path.c_str(), next_sequence_++, &status);
  }
  int restart_count() {
    int n = 0;
    for (file_item* i = session_->restart_head; i; i = i->next) ++n;
    return n;
  }

  TempDir dir_;
  SinksRecorder sinks_;
  uint32_t next_sequence_ = 0;
};

}  // namespace brevanto::test
