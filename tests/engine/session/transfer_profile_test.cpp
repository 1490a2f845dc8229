// The transfer profile as the agent reads it after "#get_package": the
// lines of each direction with their conditions, the long file list, the
// transfer's own bandwidth request after it, and values that could write
// profile lines of their own, which end the transfer instead.

#include "engine/session/transfer_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/msg.h"
#include "tests/engine/session/agent_fixture.h"

namespace agent_test {
namespace {

// The tests play the agent's side: profile() runs one transfer against a scripted peer and returns
// the lines the engine sent, and profile_with() does the same under extra settings and then puts
// the upload defaults back, so that cases in a loop do not affect each other.
class TransferProfileTest : public AgentFixture {
 protected:
  TransferProfileTest() { copy_engine_properties_ = true; }

  // The profile lines up to "End_Of_Transaction" and the two command lines
  // after it; the transfer's completion code in *code.
  std::vector<std::string> profile(int* code) {
    std::vector<std::string> lines;
    ScriptedPeer peer(peer_tls_->by_mode());
    EXPECT_TRUE(connect_scripted(peer, CHANNEL_ENCRYPT_UNSIGNED, [&](PeerConnection& c) {
      // If the agent's opening exchange fails, the script stops here and lines stays empty.
      if (!agent_up_to(c, CHANNEL_ENCRYPT_UNSIGNED, CONTROL_STATE_AGENT_INIT_1)) return;
      c.send("#get_package\n");
      // Stays -1 until "End_Of_Transaction" makes it 0. The two command lines that follow raise it
      // to 1 and 2, which ends the loop.
      int after_end = -1;
      while (after_end < 2) {
        auto line = c.read_line();
        // The connection ending also ends the loop; this is how a profile that stops half way
        // comes back, with the lines sent until then.
        if (!line) break;
        // Empty lines are neither kept nor counted as one of the two command lines.
        if (line->empty()) continue;
        lines.push_back(*line);
        if (*line == "End_Of_Transaction" || after_end >= 0) after_end++;
      }
    })) << recorder_.all();
    start_transfer();
    *code = completion().value_or(-2);
    // The script fills lines, so they are returned only once it has finished.
    EXPECT_TRUE(peer.finish());
    return lines;
  }
  // The profile of a session made with settings, which are then taken back.
  std::vector<std::string> profile_with(const std::vector<brevanto::test::Setting>& settings,
                                        int* code) {
    // Drops what earlier cases recorded, so that a message found afterwards belongs to this case.
    recorder_.reset();
    apply(settings);
    std::vector<std::string> lines = profile(code);
    // An empty optional takes the property away. Mode and destination_dir may be among the
    // settings, and later uploads need both, so they are set again below.
    for (const auto& setting : settings) set(setting.first, std::nullopt);
    set("mode", "send");
    set("destination_dir", "/in");
    return lines;
  }
  // Taken from the session because the name depends on the machine. Call it after profile(), when
  // there is a session to ask.
  std::string local_host() { return session_->local_host_name; }
  std::string local_user() { return session_->local_user_name; }
};

// The whole list is compared, so a line out of order or one too many fails as well. With no
// options set, lines such as follow_symlinks and bandwidth_limit must be missing.
TEST_F(TransferProfileTest, UploadProfileWithDefaultsAndItsBandwidthRequest) {
  int code = 0;
  std::vector<std::string> lines = profile(&code);
  std::vector<std::string> expected = {
      "file_transfer_type push",
      "package_name pqz_transfer",
      "check_type timesize>t",
      "src_node_list " + local_host(),
      "src_user \"" + local_user() + "\"",
      "varvalue _src_names_cmd \"not applicable\"",
      "src_directory \"not applicable\"",
      "tgt_node_list localhost",
      "tgt_user \"alice\"",
      "tgt_directory \"/in\"",
      "varvalue additionalheaderinf \"client_type=qelt qelt_user=alice jobname=JHX_Upload "
      "pkgflow=push\" global",
      "varvalue target_directory \"/in\"",
      "retries 4",
      "varvalue session_id \"\"",
      "End_Of_Transaction",
      "command: 0setbwlimits 0::",
      "command: 1BROKERCMD <xvqbroadcastgenerate><stats><cmdname>reqtemplate</cmdname>"
      "<cmdprocess>TRANSFER_PROFILE</cmdprocess><cmdsource>" +
          local_host() + "</cmdsource></stats><commandinfo><cmdmanagername>" + local_host() +
          "</cmdmanagername><cmdname>reqtemplate</cmdname><cmdsource>TRANSFER_PROFILE</cmdsource>"
          "<cmdparams><queuetimeestimate>0</queuetimeestimate><throttle>0</throttle>"
          "<commandtype>3</commandtype><issuername>" +
          local_host() + "</issuername></cmdparams></commandinfo></xvqbroadcastgenerate>",
  };
  EXPECT_EQ(lines, expected) << recorder_.all();
  // The script leaves after the second command line, so a transfer that got through its profile
  // ends with a lost connection.
  EXPECT_EQ(code, SESSION_EXIT_CONNECTION);
}

TEST_F(TransferProfileTest, OptionalLinesFollowTheirProperties) {
  // Ten characters over the inline limit, to show that a long list still arrives whole and on a
  // single line.
  const std::string long_list(PROFILE_FILES_INLINE_MAX + 10, 'f');
  struct Case {
    const char* what;
    std::vector<brevanto::test::Setting> settings;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } const cases[] = {
      {"an upload of a package to an object agent with a limit",
       {{"header.packageid", "P-7"},
        {"object_agent.profile", "p"},
        {"follow_symlinks", "yes"},
        {"certified_delivery", "on"},
        {"bandwidth_throttle", "5000"},
        {"header.session_id", "S-1"}},
       {"file_transfer_type file_to_obj_push", "follow_symlinks yes", "certified_delivery on",
        "bandwidth_limit 5000",
        "varvalue additionalheaderinf \"client_type=qelt qelt_user=alice packageid=P-7 "
        "jobgrpname=TorvaneQeltTransfers pkgflow=push\" global",
        "varvalue session_id \"S-1\""},
       {}},
      {"a download with a job name prefix and a file list",
       {{"mode", "receive"},
        {"destination_dir", (dir_->path() / "down").string()},
        {"sandbox", "/sb"},
        {"header.jobnameprefix", "Nightly"},
        {"files", "/a\n/b c"}},
       {"file_transfer_type pull", "src_node_list localhost", "src_user \"alice\"",
        "varvalue com.brevanto.interactivetransfer.engine.files \"/a\\\\n/b c\"",
        "varvalue com.brevanto.interactivetransfer.engine.sdk_files \"/a\\\\n/b c\"",
        "src_directory /", "tgt_directory \"not applicable\"",
        "varvalue additionalheaderinf \"client_type=qelt qelt_user=alice jobname=Nightly "
        "pkgflow=pull\" global",
        "varvalue source_directory \"/sb\""},
       {"bandwidth_limit 0"}},
      {"a download whose file list outgrows the line buffer",
       {{"mode", "receive"},
        {"destination_dir", (dir_->path() / "down").string()},
        {"files", long_list}},
       {"varvalue com.brevanto.interactivetransfer.engine.files \"" + long_list + "\"",
        "varvalue com.brevanto.interactivetransfer.engine.sdk_files \"" + long_list + "\""},
       {}},
  };
  // In the first case the package id takes the place of the job name and brings a job group with
  // it, and the object agent turns push into file_to_obj_push. In the second the line feed between
  // the two files arrives as two backslashes and the letter n, which keeps the list on one line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int code = 0;
    std::vector<std::string> lines = profile_with(c.settings, &code);
    // Only presence is checked here; the order of the lines is left to the test of the default
    // profile.
    for (const std::string& line : c.present)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    // The second case is the one that fills this list: without a throttle the line has to be left
    // out, not written with 0.
    for (const std::string& line : c.absent)
      EXPECT_EQ(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    EXPECT_EQ(code, SESSION_EXIT_CONNECTION) << recorder_.all();
  }
}

// A double quote inside a value would close it early and turn the rest into profile text: with the
// destination /in/" global, the quoted part would end after /in/ and global would stand as a word
// of its own.
TEST_F(TransferProfileTest, AValueThatCouldEndItsQuotesEndsTheTransferInstead) {
  struct Case {
    const char* what;
    std::vector<brevanto::test::Setting> settings;
    const char* key;  // named in the message
  } const cases[] = {
      {"the destination", {{"destination_dir", "/in/\" global"}}, "tgt_directory"},
      {"the session id", {{"header.session_id", "x\" y"}}, "session_id"},
      {"the job group", {{"header.packageid", "P"}, {"header.jobgroup", "g\""}}, "jobgrpname"},
      {"the job name prefix", {{"header.jobnameprefix", "a\"b"}}, "jobname"},
      {"the file list of a download",
       {{"mode", "receive"},
        {"destination_dir", (dir_->path() / "down").string()},
        {"files", "/a\"b"}},
       "files"},
  };
  // The job group case also sets a package id, because the group goes into the profile together
  // with one. The file list case switches to a download, whose profile carries the list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int code = 0;
    std::vector<std::string> lines = profile_with(c.settings, &code);
    // This code tells the engine's own refusal from the lost connection that ends the other tests.
    EXPECT_EQ(code, SESSION_EXIT_PACKAGE_DEFINITION) << recorder_.all();
    // The profile stops before the value: no line holds more than its own two quotes.
    for (const std::string& line : lines)
      EXPECT_LE(std::count(line.begin(), line.end(), '"'), 2) << line;
    // Without its end line, what the peer has read is an unfinished profile.
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "End_Of_Transaction"), lines.end());
    // The message names the key used in the profile, not the property that was set:
    // header.jobnameprefix is reported as jobname, and destination_dir as tgt_directory.
    EXPECT_TRUE(recorder_.raised(MSG_ID_TEXT,
                                 std::string("The transfer profile value '") + c.key +
                                     "' must not contain a carriage return, line feed or double "
                                     "quote."))
        << recorder_.all();
  }
}

}  // namespace
}  // namespace agent_test
