// A request's direction, as the user program writes it and BrevantoClient
// checks it against the engine mode it runs by.

#include "requests/transfer_direction.h"

#include <gtest/gtest.h>

#include <string>

#include "requests/transfer_config_properties.h"

namespace {

const std::string kMode = "com.brevanto.interactivetransfer.engine.mode";

// Builds a request's JSON from raw pieces, so a mode has to bring its own quotes. The comma is
// written only when root members stand before the config, and an empty mode leaves out
// transferConfig altogether rather than writing an empty mode.
std::string request(const std::string& rootMembers, const std::string& mode) {
  std::string text = "{" + rootMembers;
  if (!mode.empty()) {
    text += std::string(rootMembers.empty() ? "" : ",") + R"("transferConfig":{")" + kMode +
            R"(":)" + mode + "}";
  }
  return text + "}";
}

TEST(TransferDirection, TheRequestsDirectionMustAgreeWithItsMode) {
  struct Case {
    const char* shows;
    std::string root;
    std::string mode;  // JSON value, "" for none
    // The expected text of directionConflict(), empty where direction and mode agree or no
    // direction is named.
    std::string conflict;
  };
  // Only the exact word SEND makes an upload here: with "send" or no mode at all the request runs
  // as a download, so an upload naming either is a conflict. The message quotes the mode as
  // written, and a direction that is not a string is quoted as empty.
  const Case cases[] = {
      {"an upload that sends", R"("direction":"upload")", R"("SEND")", ""},
      {"a download that receives", R"("direction":"download")", R"("RECEIVE")", ""},
      {"a download with no mode runs as one", R"("direction":"download")", "", ""},
      {"no direction named: the mode alone", "", R"("SEND")", ""},
      {"a download that would send", R"("direction":"download")", R"("SEND")",
       R"(the request's direction "download" contradicts its mode "SEND")"},
      {"an upload that would receive", R"("direction":"upload")", R"("RECEIVE")",
       R"(the request's direction "upload" contradicts its mode "RECEIVE")"},
      {"an upload with no mode would receive", R"("direction":"upload")", "",
       R"(the request's direction "upload" contradicts its mode "")"},
      {"the mode in another spelling runs as a download", R"("direction":"upload")", R"("send")",
       R"(the request's direction "upload" contradicts its mode "send")"},
      {"a word that names no direction", R"("direction":"UPLOAD")", R"("SEND")",
       R"(the request's direction "UPLOAD" is neither upload nor download)"},
      {"a direction of another kind", R"("direction":1)", R"("SEND")",
       R"(the request's direction "" is neither upload nor download)"},
  };
  for (const Case& c : cases) {
    const TransferConfigProperties properties(request(c.root, c.mode));
    EXPECT_EQ(properties.directionConflict(), c.conflict) << c.shows;
  }
}

TEST(TransferDirection, SettingTheDirectionWritesItsModeToo) {
  for (const TransferDirection direction :
       {TransferDirection::upload, TransferDirection::download}) {
    // The start value "send" does not read as an upload, so the upload round passes only if
    // setDirection replaces the mode instead of keeping what is there.
    TransferConfigProperties properties(R"({"transferConfig":{")" + kMode + R"(":"send"}})");
    properties.setDirection(direction);
    EXPECT_EQ(properties.getDirection(), direction);
    EXPECT_EQ(properties.getMode(), transfer_direction::mode(direction));
    EXPECT_EQ(properties.isDownload(), direction == TransferDirection::download);
    EXPECT_EQ(properties.directionConflict(), "");
    // What travels to BrevantoClient reads the same there.
    const TransferConfigProperties received(properties.toJsonString());
    EXPECT_EQ(received.getDirection(), direction);
    EXPECT_EQ(received.directionConflict(), "");
  }
  // Words are matched by exact case and an unknown one gives no value, while an empty mode falls
  // back to download.
  EXPECT_EQ(transfer_direction::fromWord("upload"), TransferDirection::upload);
  EXPECT_EQ(transfer_direction::fromWord("download"), TransferDirection::download);
  EXPECT_EQ(transfer_direction::fromWord("Upload"), std::nullopt);
  EXPECT_EQ(transfer_direction::ofMode("SEND"), TransferDirection::upload);
  EXPECT_EQ(transfer_direction::ofMode(""), TransferDirection::download);
}

}  // namespace
