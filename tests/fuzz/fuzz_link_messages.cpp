// libFuzzer target for the readers of the local link between the product's
// three programs: a received frame goes through the dispatcher to the
// handlers the programs register (transfer, progress, session and system
// status events, remote commands and their responses), and a client's
// command frame to the command reader. A remote command that reads must
// write a text that reads back to the same fields.

#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <json/value.h>

#include "framework/link/agent_command.h"
#include "framework/link/remote_command.h"
#include "framework/link/ws_connector_message_dispatcher.h"
#include "framework/process/event_json_converter.h"
#include "tests/fuzz/utf8.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

// Fields of other bytes than UTF-8 do not survive the writer (jsoncpp's).
template <class C>
void same_fields(C& read) {
  for (const std::string* field :
       {&read.getCommandId(), &read.getCommandName(), &read.getPayload(), &read.getSessionName()})
    if (!validUtf8(*field)) return;
  C again(read.toString());
  check(again.getCommandId() == read.getCommandId());
  check(again.getCommandName() == read.getCommandName());
  check(again.getPayload() == read.getPayload());
  check(again.getSessionName() == read.getSessionName());
}

void remote_command(const std::string& payload) {
  CommandRequest request(payload);
  same_fields(request);
  CommandResponse response(payload);
  same_fields(response);
  if (validUtf8(response.getStatus())) {
    CommandResponse again(response.toString());
    check(again.getStatus() == response.getStatus());
  }
  TransferConfigMask(payload).mask();
}

// The handlers of the user program's link interface, without what they hand on to.
class Dispatcher : public WSConnectorMessageDispatcher {
 public:
  Dispatcher() {
    handlers["transfer_event"] = [](const Json::Value& v) {
      JsonConverter<AppTransferEvent>().fromJson(v);
    };
    handlers["transfer_progress_event"] = [](const Json::Value& v) {
      JsonConverter<AppTransferProgressEvent>().fromJson(v);
    };
    handlers["system_status"] = [](const Json::Value& v) {
      JsonConverter<SystemStatusEvent>().fromJson(v);
    };
    handlers["session_event"] = [](const Json::Value& v) {
      JsonConverter<SessionEvent>().fromJson(v);
    };
    handlers["rmtcmd"] = [](const Json::Value& v) {
      remote_command(v.get("payload", "").asString());
    };
    handlers["rmtresp"] = [](const Json::Value& v) {
      remote_command(v.get("payload", "").asString());
    };
  }

 protected:
  bool sendMessage(const Json::Value&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Dispatcher dispatcher;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: dispatcher.onMessage(text); break;
    case 1:
      if (auto command = JsonConverter<AgentCommand>().fromJson(text)) {
        Json::Value written;
        JsonConverter<AgentCommand>().toJson(*command, written);
        check(written["type"] == "cmd" && written["cmd"] == command->cmd);
      }
      break;
    default: remote_command(text); break;
  }
  return 0;
}
