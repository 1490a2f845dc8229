// Broker commands as the agent relays them: each command carried out
// against a session whose control channel runs to a scripted agent, the
// lines the agent then reads (replies, forwarded broadcasts, the cancel
// passed on), the bandwidth entries left behind and the commands handed to
// the client; and one command through the running transfer's control line.

#include "engine/session/broker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/engine/session/agent_fixture.h"
#include "tests/engine/session/peer_driver.h"

namespace agent_test {
namespace {

using channel_test::PeerDriver;

// The value goes in unescaped, so callers can nest a typed element such as "<int>2000</int>" or a
// whole struct.
std::string member(const std::string& name, const std::string& value) {
  return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}

// A broker message: the envelope elements and a methodCall.
struct Message {
  std::string method = "setbandwidth";
  std::string manager = "mgr1";
  // Decides which issuer and command type a bandwidth entry is filed under.
  std::string source = "GUI";
  std::string params = member("jobid", "J1");  // members of the third param
  // Placed before the methodCall; tests append elements such as cmd_origin to it or replace it.
  std::string envelope = "<originator_jid>ui@lab</originator_jid>";

  // Builds three positional params: the header with manager and source, the command properties,
  // and the command's own members. Nothing is escaped, so a test can pass entities through to the
  // parser.
  std::string text() const {
    return "<XMLCMD>" + envelope + "<methodCall><methodName>" + method +
           "</methodName><params><param><value><struct>" +
           member("header", "<struct>" + member("managername", manager) +
                                member("cmdsource", source) + "</struct>") +
           "</struct></value></param><param><value><struct>" +
           member("cmdproperties", "<struct>" + member("cmdpriority", "0") +
                                       member("cmdtransid", "t1") + "</struct>") +
           "</struct></value></param><param><value><struct>" + params +
           "</struct></value></param></params></methodCall></XMLCMD>";
  }
};

// Runs the broker without a transfer: the peer serves the logon and then hands its connection to
// driver_, while deliver() calls the broker directly on the test's thread. What the broker wrote
// is afterwards read back through the driver.
class BrokerTest : public AgentFixture {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<ScriptedPeer>(peer_tls_->by_mode());
    ASSERT_TRUE(connect_scripted(*peer_, CHANNEL_ENCRYPT_UNSIGNED, [this](PeerConnection& c) {
      driver_.run(c);
    })) << recorder_.all();
  }
  // The order matters. The session ends first, then the posted false ends the driver's loop, and
  // then the peer goes while driver_, which its script uses, still exists.
  ~BrokerTest() override {
    terminate();
    driver_.post([](PeerConnection&) { return false; });
    peer_.reset();
  }

