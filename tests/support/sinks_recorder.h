#pragma once
// Session sinks that record what the engine hands them: numbered messages and
// trace and milestone lines. Header only, so only the engine tests, which link
// the engine runtime, pay for it.
//
// Two ways to take messages:
// - kParameters: the recorder is the message function; a message's text is its
//   parameter format applied to the arguments ("server='x' err='y'"), or the
//   finished text of MSG_ID_TEXT.
// - kMessageSystem: msg_emit with a real message system, as a session has; a
//   message's text is what the system delivers (the catalogue text), and
//   records that a channel dispatches from its peer arrive too.

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/msg.h"
#include "engine/runtime/session_sinks.h"
#include "tests/support/wait.h"

namespace brevanto::test {

struct RecordedMessage {
  unsigned id;
  int severity;
  std::string text;
};

class SinksRecorder {
 public:
  enum Mode { kParameters, kMessageSystem };

  explicit SinksRecorder(Mode mode = kParameters) {
    if (mode == kMessageSystem) {
      system_ = msg_system_open(MSG_SEV_DEBUG, this, &SinksRecorder::on_record, nullptr);
      sinks_.message = msg_emit;
      sinks_.message_context = system_;
    } else {
      sinks_.message = &SinksRecorder::on_message;
      sinks_.message_context = this;
    }
    sinks_.trace = &SinksRecorder::on_line;
    sinks_.trace_context = this;
    sinks_.milestone = &SinksRecorder::on_line;
    sinks_.milestone_context = this;
  }
  ~SinksRecorder() {
    if (system_ != nullptr) msg_system_close(system_);
  }
  SinksRecorder(const SinksRecorder&) = delete;
  SinksRecorder& operator=(const SinksRecorder&) = delete;

  session_sinks* sinks() { return &sinks_; }

  std::vector<RecordedMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<unsigned> ids() const {
    std::vector<unsigned> ids;
    for (const RecordedMessage& m : messages()) ids.push_back(m.id);
    return ids;
  }
  // The texts of every message with that id, in order.
  std::vector<std::string> messages_with(unsigned id) const {
    std::vector<std::string> texts;
    for (const RecordedMessage& m : messages())
      if (m.id == id) texts.push_back(m.text);
    return texts;
  }
  // The text of the first message with that id, "" when none.
  std::string text_of(unsigned id) const {
    std::vector<std::string> texts = messages_with(id);
    return texts.empty() ? "" : texts.front();
  }
  bool raised(unsigned id) const { return !messages_with(id).empty(); }
  bool raised(unsigned id, const std::string& text) const {
    for (const std::string& t : messages_with(id))
      if (t == text) return true;
    return false;
  }

  // Trace and milestone lines, in order.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // How many lines contain text.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  bool traced(const std::string& text) const { return count(text) > 0; }
  bool wait_traced(const std::string& text) const {
    return wait_until([&] { return traced(text); });
  }
  // Everything recorded, for a failure's output.
  std::string all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : lines_)
      text += line + (!line.empty() && line.back() == '\n' ? "" : "\n");
    for (const RecordedMessage& m : messages_)
      text += "message " + std::to_string(m.id) + " " + m.text + "\n";
    return text;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
    lines_.clear();
    hold_ = Hold{};
  }

  // Holds the first thread that traces a line containing `text` inside that
  // trace call, until release() or the wait bound: a test stops one of the
  // engine's threads at a point its trace names and lets the others run on.
  // The point must be one where the thread holds no lock the others need.
  void hold_at(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = Hold{};
    hold_.text = text;
  }
  // Waits (bounded) until a thread is held.
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return hold_cv_.wait_for(lock, kWaitBound, [this] { return hold_.held; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_.released = true;
    hold_cv_.notify_all();
  }

 private:
  static int on_message(void* context, unsigned int id, int severity, const char* source,
                        const char* source_info, const char* format, ...) {
    // The engine raises every message with empty source and source information.
    EXPECT_STREQ(source, "");
    EXPECT_STREQ(source_info, "");
    char text[8192];
    if (id == MSG_ID_TEXT) {
      snprintf(text, sizeof text, "%s", format);
    } else {
      va_list args;
      va_start(args, format);
      vsnprintf(text, sizeof text, format, args);
      va_end(args);
    }
    static_cast<SinksRecorder*>(context)->add_message(id, severity, text);
    return 0;
  }
  static void on_record(void* user_data, unsigned int id, int severity, const char* text, int) {
    static_cast<SinksRecorder*>(user_data)->add_message(id, severity, text);
  }
  static int on_line(void* context, const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    auto* self = static_cast<SinksRecorder*>(context);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->lines_.push_back(text);
    Hold& hold = self->hold_;
    if (!hold.text.empty() && !hold.held && strstr(text, hold.text.c_str()) != nullptr) {
      hold.held = true;
      self->hold_cv_.notify_all();
      self->hold_cv_.wait_for(lock, kWaitBound, [&hold] { return hold.released; });
    }
    return 0;
  }
  void add_message(unsigned id, int severity, const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({id, severity, text});
  }

  struct Hold {
    std::string text;  // "" none
    bool held = false;
    bool released = false;
  };

  msg_system* system_ = nullptr;
  session_sinks sinks_{};
  mutable std::mutex mutex_;
  std::condition_variable hold_cv_;
  Hold hold_;
  std::vector<RecordedMessage> messages_;
  std::vector<std::string> lines_;
};

}  // namespace brevanto::test