  void deliver(const Message& message) {
    // A local copy, since the broker takes a writable buffer; the message itself stays intact and
    // can be changed and delivered again.
    std::string text = message.text();
    broker_on_message(session_, text.data(), recorder_.sinks());
  }
  // The lines the agent has read by now, without their "command: <n>" head;
  // a probe line marks the end.
  std::vector<std::string> lines() {
    // The probe is written after everything the broker has already sent, so reading up to it
    // yields exactly the earlier lines without waiting for a timeout. It needs a channel that
    // still accepts commands.
    session_local_command(session_, "probe");
    std::vector<std::string> read;
    driver_.call([&read](PeerConnection& c) {
      while (auto line = c.read_line()) {
        if (line->empty()) continue;
        // The search starts behind the nine characters of "command: " and skips the number:
        // "command: 12probe" gives position 11 and the rest "probe". Lines without that head are
        // kept whole. A command text starting with a digit would lose it here.
        size_t text = line->find_first_not_of("0123456789", sizeof "command: " - 1);
        std::string rest = line->rfind("command: ", 0) == 0 ? line->substr(text) : *line;
        if (rest == "probe") break;
        read.push_back(rest);
      }
      return true;
    });
    return read;
  }
  // The slot of manager's entry with that issuer, or nullptr.
  const bw_slot* entry(const std::string& manager, const std::string& issuer) {
    // The returned pointer leads into the session's own list, so look the entry up again after
    // another delivery. An empty slot does not count, even if its issuer text matches.
    bw_list* list = session_get_bw_list(session_);
    for (int m = 0; m < list->manager_count; m++) {
      if (manager != list->managers[m].name) continue;
      for (const bw_slot& slot : list->managers[m].slots)
        if (slot.command_type != BW_SLOT_EMPTY && issuer == slot.issuer) return &slot;
    }
    return nullptr;
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  PeerDriver driver_;
  std::unique_ptr<ScriptedPeer> peer_;
};

TEST_F(BrokerTest, SetBandwidthFilesItsEntryByOriginAppliesRepliesAndAnnouncesTwice) {
  // The source picks issuer and type: "Resource_Broker:rb1" is filed under "rb1" without its
  // prefix, and a name that is neither the interface nor a broker is filed as it stands. An
  // explicit commandtype overrides the derived type.
  struct Case {
    const char* what;
    std::string source;
    std::string extra;  // further parameters
    const char* issuer;
    int type;
  } const cases[] = {
      {"from the user interface", "GUI", "", "GUI", BW_COMMAND_TYPE_GUI},
      {"from a resource broker", "Resource_Broker:rb1", "", "rb1", BW_COMMAND_TYPE_RESOURCE_BROKER},
      {"from any other issuer", "ops", "", "ops", BW_COMMAND_TYPE_ISSUER},
      {"with its own command type", "GUI", member("commandtype", "<int>3</int>"), "GUI", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message message;
    message.source = c.source;
    message.params = member("throttle", "<int>2000</int>") + c.extra;
    deliver(message);
    std::vector<std::string> read = lines();
    // The four lines come in a fixed order: a broadcast asking for bandwidth, the limit for the
    // agent, the reply to the originator and a broadcast of the new setting.
    ASSERT_EQ(read.size(), 4u) << recorder_.all();
    EXPECT_TRUE(has(read[0], "BROKERCMD <XMLCMD><xvqbroadcastgenerate>")) << read[0];
    EXPECT_TRUE(has(read[0], "<cmdname>reqbandwidth</cmdname>")) << read[0];
    EXPECT_EQ(read[1], "setbwlimits 2000::");
    EXPECT_TRUE(has(read[2],
                    "BROKERCMD <XMLCMD><originator_jid>ui@lab</originator_jid>"
                    "<methodResponse>"))
        << read[2];
    EXPECT_TRUE(has(read[2], "Success")) << read[2];
    EXPECT_TRUE(has(read[3], "<cmdname>setbandwidth</cmdname>")) << read[3];
    const bw_slot* slot = entry("mgr1", c.issuer);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->command_type, c.type);
    EXPECT_EQ(slot->bandwidth, 2000);
    // This is the only request on file, so it is also the effective bandwidth.
    EXPECT_EQ(session_get_bandwidth(session_), 2000);

    // Throttle 0 takes the request back.
    message.params = member("throttle", "<int>0</int>") + c.extra;
    deliver(message);
    // Reads off the lines of the withdrawal; left unread they would add to the next case's count
    // of four.
    lines();
    EXPECT_EQ(entry("mgr1", c.issuer), nullptr);
  }
}

TEST_F(BrokerTest, UnknownOrMisspelledCommandGetsTheFaultReplyOnly) {
  // Names are matched whole and by case, so a capitalized form and a shortened one are as unknown
  // as an invented one.
  for (const char* method : {"SetBandwidth", "setband", "nosuchcommand"}) {
    SCOPED_TRACE(method);
    Message message;
    message.method = method;
    deliver(message);
    std::vector<std::string> read = lines();
    // A single line means that the fault went back and no broadcast or limit followed.
    ASSERT_EQ(read.size(), 1u) << recorder_.all();
    EXPECT_TRUE(has(read[0], "<name>faultCode</name><value><int>1010</int></value>")) << read[0];
    EXPECT_TRUE(has(read[0], "Invalid message broker command received")) << read[0];
  }
  EXPECT_EQ(broker_command_kind("reqtemplate"), BROKER_REQ_TEMPLATE);
}

TEST_F(BrokerTest, TheSessionsNotificationHandlerTakesOnlyBrokerCommands) {
  Message message;
  message.method = "nosuchcommand";
  std::string text = message.text();
  notification_context* context = session_get_notification_context(session_);
  // Neither another notification type nor a command without text may produce a line. The same text
  // is then accepted as a remote command, which shows that the type made the difference.
  broker_notification_handler(context, session_, text.data(), NOTIFICATION_PRE_FILE, 0);
  broker_notification_handler(context, session_, nullptr, NOTIFICATION_REMOTE_COMMAND, 1);
  EXPECT_TRUE(lines().empty());
  broker_notification_handler(context, session_, text.data(), NOTIFICATION_REMOTE_COMMAND, 2);
  std::vector<std::string> read = lines();
  ASSERT_EQ(read.size(), 1u) << recorder_.all();
  EXPECT_TRUE(has(read[0], "<name>faultCode</name><value><int>1010</int></value>")) << read[0];
}

TEST_F(BrokerTest, OriginatorTextCannotBreakTheReplyOrItsLine) {
  Message message;
  message.method = "deliverylogcert_";
  // The parser turns these entities into &, < and a line feed. The reply must escape the first two
  // again and replace the line feed, since the channel is read line by line.
  message.envelope = "<originator_jid>a&amp;b&lt;c&#10;next line</originator_jid>";
  deliver(message);
  std::vector<std::string> read = lines();
  ASSERT_EQ(read.size(), 1u);
  // The line feed comes back as the byte 0xFF. The hex escape ends before "next" because n is no
  // hex digit.
  EXPECT_TRUE(has(read[0], "<originator_jid>a&amp;b&lt;c\xFFnext line</originator_jid>"))
      << read[0];
}

TEST_F(BrokerTest, MessagesThatAreNoCommandsChangeNothing) {
  // Taken by value, which gives the broker a writable copy of each text.
  for (std::string text :
       {std::string("<XMLCMD><methodResponse/></XMLCMD>"), std::string("<xvq/>"),
        std::string("<XMLCMD><xvqbroadcastgenerate/></XMLCMD>"), std::string("<a><b/></a>"),
        std::string("<unclosed>"), std::string("<methodCall><params/></methodCall>")}) {
    SCOPED_TRACE(text);
    broker_on_message(session_, text.data(), recorder_.sinks());
    EXPECT_TRUE(lines().empty());
  }
  // Checked once after the loop: both traces must have come from some of the inputs, whichever
  // they were.
  EXPECT_TRUE(recorder_.traced("This XML message is not of a recognized type"));
  EXPECT_TRUE(recorder_.traced("Failed to convert the XML command to XVQ command"));
}

TEST_F(BrokerTest, CancelRepliesPassesTheCommandOnTellsTheClientAndCancels) {
  Message message;
  message.method = "cancel";
  deliver(message);
  // The cancel shuts the channel down: read up to the line it passes on, no probe.
  std::vector<std::string> read;
  ASSERT_TRUE(driver_.call([&read](PeerConnection& c) {
    while (auto line = c.read_line()) {
      // Cuts off the head before BROKERCMD, so the checks below can compare from the start of the
      // command.
      size_t command = line->find("BROKERCMD");
      read.push_back(command == std::string::npos ? *line : line->substr(command));
      if (line->find("<cmd_origin>controller</cmd_origin><originator_jid>ui@lab") !=
          std::string::npos)
        break;
    }
    return true;
  }));
  // The reply must be written before the cancel is passed on; the checks below rely on that order.
  ASSERT_GE(read.size(), 2u);
  EXPECT_TRUE(has(read[0], "<name>cmdcomplete</name><value>yes</value>")) << read[0];
  EXPECT_EQ(read[1].rfind("BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin>"
                          "<originator_jid>ui@lab</originator_jid><methodCall><methodName>cancel"
                          "</methodName>",
                          0),
            0u)
      << read[1];
  for (const std::string& line : read) EXPECT_FALSE(has(line, "xvqbroadcastgenerate")) << line;
  ASSERT_EQ(recorder_.commands().size(), 1u);
  EXPECT_STREQ(recorder_.commands()[0].command_name, "cancel");
  // The cancel may take effect after the broker has returned, so it is waited for before the
  // completion code is read.
  EXPECT_TRUE(wait_until([&] { return session_terminating(session_); }));
  session_control_lock(session_);
  EXPECT_EQ(session_->completion_code, SESSION_EXIT_CANCELLED);
  session_control_unlock(session_);
}

TEST_F(BrokerTest, ComponentWaitReachesTheClientOnlyFromASlaveAndIsNotAnswered) {
  // The origin is compared without regard to case, so "SLAVE" counts; a missing origin does not.
  struct Case {
    const char* origin;
    size_t delivered;
  } const cases[] = {
      {"<cmd_origin>supervisor</cmd_origin>", 0}, {"", 0}, {"<cmd_origin>SLAVE</cmd_origin>", 1}};
  // The recorder is not reset between cases, so the expected count is a running total: 0, 0, then
  // 1.
  size_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    Message message;
    message.method = "componentwait";
    message.envelope += c.origin;
    deliver(message);
    EXPECT_TRUE(lines().empty());
    total += c.delivered;
    EXPECT_EQ(recorder_.commands().size(), total);
  }
}

TEST_F(BrokerTest, ComponentRunReleasedBySlaveAppliesTheEffectiveBandwidth) {
  // Another manager asks for 3000 first.
  Message other;
  other.manager = "mgr2";
  other.params = member("throttle", "<int>3000</int>");
  deliver(other);
  // Clears the lines of the first request so that the cases see only their own.
  lines();
  struct Case {
    const char* what;
    std::string envelope;
    bool released;
  } const cases[] = {
      {"held back", "<cmd_origin>slave</cmd_origin><run_released>FALSE</run_released>", false},
      {"not from a slave", "<cmd_origin>supervisor</cmd_origin>", false},
      {"released in other capitals",
       "<cmd_origin>slave</cmd_origin><run_released>False</run_released>", true},
      {"released without the element", "<cmd_origin>slave</cmd_origin>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.reset();
    Message run;
    run.method = "componentrun";
    run.envelope += c.envelope;
    // Throttle 0 asks for nothing of its own, so mgr2's 3000 stays the effective bandwidth that a
    // released run must send.
    run.params = member("throttle", "<int>0</int>");
    deliver(run);
    std::vector<std::string> read = lines();
    // Bandwidth changes reach the client later, from the notification
    // thread, possibly after the next case began; only component runs count.
    std::vector<xmlrpc_command_info> runs;
    for (const xmlrpc_command_info& command : recorder_.commands())
      if (std::string(command.command_name) == "componentrun") runs.push_back(command);
    if (!c.released) {
      EXPECT_TRUE(read.empty());
      EXPECT_TRUE(runs.empty());
      continue;
    }
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], "setbwlimits 3000::");
    EXPECT_TRUE(has(read[1], "<cmdname>componentrun</cmdname>")) << read[1];
    ASSERT_FALSE(runs.empty());
    for (const xmlrpc_command_info& command : runs) EXPECT_EQ(command.released, 1);
  }
}

// ---- Through the running transfer ----

class BrokerLineTest : public AgentFixture {};

TEST_F(BrokerLineTest, AgentCommandLineReachesTheBrokerAndIsAnswered) {
  ScriptedPeer peer(peer_tls_->by_mode());
  std::string reply;
  Message message;
  // A misspelled name on purpose: the fault reply with code 1010 is easy to recognize on a channel
  // that also carries other lines.
  message.method = "SetBandwidth";
  std::string text = message.text();
  ASSERT_TRUE(connect_scripted(peer, CHANNEL_ENCRYPT_UNSIGNED, [&](PeerConnection& c) {
    if (!agent_up_to(c, CHANNEL_ENCRYPT_UNSIGNED, CONTROL_STATE_AGENT_ACTIVE)) return;
    c.send("command: BROKERCMD " + text + "\n");
    while (auto line = c.read_line()) {
      // Skips whatever else the session writes, such as broadcasts, until the reply arrives.
      if (line->find("<methodResponse>") == std::string::npos) continue;
      reply = *line;
      break;
    }
  })) << recorder_.all();
  start_transfer();
  // The script returns once it has the reply and the peer closes, so the transfer ends with a lost
  // connection.
  EXPECT_EQ(completion(), SESSION_EXIT_CONNECTION) << recorder_.all();
  ASSERT_TRUE(peer.finish());
  EXPECT_NE(reply.find("<int>1010</int>"), std::string::npos) << recorder_.all();
}

}  // namespace
}  // namespace agent_test
